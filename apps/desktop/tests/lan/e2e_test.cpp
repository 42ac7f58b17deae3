// The first road a user walks, on one machine: a viewer pairs over the LAN
// protocol, watches the Xvfb screen through the real engine and capture
// thread, and moves the real pointer through the input thread.
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "../host_session/fixture.h"
#include "client.h"
#include "core/startup/lan_host.h"
#include "screen_engine/engine.h"
#include "screen_engine/mobile_touch.h"
#include "settings/settings.h"
#include "talvenor/rt/task.h"
#include "xvfb.h"

// Last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "screen_check.h"

namespace talvenor::lan {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using lan::testing::decode_jpeg;
using lan::testing::pointer;

double mean_abs_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The program's host (engine with its capture thread, input thread, LAN
// server) on a private X server of the given size, and one paired viewer.
struct Rig {
  Rig(unsigned width, unsigned height) : server(width, height), painter(server.name()) {}

  // Everything but the painting: call once the screen shows what it should.
  void start() {
    std::filesystem::create_directories(log_dir);
    desktop::core::startup::HostOptions options;
    options.display_name = server.name();
    options.state = fixture.state;
    options.server.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.server.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.codecs = screen_engine::HostList{{true, false, codec::CodecFamily::Jpeg}};
    options.capture_log_dir = log_dir;
    options.adjust_engine = [this](screen_engine::EngineEnv& env) {
      env.settings = [s = settings] { return std::shared_ptr<const settings::AppSettings>(s); };
      env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
      env.touch = &touch;
    };
    auto state = fixture.state;
    state->mark_first_registration_done();
    host = desktop::core::startup::HostRuntime::start(runtime, std::move(options));
    ASSERT_TRUE(host->engine());

    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
      connected = viewer.connect("127.0.0.1", state->ws_port(), 200ms);
      if (!connected) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(connected);
    viewer.send(Json{{"type", "pair"}, {"deviceName", "Phone"}, {"pin", state->pin()}, {"deviceId", "viewer-e2e"}});
    ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
    ASSERT_TRUE(viewer.next_of("hello"));
  }

  std::optional<Json> share(unsigned width, unsigned height, int quality, int fps) {
    viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", width}, {"touchpadHeight", height},
                     {"scaleFactor", 1.0}, {"quality", quality}, {"fps", fps}});
    return viewer.next_of("screenShareStarted", 10s);
  }

  // The next binary frame within the wait, texts skipped.
  std::optional<std::string> next_frame(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = viewer.next(left);
      if (!m) return std::nullopt;
      if (m->binary) return std::move(m->data);
    }
    return std::nullopt;
  }

  // The host ends its tasks and capture threads first: the X server must
  // outlive every client of it.
  ~Rig() {
    host.reset();
    runtime.stop();
    runtime.join();
  }

  capture::test::Xvfb server;
  capture::test::Painter painter;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  screen_engine::mobile_touch::Registry touch;
  std::filesystem::path log_dir = std::filesystem::path(::testing::TempDir()) / "lan-e2e";
  host_session::testing::StateFixture fixture{host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}};
  // Declared after the fixture so its threads end before the ledger goes.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<desktop::core::startup::HostRuntime> host;
  testing::ViewerClient viewer;
};

TEST(LanEndToEnd, ViewerPairsWatchesTheScreenAndMovesThePointer) {
  constexpr unsigned kW = 320, kH = 240;
  Rig rig(kW, kH);
  rig.painter.fill(0, 0, kW, kH, 0x204080);
  rig.painter.fill(40, 30, 120, 90, 0xe0e0e0);
  rig.painter.fill(200, 150, 80, 60, 0xd03020);
  rig.painter.move_pointer(kW - 1, kH - 1);
  const auto expected = talvenor::capture::test::grab_root_rgb(rig.server.name(), kW, kH);
  rig.start();
  ASSERT_FALSE(HasFatalFailure());

  auto started = rig.share(kW, kH, 90, 15);
  ASSERT_TRUE(started) << (rig.viewer.skipped.empty() ? "" : rig.viewer.skipped.back().dump());
  EXPECT_EQ((*started)["displays"][0]["width"], kW);

  auto& viewer = rig.viewer;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (viewer.frames.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto m = viewer.next(2s);
    if (m && m->binary) viewer.frames.push_back(m->data);
  }
  ASSERT_GE(viewer.frames.size(), 1u);
  int w = 0, h = 0;
  auto picture = decode_jpeg(viewer.frames.back(), w, h);
  ASSERT_EQ(w, int(kW));
  ASSERT_EQ(h, int(kH));
  ASSERT_EQ(picture.size(), expected.size());
  EXPECT_LT(mean_abs_diff(picture, expected), 6.0);

  const auto display_id = (*started)["displays"][0]["id"].get<std::uint32_t>();
  viewer.send(Json{{"type", "mouseMoveTo"}, {"x", 0.25}, {"y", 0.5}, {"displayId", display_id}});
  std::pair<int, int> at{-1, -1};
  for (int i = 0; i < 200; ++i) {
    at = pointer(rig.server.name());
    if (at != std::pair<int, int>{int(kW) - 1, int(kH) - 1}) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NEAR(at.first, kW / 4, 2);
  EXPECT_NEAR(at.second, kH / 2, 2);

  rig.fixture.state->kill_device("viewer-e2e");
  EXPECT_TRUE(viewer.next_of("deviceKicked", 5s));
  EXPECT_FALSE(viewer.next(3s));
  EXPECT_TRUE(viewer.closed());
}

// A full-HD screen arrives whole, and a later change still reaches a viewer
// whose waits ran out in between.
TEST(LanEndToEnd, FullHdScreenAndALaterChangeReachTheViewer) {
  constexpr unsigned kW = 1920, kH = 1080;
  Rig rig(kW, kH);
  rig.painter.fill(0, 0, kW, kH, 0x204080);
  rig.painter.fill(100, 80, 600, 400, 0xe0e0e0);
  rig.painter.fill(1300, 700, 500, 300, 0x30a050);
  rig.painter.move_pointer(kW - 1, kH - 1);
  const auto expected = talvenor::capture::test::grab_root_rgb(rig.server.name(), kW, kH);
  rig.start();
  ASSERT_FALSE(HasFatalFailure());
  auto started = rig.share(kW, kH, 80, 30);
  ASSERT_TRUE(started) << (rig.viewer.skipped.empty() ? "" : rig.viewer.skipped.back().dump());
  EXPECT_EQ((*started)["displays"][0]["width"], kW);
  EXPECT_EQ((*started)["displays"][0]["height"], kH);

  auto first = rig.next_frame(10s);
  ASSERT_TRUE(first);
  int w = 0, h = 0;
  auto picture = decode_jpeg(*first, w, h);
  ASSERT_EQ(w, int(kW));
  ASSERT_EQ(h, int(kH));
  ASSERT_EQ(picture.size(), expected.size());
  EXPECT_LT(mean_abs_diff(picture, expected), 6.0);

  // A still screen keeps streaming (repeats of the last picture); waits
  // that run out before a frame is whole must neither end nor corrupt it.
  for (int i = 0; i < 20; ++i) (void)rig.viewer.next(1ms);
  ASSERT_FALSE(rig.viewer.closed());

  constexpr std::uint32_t kChange = 0xd03020;
  rig.painter.fill(560, 240, 800, 600, kChange);
  const auto seen_by = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < seen_by) {
    auto frame = rig.next_frame(2s);
    ASSERT_FALSE(rig.viewer.closed());
    if (!frame) continue;
    auto rgb = decode_jpeg(*frame, w, h);
    ASSERT_EQ(w, int(kW));
    ASSERT_EQ(rgb.size(), expected.size());
    const std::size_t at = (std::size_t(540) * kW + 960) * 3;
    seen = std::abs(int(rgb[at]) - int(kChange >> 16)) < 24 && std::abs(int(rgb[at + 1]) - int((kChange >> 8) & 0xff)) < 24 &&
           std::abs(int(rgb[at + 2]) - int(kChange & 0xff)) < 24;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace talvenor::lan
