// The LAN server inside the real program: a viewer whose token is in the
// ledger reconnects, watches the program's display and moves its pointer, and
// a discover request gets the beacon. The program runs in a network namespace
// of the test's own, so its beacons and announcements never leave it.
#include <arpa/inet.h>
#include "talvenor/built_path.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include "client.h"
#include "devices/ledger.h"
#include "fake_logind.h"
#include "process.h"
#include "xvfb.h"

// Last: its macros clash with names above.
#include <X11/Xlib.h>
#include "screen_check.h"

namespace talvenor::core::startup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned kW = 1280, kH = 720;
// The namespace is new, so these are free; they differ from the defaults so
// the test shows they come from settings.json.
constexpr std::uint16_t kWsPort = 28765, kUdpPort = 28766;
// Outside the main window wherever the toolkit places it.
constexpr int kMarkX = 1200, kMarkY = 690;
constexpr unsigned kMarkW = 80, kMarkH = 30;
constexpr std::uint32_t kMark = 0xd03020;

int ip(const std::vector<std::string>& args) {
  auto r = test::run_process("/usr/sbin/ip", args, {}, 10s);
  return r.signaled || r.timed_out ? -1 : r.exit_code;
}

class Namespace {
 public:
  Namespace() : name_(fmt::format("tvs-{}", getpid())) {
    ok_ = ip({"netns", "add", name_}) == 0 && ip({"-n", name_, "link", "set", "lo", "up"}) == 0;
  }
  ~Namespace() { ip({"netns", "del", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs `body` on a thread inside the namespace; sockets it makes stay there.
  bool run(const std::function<void()>& body) const {
    bool entered = false;
    std::thread t([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool joined = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (!joined) return;
      entered = true;
      body();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A host's configuration folder on the test's ports, with one phone paired
// by token; the phone's record is returned.
devices::PairedDevice lab_home(const fs::path& home, bool discovery) {
  const fs::path config = home / ".talvenor";
  fs::create_directories(config);
  fs::permissions(config, fs::perms::owner_all);
  write_private(config / "settings.json", Json{{"deviceName", "Lab Host"},
                                               {"wsPort", kWsPort},
                                               {"udpPort", kUdpPort},
                                               {"discoveryEnabled", discovery}}
                                              .dump());
  devices::PairedDevice phone;
  phone.device_id = "viewer-lab";
  phone.device_name = "Phone";
  phone.token = devices::generate_token();
  phone.paired_at = 1;
  write_private(config / "paired_devices.json", devices::serialize_ledger({phone}));
  return phone;
}

using lan::testing::decode_jpeg;
using lan::testing::pointer;

// Mean distance of the mark's inner pixels from its colour.
double mark_error(const std::vector<std::uint8_t>& rgb, int w) {
  const int c[3] = {(kMark >> 16) & 0xff, (kMark >> 8) & 0xff, kMark & 0xff};
  double sum = 0;
  int n = 0;
  for (int y = kMarkY + 4; y < kMarkY + int(kMarkH) - 4; ++y) {
    for (int x = kMarkX + 4; x < kMarkX + int(kMarkW) - 4; ++x) {
      for (int k = 0; k < 3; ++k) sum += std::abs(int(rgb[(std::size_t(y) * w + x) * 3 + k]) - c[k]);
      ++n;
    }
  }
  return sum / (3.0 * n);
}

TEST(LanInTheProgram, TokenViewerWatchesAndMovesThePointerAndDiscoverGetsTheBeacon) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << "ip netns add failed";
  capture::test::Xvfb screen(kW, kH);

  test::TempDir home;
  const auto phone = lab_home(home.path(), /*discovery=*/true);

  auto env = test::base_env(home.path());
  env["DISPLAY"] = screen.name();
  // No Avahi daemon whatever the machine runs: start-up must carry on without it.
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/talvenor-test-bus";
  test::Child program("/usr/sbin/ip", {"netns", "exec", ns.name(), TALVENOR_BIN}, env);
  ASSERT_TRUE(program.wait_for_stderr(fmt::format("WebSocket server listening on 0.0.0.0:{}", kWsPort), 30s));
  EXPECT_TRUE(program.wait_for_stderr("[Bonjour] servis kaydi basarisiz", 10s));
  // The pointer's position and image reach the engine from the start.
  EXPECT_TRUE(program.wait_for_stderr("[HostCursor] imlec konumu izleyicisi basladi", 10s));
  EXPECT_TRUE(program.wait_for_stderr("[HostCursor] imlec sekli izleyicisi basladi", 10s));

  lan::testing::ViewerClient viewer;
  bool connected = false;
  ASSERT_TRUE(ns.run([&] { connected = viewer.connect("127.0.0.1", kWsPort); }));
  ASSERT_TRUE(connected);
  viewer.send(Json{{"type", "reconnect"}, {"deviceName", "Phone"}, {"token", *phone.token}});
  auto accepted = viewer.next_of("pairResponse", 10s);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE((*accepted)["success"].get<bool>()) << accepted->dump();
  EXPECT_EQ((*accepted)["name"], "Lab Host");
  EXPECT_FALSE(accepted->contains("token"));  // a reconnect is issued nothing new
  ASSERT_TRUE(viewer.next_of("hello", 10s));
  // The input thread answers the session's status push with the host's
  // status, which may come before the hello.
  std::optional<Json> status;
  for (const Json& m : viewer.skipped) {
    if (m.value("type", "") == "status") status = m;
  }
  if (!status) status = viewer.next_of("status", 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["os"], "linux");
  const std::string host_id = (*accepted)["deviceId"].get<std::string>();

  capture::test::Painter painter(screen.name());
  painter.fill(kMarkX, kMarkY, kMarkW, kMarkH, kMark);
  painter.move_pointer(kW / 2, 100);
  viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH}, {"scaleFactor", 1.0},
                   {"quality", 90}, {"fps", 15}});
  auto started = viewer.next_of("screenShareStarted", 15s);
  ASSERT_TRUE(started) << (viewer.skipped.empty() ? "" : viewer.skipped.back().dump());
  ASSERT_FALSE((*started)["displays"].empty());

  std::optional<double> error;
  int w = 0, h = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!error && std::chrono::steady_clock::now() < deadline) {
    program.wait_for_stderr("\x01", 10ms);  // keeps the program's stderr pipe drained
    auto m = viewer.next(2s);
    if (!m || !m->binary) continue;
    auto rgb = decode_jpeg(m->data, w, h);
    ASSERT_FALSE(rgb.empty()) << "a frame that is not a JPEG";
    ASSERT_EQ(w, int(kW));
    ASSERT_EQ(h, int(kH));
    error = mark_error(rgb, w);
  }
  ASSERT_TRUE(error) << "no frame";
  EXPECT_LT(*error, 12.0);

  // Input reaches the X server through the program's input thread.
  const auto display_id = (*started)["displays"][0]["id"].get<std::uint32_t>();
  viewer.send(Json{{"type", "mouseMoveTo"}, {"x", 0.25}, {"y", 0.5}, {"displayId", display_id}});
  std::pair<int, int> at{-1, -1};
  for (int i = 0; i < 300; ++i) {
    at = pointer(screen.name());
    if (at.first == int(kW) / 4) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NEAR(at.first, kW / 4, 2);
  EXPECT_NEAR(at.second, kH / 2, 2);

  ASSERT_TRUE(program.wait_for_stderr(fmt::format("UDP discovery broadcasting on port {}", kUdpPort), 10s));
  std::string beacon;
  ASSERT_TRUE(ns.run([&] {
    asio::io_context io;
    udp::socket asker(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asker.send_to(asio::buffer(std::string(R"({"type":"discover"})")),
                  udp::endpoint(asio::ip::address_v4::loopback(), kUdpPort));
    timeval tv{5, 0};
    setsockopt(asker.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<char, 1500> buf{};
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = asker.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) beacon.assign(buf.data(), n);
  }));
  EXPECT_EQ(beacon, fmt::format(R"({{"deviceId":"{}","name":"Lab Host","os":"linux","service":"talvenor","wsPort":{}}})",
                                host_id, kWsPort));

  program.signal(SIGTERM);
  const auto ended = program.wait(20s);
  EXPECT_FALSE(ended.signaled) << ended.term_signal;
  EXPECT_EQ(ended.exit_code, 0);
}

// Raw sockets of the test inside the namespace, each from a source address
// of its own choosing on 127/8.
struct Attackers {
  std::vector<int> fds;
  ~Attackers() {
    for (int fd : fds) ::close(fd);
  }
  // Connects from `source`; the descriptor, or -1.
  int open_from(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    fds.push_back(fd);
    return fd;
  }
};

// Half-open sockets from many addresses, half-sent upgrades and an oversized
// text before pairing, against the program with a small descriptor limit:
// the viewer whose token is in the ledger still gets in.
TEST(LanInTheProgram, AttacksBeforePairingLeaveRoomForTheRealViewer) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << "ip netns add failed";
  capture::test::Xvfb screen(kW, kH);

  test::TempDir home;
  const auto phone = lab_home(home.path(), /*discovery=*/false);

  auto env = test::base_env(home.path());
  env["DISPLAY"] = screen.name();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/talvenor-test-bus";
  // A common desktop limit, lowered further so that the attack below is
  // more than every descriptor the program has.
  test::Child program("/usr/bin/prlimit", {"--nofile=512:512", "/usr/sbin/ip", "netns", "exec", ns.name(), TALVENOR_BIN},
                      env);
  ASSERT_TRUE(program.wait_for_stderr(fmt::format("WebSocket server listening on 0.0.0.0:{}", kWsPort), 30s));

  Attackers attackers;
  std::size_t opened = 0;
  ASSERT_TRUE(ns.run([&] {
    // 600 idle sockets from 150 addresses, then 20 upgrades cut short.
    for (int i = 0; i < 600; ++i) {
      if (attackers.open_from(fmt::format("127.1.{}.{}", i / 4 / 250, 1 + (i / 4) % 250), kWsPort) >= 0) ++opened;
    }
    for (int i = 0; i < 20; ++i) {
      int fd = attackers.open_from(fmt::format("127.2.0.{}", 1 + i), kWsPort);
      if (fd < 0) continue;
      const std::string half = "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n";
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
  }));
  EXPECT_EQ(opened, 600u);
  EXPECT_TRUE(program.wait_for_stderr("too many unpaired connections", 10s));

  // An oversized text before pairing ends that connection only.
  lan::testing::ViewerClient big;
  bool big_connected = false;
  ASSERT_TRUE(ns.run([&] { big_connected = big.connect("127.0.0.1", kWsPort); }));
  if (big_connected) {
    // The program may end this connection (one unpaired too many, or the text
    // too long) while the text is still going out: either way it ends.
    try {
      big.send(std::string(200 * 1024, ' '));
    } catch (const boost::system::system_error&) {
    }
    EXPECT_FALSE(big.next(5s));
  }

  // The program sheds the attackers, and ends the oversized connection, in its
  // own time: on a loaded machine a first try can still be refused, and a
  // viewer tries again, as the real one does.
  std::optional<lan::testing::ViewerClient> client;
  bool connected = false;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!connected && std::chrono::steady_clock::now() < give_up) {
    client.emplace();
    ASSERT_TRUE(ns.run([&] { connected = client->connect("127.0.0.1", kWsPort, 10s); }));
    if (!connected) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(connected);
  auto& viewer = *client;
  viewer.send(Json{{"type", "reconnect"}, {"deviceName", "Phone"}, {"token", *phone.token}});
  auto accepted = viewer.next_of("pairResponse", 30s);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE((*accepted)["success"].get<bool>()) << accepted->dump();

  program.signal(SIGTERM);
  const auto ended = program.wait(20s);
  EXPECT_EQ(ended.exit_code, 0);
}

// The system's sleep, announced by a logind stand-in on the program's system
// bus: the viewer hears "sleeping", its share stops with "host_sleep", the
// program lets the system sleep within its bound and announces the wake.
TEST(LanInTheProgram, ASystemSleepReachesTheViewerAndEndsItsShare) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << "ip netns add failed";
  capture::test::Xvfb screen(kW, kH);
  test::PrivateBus bus;
  test::FakeLogind logind(bus.address());

  test::TempDir home;
  const auto phone = lab_home(home.path(), /*discovery=*/false);

  auto env = test::base_env(home.path());
  env["DISPLAY"] = screen.name();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  test::Child program("/usr/sbin/ip", {"netns", "exec", ns.name(), TALVENOR_BIN}, env);
  ASSERT_TRUE(program.wait_for_stderr(fmt::format("WebSocket server listening on 0.0.0.0:{}", kWsPort), 30s));
  ASSERT_TRUE(program.wait_for_stderr("[Power] uyku bildirimi dinleyicisi aktif", 10s));
  ASSERT_TRUE(logind.wait_held(1, 10s));

  lan::testing::ViewerClient viewer;
  bool connected = false;
  ASSERT_TRUE(ns.run([&] { connected = viewer.connect("127.0.0.1", kWsPort); }));
  ASSERT_TRUE(connected);
  // A viewer that understands host-state messages.
  viewer.send(Json{{"type", "reconnect"},
                   {"deviceName", "Phone"},
                   {"token", *phone.token},
                   {"capabilities", {{"hostState", true}}}});
  auto accepted = viewer.next_of("pairResponse", 10s);
  ASSERT_TRUE(accepted && (*accepted)["success"].get<bool>());
  // The status carries the program's one display.
  std::optional<Json> status;
  for (const Json& m : viewer.skipped) {
    if (m.value("type", "") == "status") status = m;
  }
  if (!status) status = viewer.next_of("status", 10s);
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["monitors"].size(), 1u) << status->dump();
  EXPECT_EQ((*status)["monitors"][0]["builtin"], false);

  viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH}, {"scaleFactor", 1.0},
                   {"quality", 60}, {"fps", 10}});
  auto started = viewer.next_of("screenShareStarted", 15s);
  ASSERT_TRUE(started);
  EXPECT_EQ((*status)["monitors"][0]["id"], std::to_string((*started)["displays"][0]["id"].get<std::uint32_t>()));

  auto next_state = [&](const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      program.wait_for_stderr("\x01", 10ms);  // keeps the program's stderr pipe drained
      auto m = viewer.next_of("hostState", 1s);
      if (m && (*m)["state"] == state) return true;
    }
    return false;
  };
  logind.prepare_for_sleep(true);
  EXPECT_TRUE(next_state("sleeping"));
  bool stopped = false;
  for (const Json& m : viewer.skipped) {
    stopped = stopped || (m.value("type", "") == "screenShareStopped" && m.value("reason", "") == "host_sleep");
  }
  if (!stopped) {
    auto m = viewer.next_of("screenShareStopped", 5s);
    stopped = m && (*m)["reason"] == "host_sleep";
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(logind.wait_held(0, 10s));
  ASSERT_TRUE(program.wait_for_stderr("[Power] uyku izni verildi", 10s));

  logind.prepare_for_sleep(false);
  EXPECT_TRUE(next_state("awake"));
  EXPECT_TRUE(logind.wait_held(1, 10s));

  program.signal(SIGTERM);
  const auto ended = program.wait(20s);
  EXPECT_EQ(ended.exit_code, 0);
}

}  // namespace
}  // namespace talvenor::core::startup
