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
#include "wayland_desktop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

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
      bool near = true;
      for (int shift : {0, 8, 16}) near = near && std::abs(int((p >> shift) & 0xff) - int((rgb >> shift) & 0xff)) <= 24;
      if (near) ++s.n, sum += x;
    }
  }
  s.mean_x = s.n ? sum / double(s.n) : 0;
  return s;
}

TEST(WaylandHostFromAnotherDevice, ANativeWindowReachesTheNativeViewerThroughTheCloud) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  constexpr std::uint32_t kLeft = 0xe020c0, kRight = 0x20c040;
  constexpr std::uint32_t kLeftAfter = 0x2040e0, kRightAfter = 0xe0e020;
  constexpr const char* kHostUuid = "aaaaaaaa-0000-0000-0000-0000000000c1";
  constexpr const char* kViewerUuid = "bbbbbbbb-0000-0000-0000-0000000000c2";

  // The viewer's own X server, where TalvenorViewer's window is read back.
  const auto& viewer_screen = webview::test::display(true);
  std::optional<test::WaylandDesktop> desktop;
  try {
    desktop.emplace(std::vector<test::MonitorSize>{test::MonitorSize{1280, 720}});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::optional<Topology> net;
  try {
    net.emplace();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  cloud::testing::StandIn cloud({kCloudAddress, kCloudName});
  test::PrivateBus viewer_bus;
  std::optional<Program> host, viewer;
  try {
    host.emplace(
        cloud, *net, "", [&](const fs::path& home) { return desktop->session_env(test::app_env(home)); },
        [&](const fs::path& config) {
          test::write_signed_in_home(cloud, config, "host@example.test", kHostUuid, "Wayland host");
        });
    viewer.emplace(
        cloud, *net, net->viewer.name(),
        [&](const fs::path& home) {
          auto env = test::app_env(home);
          env["DISPLAY"] = viewer_screen.name();
          env["XDG_SESSION_TYPE"] = "x11";
          env["DBUS_SESSION_BUS_ADDRESS"] = viewer_bus.address();
          env["TALVENOR_VIEWER_BIN"] = TALVENOR_VIEWER;
          return env;
        },
        [&](const fs::path& config) {
          test::write_signed_in_home(cloud, config, "viewer@example.test", kViewerUuid, "X viewer");
        });
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << desktop->logs();
  }
  for (auto* p : {&*host, &*viewer}) {
    ASSERT_TRUE(p->until("return !!window._appRef && !!document.querySelector('.sidebar .nav-item') &&"
                         " _appRef.settingsLoaded", 90s))
        << (p == &*host ? "the host's page\n" : "the viewer's page\n") << log_tail(p->config());
  }
  std::optional<std::string> host_id, viewer_id;
  ASSERT_TRUE(eventually([&] {
    host_id = test::online_id(cloud, kHostUuid);
    viewer_id = test::online_id(cloud, kViewerUuid);
    return host_id && viewer_id;
  }, 90s)) << "both programs on the signaling service";

  // The viewer's user types the host's id into the header and connects.
  viewer->type("#connect-input", dashed(*host_id));
  viewer->click(".connect-form button[type=submit]");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // The host's user accepts the prompt, then shares the screen in the
  // desktop's dialog that the first share brings up.
  ASSERT_TRUE(host->until("return _appRef.modal.visible && _appRef.modal.config.kind === 'connection_request'", 60s))
      << "the host's prompt\n--- host log\n" << log_tail(host->config()) << "\n--- viewer log\n" << log_tail(viewer->config());
  auto answered = std::async(std::launch::async, [&] {
    return desktop->answer_dialog(test::WaylandDesktop::Answer::share, 90s);
  });
  host->click(".modal-actions .btn-primary");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string dialog = answered.get();
  ASSERT_EQ(dialog, "") << desktop->logs() << "\n--- host log\n" << log_tail(host->config());
  // The host's own window, which took the screen, goes down; the native window comes up over the desktop.
  const json minimized = host->minimize();
  std::optional<test::WaylandWindow> window;
  window.emplace(*desktop, kLeft, kRight);

  // TalvenorViewer's window on the viewer's screen: the left colour left of the right one.
  const auto artefacts = fs::path(TALVENOR_ARTEFACTS);
  fs::create_directories(artefacts);
  const auto shows = [&](std::uint32_t left, std::uint32_t right, const std::string& name) {
    viewer::test::Screenshot shot;
    Spread l, r;
    const bool seen = eventually([&] {
      shot = viewer::test::Screenshot::take(viewer_screen.name());
      l = spread_of(shot, left);
      r = spread_of(shot, right);
      return l.n > 20000 && r.n > 20000 && l.mean_x < r.mean_x;
    }, 90s);
    shot.save_ppm((artefacts / (name + ".ppm")).string());
    return seen ? ::testing::AssertionSuccess()
                : ::testing::AssertionFailure() << "left " << l.n << " at " << l.mean_x << ", right " << r.n << " at "
                                                << r.mean_x << "\n--- viewer log\n" << log_tail(viewer->config())
                                                << "\n--- host log\n" << log_tail(host->config());
  };
  ASSERT_TRUE(shows(kLeft, kRight, "wayland-host-in-native-viewer")) << "minimize: " << minimized.dump();
  EXPECT_NE(file_text(host->config() / "talvenor.log").find("capture provider: pipewire"), std::string::npos)
      << log_tail(host->config());

  // Through the cloud's road, not a LAN connection.
  EXPECT_NE(file_text(viewer->config() / "talvenor.log").find("[WebRTC] viewer session olusturuldu: " + *host_id),
            std::string::npos)
      << log_tail(viewer->config());
  EXPECT_EQ(file_text(host->config() / "talvenor.log").find("LAN ping"), std::string::npos) << log_tail(host->config());

  // A change on the host's screen follows.
  window->paint(kLeftAfter, kRightAfter);
  EXPECT_TRUE(shows(kLeftAfter, kRightAfter, "wayland-host-in-native-viewer-repainted"));
}

}  // namespace
}  // namespace talvenor
