// Glass to glass, in one run: the native viewer and the web viewer page
// (a second copy of the program as host on an X server of its own, the real
// program as viewer through WebKitWebDriver: TalvenorViewer for the one, the
// program's own viewer window for the other) beside x11vnc with the TigerVNC
// viewer on the same host screen. This bench paints a frame number on the
// host's screen (a column of black and white blocks) and reads it back from
// the viewer's screen with XGetImage every millisecond, the same way for all
// three roads.
//
//   latency:  a new number every 250 ms; p50/p95 of first-seen minus painted
//   pictures: a quarter of the screen repainted as fast as the server takes
//             it, with a new number each time, for 10 s; number changes seen
//             per second on the viewer's screen (for the web page also the
//             frames it says it drew, and its codec and filter)
//   cpu:      the viewer side's CPU (every process of the viewing program,
//             TalvenorViewer and the web processes included; the VNC viewer)
//             per picture shown
//   ratios:   native/TigerVNC and web/native, latency p50 and pictures
//
// Also the idle program: a fresh copy on its own display, its CPU and
// wake-ups (voluntary context switches of all its threads; preemptions
// apart) per minute, main process
// and web processes apart, with the main window shown and then closed to
// the status bar.
//
//   viewer_glass_bench                    everything, at 1280x720 and 1920x1080
//   viewer_glass_bench [idle] [sizes...]  the idle program, the sizes given
//   viewer_glass_bench web [sizes...]     only the web viewer page, the sizes given
//   viewer_glass_bench native [sizes...]  the native viewer on the scene graph it chooses and with
//                                         OpenGL forced (QSG_RHI_BACKEND), beside TigerVNC only
//   viewer_glass_bench vnc [sizes...]     only x11vnc + TigerVNC, the sizes given
//   TALVENOR_BENCH_HOST_PROGRAM=<path>    another build as host and idle program
#include "driver_http.h"
#include "talvenor/built_path.h"
#include "cloud/session.h"
#include "process.h"
#include "proc_stat.h"
#include "standin.h"
#include "support/display.h"
#include "xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kBits = 10;
constexpr int kBlock = 32, kLeft = 16, kTop = 16, kStep = 40;
constexpr std::uint32_t kBackground = 0x2a7f3c;
// Wide enough for a viewer that reads the picture with a slightly different
// colour matrix or rounding; the box is found on all roads alike.
constexpr int kBackgroundTolerance = 28;

void paint_number(capture::test::Painter& p, unsigned n) {
  p.fill(kLeft, kTop, kBlock, kBlock, 0xffffff);
  p.fill(kLeft, kTop + kStep, kBlock, kBlock, 0x000000);
  for (int b = 0; b < kBits; ++b) {
    const bool on = (n >> (kBits - 1 - b)) & 1u;
    p.fill(kLeft, kTop + (b + 2) * kStep, kBlock, kBlock, on ? 0xffffff : 0x000000);
  }
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// ---- processes ------------------------------------------------------------

using Proc = talvenor::bench::ProcStat;

std::vector<Proc> tree(pid_t root) {
  std::vector<Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (auto p = talvenor::bench::proc_stat(std::stoi(name))) all.push_back(*p);
  }
  std::vector<Proc> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t at = frontier.back();
    frontier.pop_back();
    for (const auto& p : all) {
      if (p.pid == at) out.push_back(p);
      if (p.ppid == at) frontier.push_back(p.pid);
    }
  }
  return out;
}

// CPU spent between two looks at a process tree: processes that ended
// meanwhile take their last count with them, new ones count whole.
std::uint64_t ticks_between(const std::vector<Proc>& before, const std::vector<Proc>& after) {
  std::uint64_t t = 0;
  for (const auto& a : after) {
    std::uint64_t was = 0;
    for (const auto& b : before)
      if (b.pid == a.pid) was = b.ticks;
    if (a.ticks > was) t += a.ticks - was;
  }
  return t;
}

// Context switches of each thread of a process, by thread id: the
// voluntary ones (the thread slept and was woken: its wake-ups) or the
// others (taken off a core by the machine's other work).
std::map<pid_t, std::uint64_t> switches_of(pid_t pid, const char* key = "voluntary_ctxt_switches:") {
  std::map<pid_t, std::uint64_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = std::stoi(t.path().filename().string());
    const auto field = talvenor::bench::status_field(tid, key);
    out[tid] = field ? std::strtoull(field->c_str(), nullptr, 10) : 0;
  }
  return out;
}

// Switches between two looks: threads that ended meanwhile are not seen
// again (their last switches are lost), new ones count whole.
std::uint64_t switches_between(const std::map<pid_t, std::uint64_t>& before,
                               const std::map<pid_t, std::uint64_t>& after) {
  std::uint64_t n = 0;
  for (const auto& [tid, count] : after) {
    const auto was = before.find(tid);
    const std::uint64_t base = was == before.end() ? 0 : was->second;
    if (count > base) n += count - base;
  }
  return n;
}

double load_average() { return std::strtod(talvenor::bench::loadavg().c_str(), nullptr); }

// ---- reading the viewer's screen ------------------------------------------

struct Region {
  int left = 0, top = 0, width = 0, height = 0;  // the host picture on the viewer's screen
};

bool near(const std::uint8_t* rgb, std::uint32_t c, int tol) {
  return std::abs(int(rgb[0]) - int((c >> 16) & 0xff)) <= tol && std::abs(int(rgb[1]) - int((c >> 8) & 0xff)) <= tol &&
         std::abs(int(rgb[2]) - int(c & 0xff)) <= tol;
}

// The box of the host's background colour on the viewer's screen.
std::optional<Region> find_picture(const std::string& display, unsigned w, unsigned h) {
  const auto rgb = capture::test::grab_root_rgb(display, w, h);
  int l = 1 << 30, t = 1 << 30, r = -1, b = -1;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      if (!near(&rgb[(std::size_t(y) * w + x) * 3], kBackground, kBackgroundTolerance)) continue;
      l = std::min(l, int(x)), r = std::max(r, int(x)), t = std::min(t, int(y)), b = std::max(b, int(y));
    }
  if (r < 0 || r - l < 100 || b - t < 100) return std::nullopt;
  return Region{l, t, r - l + 1, b - t + 1};
}

// A picture of the viewer's screen for a person, when no number could be
// read off it: where the box was found is in the name.
void keep_screen(const std::string& display, unsigned w, unsigned h, const Region& at) {
  const auto rgb = capture::test::grab_root_rgb(display, w, h);
  const auto path = fs::temp_directory_path() / ("viewer_glass_screen_" + std::to_string(at.left) + "_" +
                                                 std::to_string(at.top) + "_" + std::to_string(at.width) + "x" +
                                                 std::to_string(at.height) + ".ppm");
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  std::printf("    no number was read; the viewer's screen is in %s\n", path.c_str());
}

// Polls the number column every millisecond and notes when each number was
// first seen, and how often the number changed.
class Reader {
 public:
  Reader(const std::string& display, Region at, unsigned host_w, unsigned host_h) {
    dpy_ = XOpenDisplay(display.c_str());
    const double sx = double(at.width) / host_w, sy = double(at.height) / host_h;
    x_ = at.left + int((kLeft + kBlock / 2) * sx);
    for (int i = 0; i < kBits + 2; ++i) ys_.push_back(int((kTop + kBlock / 2 + i * kStep) * sy));
    top_ = at.top + ys_.front();
    span_ = ys_.back() - ys_.front() + 1;
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(dpy_);
  }
  std::map<unsigned, std::int64_t> seen() {
    std::lock_guard l(m_);
    return seen_;
  }
  std::uint64_t changes() const { return changes_.load(); }

 private:
  void run() {
    Window root = DefaultRootWindow(dpy_);
    std::optional<unsigned> last;
    while (!stop_) {
      const auto t0 = now_us();
      XImage* img = XGetImage(dpy_, root, x_, top_, 1, static_cast<unsigned>(span_), AllPlanes, ZPixmap);
      if (img) {
        auto lum = [&](int i) {
          const unsigned long p = XGetPixel(img, 0, ys_[std::size_t(i)] - ys_.front());
          return (int((p >> 16) & 0xff) + int((p >> 8) & 0xff) + int(p & 0xff)) / 3;
        };
        const int white = lum(0), black = lum(1);
        if (white - black > 100) {
          unsigned n = 0;
          for (int b = 0; b < kBits; ++b) n = n * 2 + (lum(b + 2) > (white + black) / 2 ? 1 : 0);
          if (n != last) {
            if (last) ++changes_;
            last = n;
            std::lock_guard l(m_);
            seen_.try_emplace(n, t0);
          }
        }
        XDestroyImage(img);
      }
      const auto spent = now_us() - t0;
      if (spent < 1000) std::this_thread::sleep_for(std::chrono::microseconds(1000 - spent));
    }
  }

  Display* dpy_ = nullptr;
  int x_ = 0, top_ = 0, span_ = 0;
  std::vector<int> ys_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> changes_{0};
  std::mutex m_;
  std::map<unsigned, std::int64_t> seen_;
};

struct Figures {
  bool shown = false;
  bool invalid = false;  // shown, but not every number was read
  std::size_t seen = 0, painted = 0;
  double p50 = 0, p95 = 0, pictures_per_s = 0, cpu_ms_per_picture = 0, cpu_cores = 0, load = 0;
  double page_drawn_per_s = -1;  // what the web page says it drew; -1 on the other roads
};

// The viewer's own count of pictures drawn, where it keeps one.
using DrawnCounter = std::function<std::optional<double>()>;

// Both measurements on one road, with the viewer side's process tree `side`.
Figures measure(capture::test::Painter& paint, unsigned w, unsigned h, const std::string& viewer_display,
                unsigned viewer_w, unsigned viewer_h, const std::function<std::vector<Proc>()>& side,
                const DrawnCounter& drawn = {}) {
  Figures f;
  std::optional<Region> at;
  for (const auto until = std::chrono::steady_clock::now() + 60s; !at && std::chrono::steady_clock::now() < until;) {
    at = find_picture(viewer_display, viewer_w, viewer_h);
    if (!at) std::this_thread::sleep_for(500ms);
  }
  if (!at) {
    std::printf("    the host's picture never showed on the viewer's screen\n");
    return f;
  }
  std::this_thread::sleep_for(2s);  // a window that fits itself settles first
  at = find_picture(viewer_display, viewer_w, viewer_h);
  if (!at) return f;
  f.shown = true;
  Reader reader(viewer_display, *at, w, h);
  std::map<unsigned, std::int64_t> painted;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 40; ++i) {
    const unsigned n = static_cast<unsigned>(i);
    paint_number(paint, n);
    painted[n] = now_us();
    std::this_thread::sleep_until(start + i * 250ms);
  }
  std::this_thread::sleep_for(1s);
  const auto seen = reader.seen();
  std::vector<double> lat;
  for (const auto& [n, t] : painted)
    if (auto it = seen.find(n); it != seen.end() && it->second >= t) lat.push_back(double(it->second - t) / 1000.0);
  f.seen = lat.size();
  f.painted = painted.size();
  if (f.seen < f.painted) {
    // Figures of a road that read only some numbers are of the wrong screen
    // positions or a stalled picture, not of the road.
    keep_screen(viewer_display, viewer_w, viewer_h, *at);
    std::printf("    invalid run: %zu of %zu numbers read; this road's figures are refused\n", f.seen, f.painted);
    f.shown = false;
    f.invalid = true;
    return f;
  }
  f.p50 = percentile(lat, 0.5);
  f.p95 = percentile(lat, 0.95);

  // Pictures: a quarter of the screen changes with every new number.
  const auto changes0 = reader.changes();
  const auto side0 = side();
  const auto drawn0 = drawn ? drawn() : std::nullopt;
  const auto t0 = std::chrono::steady_clock::now();
  for (unsigned k = 0; std::chrono::steady_clock::now() - t0 < 10s; ++k) {
    paint.fill(int(w / 4), int(h / 4), w / 2, h / 2, (k * 0x0a1b2c) & 0xffffff);
    paint_number(paint, 100 + (k % 800));
    std::this_thread::sleep_for(4ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto shown = reader.changes() - changes0;
  const auto drawn1 = drawn ? drawn() : std::nullopt;
  if (drawn0 && drawn1) f.page_drawn_per_s = (*drawn1 - *drawn0) / secs;
  const double cpu_s = double(ticks_between(side0, side())) / double(::sysconf(_SC_CLK_TCK));
  f.pictures_per_s = double(shown) / secs;
  f.cpu_cores = cpu_s / secs;
  f.cpu_ms_per_picture = shown ? cpu_s * 1000.0 / double(shown) : 0;
  f.load = load_average();
  paint.fill(0, 0, w, h, kBackground);
  return f;
}

// Set by a road whose run was refused; the bench then fails.
bool g_refused = false;

void print(const char* road, unsigned w, unsigned h, const Figures& f) {
  if (f.invalid) {
    g_refused = true;
    std::printf("  %-22s %ux%u: refused, %zu of %zu numbers read\n", road, w, h, f.seen, f.painted);
    return;
  }
  std::printf("  %-22s %ux%u: latency p50 %6.1f ms p95 %6.1f ms (%zu/%zu seen); %5.1f pictures shown/s; "
              "viewer side %.2f cores, %.1f ms CPU per picture; load %.1f\n",
              road, w, h, f.p50, f.p95, f.seen, f.painted, f.pictures_per_s, f.cpu_cores, f.cpu_ms_per_picture, f.load);
  if (f.page_drawn_per_s >= 0) std::printf("  %-22s the page drew %.1f frames/s\n", "", f.page_drawn_per_s);
}

// a / b, or nothing when either road showed nothing to compare.
std::string ratio(double a, double b, bool both_shown) {
  if (!both_shown || a <= 0 || b <= 0) return "  -  ";
  char text[32];
  std::snprintf(text, sizeof text, "%5.2f", a / b);
  return text;
}

void print_ratios(unsigned w, unsigned h, const Figures& native, const Figures& web, const Figures& vnc) {
  const bool nv = native.shown && vnc.shown, wn = web.shown && native.shown;
  std::printf("  ratios %ux%u: native/TigerVNC latency p50 %s (goal <= 1), pictures %s (goal >= 1); "
              "web/native latency p50 %s (goal <= 1.5), pictures %s (goal >= 0.67)\n",
              w, h, ratio(native.p50, vnc.p50, nv).c_str(), ratio(native.pictures_per_s, vnc.pictures_per_s, nv).c_str(),
              ratio(web.p50, native.p50, wn).c_str(), ratio(web.pictures_per_s, native.pictures_per_s, wn).c_str());
}

// ---- the program as host and as viewer ------------------------------------

json http_value(int port, const std::string& session, const std::string& method, const std::string& path,
                const std::optional<json>& body = std::nullopt) {
  auto r = test::http(port, method, session + path, body);
  return r && r->contains("value") ? (*r)["value"] : json();
}

struct Host {
  test::TempDir home;
  std::unique_ptr<test::Child> child;
};

std::unique_ptr<Host> start_host(cloud::testing::StandIn& cloud, std::uint64_t user, const std::string& display,
                                 const std::string& session_bus = {}) {
  auto host = std::make_unique<Host>();
  auto env = test::app_env(host->home.path());
  const auto config = host->home.path() / ".talvenor";
  fs::create_directories(config);
  std::ofstream(config / "device.json")
      << json({{"deviceId", "aaaaaaaa-bbbb-cccc-dddd-000000000002"}, {"deviceName", "Bench host"}}).dump();
  const std::string token = cloud.token_of("bench@example.test", "pw");
  std::ofstream(config / "session.json")
      << json({{"sig", cloud::session::compute_sig(user, token)}, {"token", token}, {"user", {{"id", user}}}}).dump();
  fs::permissions(config / "session.json", fs::perms::owner_read | fs::perms::owner_write);
  env["DISPLAY"] = display;
  env["SSL_CERT_FILE"] = cloud.ca().string();
  env["TALVENOR_API_BASE"] = cloud.base();
  if (!session_bus.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = session_bus;
  // Another build of the program as host, to set two builds side by side.
  const char* program = std::getenv("TALVENOR_BENCH_HOST_PROGRAM");
  host->child = std::make_unique<test::Child>(program && *program ? program : TALVENOR_PROGRAM,
                                              std::vector<std::string>{}, env);
  return host;
}

// The viewing program through WebKitWebDriver, with the native viewer open
// on the host; the driver's process tree is the viewer side.
struct Viewer {
  test::TempDir home;
  std::unique_ptr<test::Child> driver;
  int port = 0;
  std::string session;
  json script(const std::string& source) {
    return http_value(port, session, "POST", "/execute/sync", json{{"script", source}, {"args", json::array()}});
  }
  bool until(const std::string& source, std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (script(source) == json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  json invoke(const std::string& cmd, const json& args) {
    http_value(port, session, "POST", "/execute/sync",
               json{{"script",
                     "window.__out = undefined; window.__TALVENOR__.core.invoke(arguments[0], arguments[1])"
                     ".then(v => window.__out = {ok: v}, e => window.__out = {err: e}); return true"},
                    {"args", json::array({cmd, args})}});
    until("return window.__out !== undefined", 60s);
    return script("return window.__out");
  }
  ~Viewer() {
    if (driver) {
      // The program the driver started outlives the driver: end it too.
      const auto left = tree(driver->pid());
      test::http(port, "DELETE", session);
      driver->signal(SIGTERM);
      driver->wait(10s);
      for (const auto& p : left)
        if (p.pid != driver->pid()) ::kill(p.pid, SIGTERM);
      std::this_thread::sleep_for(2s);
      for (const auto& p : left)
        if (p.pid != driver->pid() && talvenor::bench::proc_stat(p.pid)) ::kill(p.pid, SIGKILL);
    }
  }
};

std::unique_ptr<Viewer> start_viewer(cloud::testing::StandIn& cloud, bool force_opengl) {
  auto v = std::make_unique<Viewer>();
  auto env = test::app_env(v->home.path());
  // TalvenorViewer inherits it through the program.
  if (force_opengl) env["QSG_RHI_BACKEND"] = "opengl";
  env["SSL_CERT_FILE"] = cloud.ca().string();
  env["TALVENOR_API_BASE"] = cloud.base();
  env["TALVENOR_VIEWER_BIN"] = TALVENOR_VIEWER;
  v->port = test::free_port();
  v->driver = std::make_unique<test::Child>("/usr/bin/WebKitWebDriver",
                                            std::vector<std::string>{"--port=" + std::to_string(v->port)}, env);
  for (const auto end = std::chrono::steady_clock::now() + 20s; !test::http(v->port, "GET", "/status");) {
    if (std::chrono::steady_clock::now() > end) return nullptr;
    std::this_thread::sleep_for(50ms);
  }
  auto made = test::http(v->port, "POST", "/session",
                         json{{"capabilities",
                               {{"alwaysMatch",
                                 {{"webkitgtk:browserOptions", {{"binary", TALVENOR_PROGRAM}, {"args", {"--automation"}}}}}}}}});
  if (!made || !made->contains("value") || !(*made)["value"].contains("sessionId")) return nullptr;
  v->session = "/session/" + (*made)["value"]["sessionId"].get<std::string>();
  if (!v->until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item')", 60s)) return nullptr;
  if (!v->invoke("auth_login", {{"email", "bench@example.test"}, {"password", "pw"}}).contains("ok")) return nullptr;
  return v;
}

std::string other_device(Viewer& v, cloud::testing::StandIn& cloud) {
  const std::string me = v.invoke("get_talvenor_id", json::object())["ok"].get<std::string>();
  for (const auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    const json state = cloud.call("POST", "/__control/signaling/state").second;
    std::vector<std::string> ids;
    for (const auto& d : state["online"]) ids.push_back(d["deviceId"].get<std::string>());
    if (ids.size() == 2 && std::find(ids.begin(), ids.end(), me) != ids.end()) return ids[0] == me ? ids[1] : ids[0];
  }
  return {};
}

// Opens the host with the viewer engine `engine` ("native" or "standard");
// for the web page the driver then speaks to the viewer window. Says what
// went wrong, or nothing.
std::string open_viewer(Viewer& v, cloud::testing::StandIn& cloud, const std::string& engine) {
  const std::string target = other_device(v, cloud);
  if (target.empty()) return "the host never showed on the signaling service";
  if (!v.invoke("save_app_settings", {{"newSettings", {{"viewerEngine", engine}}}}).contains("ok"))
    return "the viewer engine could not be chosen";
  const json before = http_value(v.port, v.session, "GET", "/window/handles");
  const json opened = v.invoke("open_viewer_window", {{"targetId", target}, {"targetName", "Bench host"}});
  if (!opened.contains("ok")) return "open_viewer_window: " + opened.dump();
  if (engine == "native") return {};
  // The new window among the program's windows (the tray's pop-up is one too).
  bool found = false;
  for (const auto end = std::chrono::steady_clock::now() + 30s; !found && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    for (const auto& handle : http_value(v.port, v.session, "GET", "/window/handles")) {
      if (std::find(before.begin(), before.end(), handle) != before.end()) continue;
      http_value(v.port, v.session, "POST", "/window", json{{"handle", handle}});
      if (v.script("return location.pathname") == json("/viewer.html")) found = true;
      if (found) break;
    }
  }
  if (!found) return "no viewer window";
  if (v.until("return !!window.__viewerState && window.__viewerState().drawn > 0", 120s)) return {};
  return "no picture drawn; the page: " +
         v.script("return window.__viewerState ? JSON.stringify(window.__viewerState()) : location.href").dump();
}

// ---- the idle program -----------------------------------------------------

// Start-up work is over when no encoder probe (a child copy of the program)
// runs any more; under load that takes longer than on a quiet machine.
bool settled(pid_t main) {
  for (const auto& p : tree(main)) {
    const std::string args = talvenor::bench::read_proc_file("/proc/" + std::to_string(p.pid) + "/cmdline");
    if (args.find("--encoder-probe") != std::string::npos) return false;
  }
  return true;
}

// Probes run one after another: settled means no probe under any of `roots`
// for `quiet`. Seconds waited.
double wait_until_settled(const std::vector<pid_t>& roots, std::chrono::seconds quiet) {
  const auto t0 = std::chrono::steady_clock::now();
  auto quiet_since = t0;
  while (std::chrono::steady_clock::now() - t0 < 180s) {
    if (!std::all_of(roots.begin(), roots.end(), settled)) quiet_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - quiet_since > quiet) break;
    std::this_thread::sleep_for(200ms);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Usage {
  std::uint64_t ticks = 0;
  std::map<pid_t, std::uint64_t> switches;   // voluntary: wake-ups
  std::map<pid_t, std::uint64_t> preempted;  // nonvoluntary
  std::map<pid_t, talvenor::bench::ProcStat> threads;  // each thread's name and CPU
};

std::map<pid_t, std::pair<std::string, Usage>> usage_of(pid_t main) {
  std::map<pid_t, std::pair<std::string, Usage>> out;
  for (const auto& p : tree(main)) {
    out[p.pid] = {p.comm, {p.ticks, switches_of(p.pid), switches_of(p.pid, "nonvoluntary_ctxt_switches:"),
                           talvenor::bench::thread_stats(p.pid)}};
  }
  return out;
}

// Each thread of one process that woke at least once a minute, the most
// wakeful first: its name, id, wake-ups per minute and share of a core.
void print_threads(const Usage& was, const Usage& now, double secs) {
  struct Row {
    std::string name;
    pid_t tid;
    double per_min, core_pct;
  };
  std::vector<Row> rows;
  const double hz = double(::sysconf(_SC_CLK_TCK));
  for (const auto& [tid, count] : now.switches) {
    const auto before = was.switches.find(tid);
    const std::uint64_t base = before == was.switches.end() ? 0 : before->second;
    const double per_min = double(count - std::min(count, base)) * 60.0 / secs;
    if (per_min < 1) continue;
    std::string name = "?";
    double pct = 0;
    if (const auto t = now.threads.find(tid); t != now.threads.end()) {
      name = t->second.comm;
      const auto b = was.threads.find(tid);
      const std::uint64_t ticks0 = b == was.threads.end() ? 0 : b->second.ticks;
      pct = double(t->second.ticks - std::min(t->second.ticks, ticks0)) / hz / secs * 100.0;
    }
    rows.push_back({name, tid, per_min, pct});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.per_min > b.per_min; });
  for (const auto& r : rows) {
    std::printf("      thread %-16s %-7d %6.0f wake-ups per minute, %.2f %% of a core\n", r.name.c_str(), r.tid,
                r.per_min, r.core_pct);
  }
}

// CPU and wake-ups a minute of every process under `main` over a minute,
// each process with its wakeful threads, and the totals against the goals.
void measure_idle(pid_t main, const char* state) {
  const auto before = usage_of(main);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(60s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto after = usage_of(main);
  const double hz = double(::sysconf(_SC_CLK_TCK)), per_min = 60.0 / secs;
  std::printf("idle program (fresh start, session bus, logged in, main window %s, start-up work over), over %.0f s, load %.1f:\n",
              state, secs, load_average());
  double all_pct = 0, all_wakeups = 0, all_preempted = 0;
  for (const auto& [pid, named] : after) {
    const auto& [comm, now] = named;
    const auto was = before.contains(pid) ? before.at(pid).second : Usage{};
    const double pct = double(now.ticks - std::min(now.ticks, was.ticks)) / hz / secs * 100.0;
    const double wakeups = double(switches_between(was.switches, now.switches)) * per_min;
    const double preempted = double(switches_between(was.preempted, now.preempted)) * per_min;
    all_pct += pct;
    all_wakeups += wakeups;
    all_preempted += preempted;
    std::printf("  %-16s %-7d %.2f %% of a core, %.0f wake-ups per minute (and %.0f preemptions)%s\n",
                pid == main ? "main process" : comm.c_str(), pid, pct, wakeups, preempted,
                before.contains(pid) ? "" : " (new)");
    print_threads(was, now, secs);
  }
  std::printf("  all processes, window %s: %.2f %% of a core (goal <= 0.3), %.0f wake-ups per minute (goal <= 300),"
              " and %.0f preemptions by the machine's other work\n",
              state, all_pct, all_wakeups, all_preempted);
}

// Closes the program's main window as its close button would (the program
// keeps running in the status bar); true once it is no longer mapped.
bool close_main_window(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  // The largest mapped top-level window titled "Talvenor": the pop-up is narrow.
  const auto main_window = [&]() -> Window {
    Window root_return, parent, *children = nullptr, best = 0;
    unsigned n = 0, best_area = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      char* name = nullptr;
      if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
      if (XFetchName(dpy, children[i], &name) && name) {
        const unsigned area = unsigned(a.width) * unsigned(a.height);
        if (std::string(name) == "Talvenor" && area > best_area) best = children[i], best_area = area;
        XFree(name);
      }
    }
    if (children) XFree(children);
    return best;
  };
  const Window w = main_window();
  bool closed = false;
  if (w != 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(del);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XFlush(dpy);
    for (int i = 0; i < 100 && !closed; ++i) {
      std::this_thread::sleep_for(100ms);
      XWindowAttributes a{};
      closed = !XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable;
    }
  }
  XCloseDisplay(dpy);
  return closed;
}

void idle_program(cloud::testing::StandIn& cloud, std::uint64_t user) {
  capture::test::Xvfb screen(1920, 1080);
  // A desktop session has its bus; without one every look at it would start
  // a bus launcher.
  test::PrivateBus bus;
  auto host = start_host(cloud, user, screen.name(), bus.address());
  const pid_t main = host->child->pid();
  std::this_thread::sleep_for(25s);  // the first fetches are over
  wait_until_settled({main}, 10s);
  measure_idle(main, "shown");
  if (close_main_window(screen.name())) {
    std::this_thread::sleep_for(5s);
    measure_idle(main, "closed to the status bar");
  } else {
    std::printf("  the main window could not be closed: no figures with it hidden\n");
  }
  host->child->signal(SIGTERM);
  host->child->wait(20s);
}

// ---- one size, three roads ------------------------------------------------

// The real program as viewer of a second copy, with the viewer engine `engine`.
Figures program_road(cloud::testing::StandIn& cloud, std::uint64_t user, capture::test::Painter& paint,
                     const std::string& host_display, unsigned w, unsigned h, const std::string& engine,
                     bool force_opengl = false) {
  const char* road = engine != "native" ? "web viewer page" : force_opengl ? "native, OpenGL forced" : "native viewer";
  Figures f;
  auto host = start_host(cloud, user, host_display);
  auto viewer = start_viewer(cloud, force_opengl);
  const std::string failed = viewer ? open_viewer(*viewer, cloud, engine) : "the viewing program did not start";
  if (!failed.empty()) {
    std::printf("  %s: could not be opened: %s\n", road, failed.c_str());
  } else {
    const std::string display = webview::test::display(true).name();
    const pid_t root = viewer->driver->pid();
    // Both programs probe their encoders after starting: measured beside
    // those children, a road would be charged for their CPU.
    const double waited = wait_until_settled({host->child->pid(), root}, 10s);
    std::printf("  %-22s (measured after %.0f s without encoder probes on either side)\n", road, waited);
    DrawnCounter drawn;
    if (engine != "native") {
      drawn = [&v = *viewer]() -> std::optional<double> {
        const json n = v.script("return window.__viewerState().drawn");
        return n.is_number() ? std::optional<double>(n.get<double>()) : std::nullopt;
      };
    }
    f = measure(paint, w, h, display, 1920, 1080, [root] { return tree(root); }, drawn);
    print(road, w, h, f);
    if (engine != "native") {
      std::printf("  %-22s %s\n", "",
                  viewer->script("const s = window.__viewerState(); return JSON.stringify({codec: s.codec, "
                                 "webgl: s.webgl, filter: s.filter, rect: s.rect, lastSeq: s.lastSeq, drawn: s.drawn})").dump().c_str());
    }
  }
  viewer.reset();
  host->child->signal(SIGTERM);
  host->child->wait(20s);
  return f;
}

Figures vnc_road(const std::string& host_display, capture::test::Painter& paint, unsigned w, unsigned h) {
  const int port = test::free_port();
  test::TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  test::Child server("/usr/bin/x11vnc", {"-display", host_display, "-rfbport", std::to_string(port), "-localhost",
                                         "-shared", "-forever", "-nopw", "-quiet"},
                     env);
  std::this_thread::sleep_for(2s);
  capture::test::Xvfb viewer_screen(1920, 1080);
  auto venv = env;
  venv["DISPLAY"] = viewer_screen.name();
  // Full screen, as our viewer's window shows the host: a window of the
  // screen's size with a title and borders would cut the picture into scroll
  // bars. The server's size stays as it is.
  test::Child vnc("/usr/bin/xtigervncviewer",
                  {"-SecurityTypes", "None", "-FullScreen", "-RemoteResize=0", "127.0.0.1::" + std::to_string(port)},
                  venv);
  const pid_t pid = vnc.pid();
  const auto f = measure(paint, w, h, viewer_screen.name(), 1920, 1080, [pid] { return tree(pid); });
  print("x11vnc + TigerVNC", w, h, f);
  vnc.signal(SIGTERM);
  vnc.wait(10s);
  server.signal(SIGTERM);
  server.wait(10s);
  return f;
}

void three_roads(cloud::testing::StandIn& cloud, std::uint64_t user, unsigned w, unsigned h, bool web_only,
                 bool native_only, bool vnc_only) {
  capture::test::Xvfb host_screen(w, h);
  capture::test::Painter paint(host_screen.name());
  paint.fill(0, 0, w, h, kBackground);
  paint_number(paint, 0);
  std::printf("%ux%u host screen:\n", w, h);
  if (web_only) {
    (void)program_road(cloud, user, paint, host_screen.name(), w, h, "standard");
    return;
  }
  if (vnc_only) {
    (void)vnc_road(host_screen.name(), paint, w, h);
    return;
  }
  if (native_only) {
    const auto native = program_road(cloud, user, paint, host_screen.name(), w, h, "native");
    const auto opengl = program_road(cloud, user, paint, host_screen.name(), w, h, "native", true);
    const auto vnc = vnc_road(host_screen.name(), paint, w, h);
    print_ratios(w, h, native, Figures{}, vnc);
    const bool ov = opengl.shown && vnc.shown;
    std::printf("  ratios %ux%u: native with OpenGL forced/TigerVNC latency p50 %s, pictures %s\n", w, h,
                ratio(opengl.p50, vnc.p50, ov).c_str(), ratio(opengl.pictures_per_s, vnc.pictures_per_s, ov).c_str());
    return;
  }
  const auto native = program_road(cloud, user, paint, host_screen.name(), w, h, "native");
  const auto web = program_road(cloud, user, paint, host_screen.name(), w, h, "standard");
  const auto vnc = vnc_road(host_screen.name(), paint, w, h);
  print_ratios(w, h, native, web, vnc);
}

}  // namespace
}  // namespace talvenor

int main(int argc, char** argv) {
  using namespace talvenor;
  std::vector<std::pair<unsigned, unsigned>> sizes;
  bool idle = false, web_only = false, native_only = false, vnc_only = false;
  for (int i = 1; i < argc; ++i) {
    unsigned w = 0, h = 0;
    if (std::string(argv[i]) == "idle") idle = true;
    else if (std::string(argv[i]) == "web") web_only = true;
    else if (std::string(argv[i]) == "native") native_only = true;
    else if (std::string(argv[i]) == "vnc") vnc_only = true;
    else if (std::sscanf(argv[i], "%ux%u", &w, &h) == 2) sizes.emplace_back(w, h);
  }
  const bool everything = argc < 2;
  if (everything || ((web_only || native_only || vnc_only) && sizes.empty())) sizes = {{1280, 720}, {1920, 1080}};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  webview::test::display(true);
  cloud::testing::StandIn cloud;
  const std::uint64_t user = cloud.add_user("bench@example.test", "pw");
  std::printf("machine: %u cores, load %.1f at the start\n", std::thread::hardware_concurrency(), load_average());
  if (everything || idle) idle_program(cloud, user);
  for (const auto& [w, h] : sizes) three_roads(cloud, user, w, h, web_only, native_only, vnc_only);
  if (g_refused) std::printf("some roads did not read every number: this run is refused\n");
  return g_refused ? 1 : 0;
}
