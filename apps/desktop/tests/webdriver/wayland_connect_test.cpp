// A host on a Wayland desktop seen from another device, as users meet it: two
// real programs signed in on the cloud stand-in, each under its own
// WebKitWebDriver (root). This process keeps a network namespace of its own
// with the headless Wayland desktop, the stand-in and the host program; the
// viewer sits in a second namespace two routed hops away, so the two find
// each other through the cloud only. A native window on the desktop shows
// two colours; the viewer, on an X server of its own, types the host's id
// into the header and connects with the native viewer. The host's user
// accepts on the host's prompt and answers the desktop's share dialog;
// TalvenorViewer's window must then show the native window's colours, and a
// repaint.
#include "desk_side.h"
#include "talvenor/built_path.h"
#include "driven_program.h"
#include "driver_http.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"
#include "compositor_seat.h"
#include "wayland_desktop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;


std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr const char* kCloudAddress = "10.96.1.1";
constexpr const char* kCloudName = "cloud.talvenor.test";

std::string g_skip;

// Before any thread exists: the desktop and the host live in this namespace.
class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "network namespaces need root";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0 ||
        test::run_process("/usr/sbin/ip", {"link", "set", "lo", "up"}, {}, 10s).exit_code != 0) {
      g_skip = "no network namespace of its own";
      return;
    }
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

void must(const std::vector<std::string>& args) {
  const auto r = test::run_process("/usr/sbin/ip", args, {}, 20s);
  if (r.signaled || r.timed_out || r.exit_code != 0) throw std::runtime_error("ip " + test::describe(r));
}

// A named network namespace, gone with its links at the end.
class Netns {
 public:
  explicit Netns(const std::string& tag) : name_("tvwl" + tag + std::to_string(::getpid())) {
    must({"netns", "add", name_});
    must({"-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() { (void)test::run_process("/usr/sbin/ip", {"netns", "del", name_}, {}, 20s); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Runs `body` on a thread inside namespace `ns`.
void in_netns(const std::string& ns, const std::function<void()>& body) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) body();
  });
  t.join();
}

// viewer 10.96.2.2 -- (router 10.96.2.1, 10.96.1.2) -- 10.96.1.1 this namespace:
// no broadcast or multicast of one side reaches the other.
struct Topology {
  Topology() {
    must({"link", "add", "wt0", "type", "veth", "peer", "name", "wr0", "netns", router.name()});
    must({"addr", "add", "10.96.1.1/24", "dev", "wt0"});
    must({"link", "set", "wt0", "up"});
    must({"route", "add", "10.96.2.0/24", "via", "10.96.1.2"});
    must({"-n", router.name(), "addr", "add", "10.96.1.2/24", "dev", "wr0"});
    must({"-n", router.name(), "link", "set", "wr0", "up"});
    must({"-n", router.name(), "link", "add", "wr1", "type", "veth", "peer", "name", "wv0", "netns", viewer.name()});
    must({"-n", router.name(), "addr", "add", "10.96.2.1/24", "dev", "wr1"});
    must({"-n", router.name(), "link", "set", "wr1", "up"});
    must({"-n", viewer.name(), "addr", "add", "10.96.2.2/24", "dev", "wv0"});
    must({"-n", viewer.name(), "link", "set", "wv0", "up"});
    must({"-n", viewer.name(), "route", "add", "default", "via", "10.96.2.1"});
    const auto forward = test::run_process(
        "/usr/sbin/ip", {"netns", "exec", router.name(), "/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}, {}, 20s);
    if (forward.exit_code != 0) throw std::runtime_error("router: " + test::describe(forward));
    std::ofstream(hosts.path() / "hosts") << "127.0.0.1 localhost\n" << kCloudAddress << " " << kCloudName << "\n";
  }
  Netns router{"r"}, viewer{"v"};
  test::TempDir hosts;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// One program of its own HOME under its own driver, started with `env`, in
// namespace `ns` (this one when empty), where the stand-in's name resolves.
class Program : public test::PageDriver {
 public:
  Program(cloud::testing::StandIn& cloud, const Topology& net, std::string ns,
          const std::function<std::map<std::string, std::string>(const fs::path&)>& env_of,
          const std::function<void(const fs::path&)>& prepare)
      : test::PageDriver([this](const std::string& method, const std::string& path, const std::optional<json>& body) {
          return request(method, path, body);
        }),
        ns_(std::move(ns)),
        config_(home_.path() / ".talvenor") {
    fs::create_directories(config_);
    prepare(config_);
    auto env = env_of(home_.path());
    env["SSL_CERT_FILE"] = cloud.ca().string();
    env["TALVENOR_API_BASE"] = cloud.base();
    port_ = test::free_port();
    // The mount stays inside the mount namespace made for the driver.
    std::vector<std::string> args{"/bin/sh", "-c",
                                  "mount --bind " + (net.hosts.path() / "hosts").string() + " /etc/hosts && exec \"$@\"",
                                  "sh", "/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)};
    if (ns_.empty()) {
      args.insert(args.begin(), {"-m", "--propagation", "private"});
      driver_.emplace("/usr/bin/unshare", args, env);
    } else {
      args.insert(args.begin(), {"netns", "exec", ns_});
      driver_.emplace("/usr/sbin/ip", args, env);
    }
    if (!eventually([&] { return request("GET", "/status", std::nullopt).has_value(); }, 30s)) {
      throw std::runtime_error("the driver never answered");
    }
    open(TALVENOR_PROGRAM);
  }
  ~Program() {
    close();
    driver_->signal(SIGTERM);
    driver_->wait(20s);
  }

  const fs::path& config() const { return config_; }
  // What the driver and the program it started wrote to stderr, for a failure.
  std::string driver_output() { return driver_->stderr_so_far(); }

  // The program's window out of the way, as its user would put it.
  json minimize() { return value("POST", "/window/minimize", json::object()); }

 private:
  std::optional<json> request(const std::string& method, const std::string& path, const std::optional<json>& body) {
    if (ns_.empty()) return test::http(port_, method, path, body);
    std::optional<json> out;
    in_netns(ns_, [&] { out = test::http(port_, method, path, body); });
    return out;
  }

  std::string ns_;
  test::TempDir home_;
  fs::path config_;
  int port_ = 0;
  std::optional<test::Child> driver_;
};

std::string log_tail(const fs::path& config, std::size_t lines = 60) {
  std::istringstream in(file_text(config / "talvenor.log"));
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

std::string dashed(const std::string& id) {
  return id.size() == 9 ? id.substr(0, 3) + "-" + id.substr(3, 3) + "-" + id.substr(6) : id;
}

// Within what a video's colours drift by, in each channel.
bool near(std::uint32_t pixel, std::uint32_t rgb) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((pixel >> shift) & 0xff) - int((rgb >> shift) & 0xff)) > 24) return false;
  }
  return true;
}

// Where the pixels near `rgb` lie on a screenshot: how many, and their mean column.
struct Spread {
  std::size_t n = 0;
  double mean_x = 0;
};
Spread spread_of(const viewer::test::Screenshot& shot, std::uint32_t rgb) {
  Spread s;
  double sum = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const auto p = shot.pixels[std::size_t(y) * shot.width + x];
      if (near(p, rgb)) ++s.n, sum += x;
    }
  }
  s.mean_x = s.n ? sum / double(s.n) : 0;
  return s;
}

constexpr std::uint32_t kLeft = 0xe020c0, kRight = 0x20c040;
constexpr std::uint32_t kLeftAfter = 0x2040e0, kRightAfter = 0xe0e020;
constexpr const char* kHostUuid = "aaaaaaaa-0000-0000-0000-0000000000c1";
constexpr const char* kViewerUuid = "bbbbbbbb-0000-0000-0000-0000000000c2";

// The rig both cases share: the host's Wayland desktop, the network, the
// stand-in and the two programs, up to the host's native window shown to
// the viewer after the two users did their part.
class WaylandHostFromAnotherDevice : public ::testing::Test {
 protected:
  using EnvOf = std::function<std::map<std::string, std::string>(const fs::path&)>;

  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    try {
      desktop.emplace(std::vector<test::MonitorSize>{test::MonitorSize{1280, 720}});
      net.emplace();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    cloud.emplace(cloud::testing::StandIn::Where{kCloudAddress, kCloudName});
  }

  // Both programs' logs stay beside the pictures for a look after the run.
  void TearDown() override {
    const auto artefacts = fs::path(TALVENOR_ARTEFACTS);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::create_directories(artefacts, ec);
    for (auto [program, side] : {std::pair{&host, "host"}, std::pair{&viewer, "viewer"}}) {
      if (*program) fs::copy_file((*program)->config() / "talvenor.log", artefacts / (name + "-" + side + ".log"),
                                  fs::copy_options::overwrite_existing, ec);
    }
  }

  // Starts both programs, the viewer's with what `viewer_env` makes of its
  // home, and has the viewer's user connect from the header and the host's
  // user accept and share. The native window comes up after the share, or
  // with `window_first` before the viewer connects: a window that animates
  // in while the share starts can leave the share on an in-between picture
  // (a host fault still open), which a case about the viewer steers clear of.
  void connect(const EnvOf& viewer_env, const std::string& viewer_name, bool window_first = false) {
    try {
      host.emplace(
          *cloud, *net, "", [&](const fs::path& home) { return desktop->session_env(test::app_env(home)); },
          [&](const fs::path& config) {
            test::write_signed_in_home(*cloud, config, "host@example.test", kHostUuid, "Wayland host");
          });
      viewer.emplace(
          *cloud, *net, net->viewer.name(),
          [&](const fs::path& home) {
            auto env = viewer_env(home);
            env["TALVENOR_VIEWER_BIN"] = TALVENOR_VIEWER;
            return env;
          },
          [&](const fs::path& config) {
            test::write_signed_in_home(*cloud, config, "viewer@example.test", kViewerUuid, viewer_name);
          });
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << desktop->logs();
    }
    for (auto* p : {&*host, &*viewer}) {
      ASSERT_TRUE(p->until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item') &&"
                           " _appRef.settingsLoaded", 90s))
          << (p == &*host ? "the host's page\n" : "the viewer's page\n") << log_tail(p->config())
          << "\n--- its driver's stderr\n" << p->driver_output();
    }
    ASSERT_TRUE(eventually([&] {
      host_id = test::online_id(*cloud, kHostUuid);
      viewer_id = test::online_id(*cloud, kViewerUuid);
      return host_id && viewer_id;
    }, 90s)) << "both programs on the signaling service";

    if (window_first) window.emplace(*desktop, kLeft, kRight);
    // The viewer's user types the host's id into the header and connects.
    viewer->type("#connect-input", dashed(*host_id));
    viewer->click(".connect-form button[type=submit]");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // The host's user accepts the prompt, then shares the screen in the
    // desktop's dialog that the first share brings up.
    ASSERT_TRUE(host->until("return _appRef.modal.visible && _appRef.modal.config.kind === 'connection_request'", 60s))
        << "the host's prompt\n" << logs();
    auto answered = std::async(std::launch::async, [&] {
      return desktop->answer_dialog(test::WaylandDesktop::Answer::share, 90s);
    });
    host->click(".modal-actions .btn-primary");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string dialog = answered.get();
    ASSERT_EQ(dialog, "") << desktop->logs() << "\n--- host log\n" << log_tail(host->config());
    // The host's own window, which took the screen, goes down; the native window comes up over the desktop.
    minimized = host->minimize();
    if (!window) window.emplace(*desktop, kLeft, kRight);
  }

  std::string logs() const {
    return "\n--- viewer log\n" + log_tail(viewer->config()) + "\n--- host log\n" + log_tail(host->config());
  }

  // Waits until `grab` shows the native window's two colours, the left one
  // left of the right one; keeps the last picture as an artefact.
  ::testing::AssertionResult shows(const std::function<viewer::test::Screenshot()>& grab, std::uint32_t left,
                                   std::uint32_t right, const std::string& name) {
    const auto artefacts = fs::path(TALVENOR_ARTEFACTS);
    fs::create_directories(artefacts);
    viewer::test::Screenshot shot;
    Spread l, r;
    const bool seen = eventually([&] {
      shot = grab();
      l = spread_of(shot, left);
      r = spread_of(shot, right);
      return l.n > 20000 && r.n > 20000 && l.mean_x < r.mean_x;
    }, 90s);
    shot.save_ppm((artefacts / (name + ".ppm")).string());
    if (!seen) save_host_screen(artefacts / (name + "-host-screen.ppm"));
    return seen ? ::testing::AssertionSuccess()
                : ::testing::AssertionFailure() << "left " << l.n << " at " << l.mean_x << ", right " << r.n << " at "
                                                << r.mean_x << logs() << "\n--- the host's desktop\n"
                                                << desktop->logs();
  }

  // What the host's monitor shows now, from a screen cast of its own, to
  // tell a stale share from a stale screen.
  void save_host_screen(const fs::path& where) {
    try {
      test::CompositorSeat seat(*desktop, 30s);
      test::SeatPicture p = seat.picture();
      viewer::test::Screenshot shot;
      shot.width = p.width;
      shot.height = p.height;
      shot.pixels = std::move(p.pixels);
      shot.save_ppm(where.string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the host's screen was not read: %s\n", e.what());
    }
  }

  // Through the cloud's road, not a LAN connection.
  void expect_the_cloud_road() {
    EXPECT_NE(file_text(host->config() / "talvenor.log").find("capture provider: pipewire"), std::string::npos)
        << log_tail(host->config());
    EXPECT_NE(file_text(viewer->config() / "talvenor.log").find("[WebRTC] viewer session olusturuldu: " + *host_id),
              std::string::npos)
        << log_tail(viewer->config());
    // The host's LAN server took no connection (its pings go over the peer session too).
    EXPECT_EQ(file_text(host->config() / "talvenor.log").find("New connection from:"), std::string::npos)
        << log_tail(host->config());
  }

  std::optional<test::WaylandDesktop> desktop;
  // The viewer's session: a Wayland desktop of its own, or a bus beside its X server.
  std::optional<test::WaylandDesktop> viewer_desktop;
  std::optional<test::PrivateBus> viewer_bus;
  std::optional<Topology> net;
  std::optional<cloud::testing::StandIn> cloud;
  std::optional<test::CompositorSeat> viewer_seat;
  std::optional<Program> host, viewer;  // declared last: they end first
  std::optional<std::string> host_id, viewer_id;
  json minimized;
  std::optional<test::WaylandWindow> window;
};

TEST_F(WaylandHostFromAnotherDevice, ANativeWindowReachesTheNativeViewerThroughTheCloud) {
  // The viewer's own X server, where TalvenorViewer's window is read back.
  const auto& viewer_screen = webview::test::display(true);
  viewer_bus.emplace();
  connect(
      [&](const fs::path& home) {
        auto env = test::app_env(home);
        env["DISPLAY"] = viewer_screen.name();
        env["XDG_SESSION_TYPE"] = "x11";
        env["DBUS_SESSION_BUS_ADDRESS"] = viewer_bus->address();
        return env;
      },
      "X viewer");
  ASSERT_FALSE(HasFatalFailure());

  // TalvenorViewer's window on the viewer's screen: the left colour left of the right one.
  const auto grab = [&] { return viewer::test::Screenshot::take(viewer_screen.name()); };
  ASSERT_TRUE(shows(grab, kLeft, kRight, "wayland-host-in-native-viewer")) << "minimize: " << minimized.dump();
  expect_the_cloud_road();

  // A change on the host's screen follows.
  window->paint(kLeftAfter, kRightAfter);
  EXPECT_TRUE(shows(grab, kLeftAfter, kRightAfter, "wayland-host-in-native-viewer-repainted"));
}

// Where the pixels near `rgb` form a block on a screenshot: the rows and
// columns that hold at least `least` of them.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the end
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};
std::optional<Box> box_of(const viewer::test::Screenshot& shot, std::uint32_t rgb, int least = 40) {
  std::vector<int> rows(std::size_t(shot.height)), cols(std::size_t(shot.width));
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const auto p = shot.pixels[std::size_t(y) * shot.width + x];
      if (near(p, rgb)) ++rows[std::size_t(y)], ++cols[std::size_t(x)];
    }
  }
  Box b{shot.width, shot.height, 0, 0};
  for (int y = 0; y < shot.height; ++y) {
    if (rows[std::size_t(y)] >= least) b.y0 = std::min(b.y0, y), b.y1 = y + 1;
  }
  for (int x = 0; x < shot.width; ++x) {
    if (cols[std::size_t(x)] >= least) b.x0 = std::min(b.x0, x), b.x1 = x + 1;
  }
  if (b.x1 <= b.x0 || b.y1 <= b.y0) return std::nullopt;
  return b;
}

TEST_F(WaylandHostFromAnotherDevice, AViewerOnAWaylandDesktopShowsTheHostAndCarriesItsUsersClickAndKeys) {
  // The viewer's desktop lives in the viewer's namespace, where its
  // Xwayland's abstract socket is reachable from the viewer's program.
  std::string failed = "the viewer's namespace was not entered";
  in_netns(net->viewer.name(), [&] {
    try {
      viewer_desktop.emplace(std::vector<test::MonitorSize>{test::MonitorSize{1600, 900}});
      failed.clear();
    } catch (const std::exception& e) {
      failed = e.what();
    }
  });
  ASSERT_EQ(failed, "");
  // The viewer's user at that desktop: what the monitor shows, and a pointer and keyboard.
  try {
    viewer_seat.emplace(*viewer_desktop);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << viewer_desktop->logs();
  }
  connect([&](const fs::path& home) { return viewer_desktop->session_env(test::app_env(home)); }, "Wayland viewer",
          true);
  ASSERT_FALSE(HasFatalFailure());

  const auto grab = [&] {
    test::SeatPicture p = viewer_seat->picture();
    viewer::test::Screenshot shot;
    shot.width = p.width;
    shot.height = p.height;
    shot.pixels = std::move(p.pixels);
    return shot;
  };
  ASSERT_TRUE(shows(grab, kLeft, kRight, "wayland-host-in-wayland-viewer")) << viewer_desktop->logs();
  expect_the_cloud_road();
  // Both windows of the viewing program belong to the Wayland display: none on its Xwayland.
  in_netns(net->viewer.name(), [&] {
    ::setenv("XAUTHORITY", viewer_desktop->xauthority().c_str(), 1);
    for (std::string c : viewer::test::x_window_classes(viewer_desktop->x_display())) {
      EXPECT_NE(c, "(no X display)");
      std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_EQ(c.find("talvenor"), std::string::npos) << c;
    }
  });

  // Where the picture lies on the viewer's monitor: the two colours side by side.
  const viewer::test::Screenshot shot = grab();
  const auto left = box_of(shot, kLeft), right = box_of(shot, kRight);
  ASSERT_TRUE(left && right);
  // The video's edges blur by a few pixels.
  EXPECT_NEAR(left->x1, right->x0, 8);
  EXPECT_NEAR(left->y0, right->y0, 8);
  EXPECT_NEAR(left->height(), right->height(), 8);
  const double x0 = left->x0, y0 = std::min(left->y0, right->y0), w = right->x1 - left->x0,
               h = std::max(left->y1, right->y1) - y0;
  // One of the picture's pixels in host pixels, and the place a person aims at.
  const double scale = double(window->width()) / w;
  const double fx = 0.3, fy = 0.4;
  ASSERT_EQ(viewer_seat->click(x0 + fx * w, y0 + fy * h), "");
  const bool pressed = window->wait_for([](const std::vector<test::WindowEvent>& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == "release"; });
  }, 30s);
  ASSERT_TRUE(pressed) << window->describe() << logs();
  for (const test::WindowEvent& e : window->events()) {
    if (e.kind != "press" && e.kind != "release") continue;
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_NEAR(std::stod(e.fields[0]), fx * window->width(), 2 + 2 * scale) << e.kind;
    EXPECT_NEAR(std::stod(e.fields[1]), fy * window->height(), 2 + 2 * scale) << e.kind;
    EXPECT_EQ(e.fields[2], "1") << e.kind;
  }

  // Typed on the viewer's window, focused by that click: a capital and a letter.
  constexpr int kShift = 42, kH = 35, kI = 23;
  ASSERT_EQ(viewer_seat->key(kShift, true), "");
  ASSERT_EQ(viewer_seat->tap(kH), "");
  ASSERT_EQ(viewer_seat->key(kShift, false), "");
  ASSERT_EQ(viewer_seat->tap(kI), "");
  EXPECT_TRUE(window->wait_for([&](const auto&) { return window->typed().size() >= 2; }, 30s))
      << window->describe() << logs();
  EXPECT_EQ(window->typed(), "Hi") << window->describe();

  // A change on the host's screen follows.
  window->paint(kLeftAfter, kRightAfter);
  EXPECT_TRUE(shows(grab, kLeftAfter, kRightAfter, "wayland-host-in-wayland-viewer-repainted"));
}

}  // namespace
}  // namespace talvenor
