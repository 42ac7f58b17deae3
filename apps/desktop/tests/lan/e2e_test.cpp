// The first road a user walks, on one machine: a viewer pairs over the LAN
// protocol, watches the Xvfb screen through the real engine and capture
// thread, and moves the real pointer through the input thread.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "../host_session/fixture.h"
#include "../host_state/fake_queries.h"
#include "client.h"
#include "core/startup/lan_host.h"
#include "host_state/host_state.h"
#include "screen_engine/engine.h"
#include "screen_engine/mobile_touch.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/clock.h"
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

bool eventually_true(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The program's host (engine with its capture thread, input thread, LAN
// server) on a private X server of the given size, and one paired viewer.
struct Rig {
  // `clock`: the server state's (pings, status, the peer session's limits).
  Rig(unsigned width, unsigned height, rt::Clock* clock = nullptr)
      : server(width, height),
        painter(server.name()),
        fixture{host_session::testing::StateFixture::Options{
            .clock = clock, .ws_port = free_port(), .udp_port = free_port()}} {}

  // Everything but the painting: call once the screen shows what it should.
  void start() {
    std::filesystem::create_directories(log_dir);
    core::startup::HostOptions options;
    options.display_name = server.name();
    options.wayland = false;  // the X road wherever the suite runs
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
    host = core::startup::HostRuntime::start(runtime, std::move(options));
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

  // Connects and pairs one more viewer with the PIN in force.
  void pair(testing::ViewerClient& other, const std::string& id) {
    ASSERT_TRUE(other.connect("127.0.0.1", fixture.state->ws_port(), 2s));
    other.send(Json{{"type", "pair"}, {"deviceName", id}, {"pin", fixture.state->pin()}, {"deviceId", id}});
    ASSERT_TRUE(other.next_of("pairResponse").value()["success"].get<bool>());
    ASSERT_TRUE(other.next_of("hello"));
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
  host_session::testing::StateFixture fixture;
  // Declared after the fixture so its threads end before the ledger goes.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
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
  EXPECT_TRUE(viewer.next_of("deviceKicked", 30s));
  EXPECT_FALSE(viewer.next(3s));
  EXPECT_TRUE(viewer.closed());
  // The kicked viewer's engine client goes with its connection.
  for (int i = 0; i < 500 && rig.host->engine()->has_client("viewer-e2e"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(rig.host->engine()->has_client("viewer-e2e"));
}

// A viewer that never takes the WebRTC upgrade (a phone, an older viewer)
// keeps watching over its WebSocket: the end of the unanswered upgrade, 30 s
// in, leaves its share, its slot and its stop request alone.
TEST(LanEndToEnd, AViewerThatIgnoresTheUpgradeKeepsWatching) {
  constexpr unsigned kW = 320, kH = 240;
  log::testing::CaptureLogs logs("info");
  rt::ManualClock clock;
  Rig rig(kW, kH, &clock);
  rig.painter.fill(0, 0, kW, kH, 0x204080);
  rig.start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(rig.viewer.next_of("offer", 10s)) << "the host offers the upgrade";
  ASSERT_TRUE(rig.share(kW, kH, 70, 10));
  ASSERT_TRUE(rig.next_frame(10s));

  for (int second = 5; second <= 60; second += 5) {
    clock.advance(5s);
    // Something new to send, whatever the group repeats on its own.
    rig.painter.fill(0, 0, kW, kH, second % 10 == 0 ? 0x204080 : 0x802040);
    ASSERT_TRUE(rig.next_frame(10s)) << "no frame " << second << " s into the share";
  }
  EXPECT_TRUE(logs.contains("kontrol kanali 30 sn icinde acilmadi")) << "the upgrade's limit passed";
  EXPECT_TRUE(rig.host->engine()->has_client("viewer-e2e"));
  EXPECT_EQ(rig.fixture.state->clients().size(), 1u) << "the viewer keeps its slot";

  rig.viewer.send(Json{{"type", "stopScreenShare"}});
  EXPECT_TRUE(rig.viewer.next_of("screenShareStopped", 10s));
  EXPECT_TRUE(eventually_true([&] { return !rig.host->engine()->has_client("viewer-e2e"); }));
}

// A viewer's "wake" tells the host-state coordinator, so a sleeping host is
// announced awake.
TEST(LanEndToEnd, AViewersWakeWakesTheHostState) {
  power::testing::ScopedFakeQueries queries;
  Rig rig(320, 240);
  rig.start();
  ASSERT_FALSE(HasFatalFailure());
  namespace hs = host_state;
  ASSERT_EQ(hs::core()->on_will_sleep().state, hs::PowerState::sleeping);
  rig.viewer.send(Json{{"type", "power"}, {"action", "wake"}});
  EXPECT_TRUE(eventually_true([] { return hs::core()->current().state == hs::PowerState::awake; }));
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

// The next binary frame of `v` within the wait, texts skipped.
bool next_frame_of(testing::ViewerClient& v, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = v.next(left);
    if (!m) return false;
    if (m->binary) return true;
  }
  return false;
}

// Viewers that join a share at lower rates than the first: each gets its
// first frame at once, on a still screen, and then its own rate while the
// screen keeps changing: never more frames than its rate allows, and a
// viewer at twice the slowest rate or more is not held to the slowest one's
// frames. How close each comes to its rate depends on the machine's load
// (lan_bench measures it), so it is not asked here.
TEST(LanEndToEnd, ViewersJoiningAtLowerRatesGetAFirstFrameAndTheirOwnRate) {
  constexpr unsigned kW = 320, kH = 240;
  for (const auto& rates : {std::vector<int>{60, 15}, std::vector<int>{60, 30, 15, 10}}) {
    SCOPED_TRACE(::testing::Message() << rates.size() << " viewers");
    Rig rig(kW, kH);
    rig.painter.fill(0, 0, kW, kH, 0x204080);
    rig.painter.fill(40, 30, 120, 90, 0xe0e0e0);
    rig.painter.move_pointer(kW - 1, kH - 1);
    rig.start();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::unique_ptr<testing::ViewerClient>> others;
    std::vector<testing::ViewerClient*> viewers{&rig.viewer};
    for (std::size_t i = 1; i < rates.size(); ++i) {
      others.push_back(std::make_unique<testing::ViewerClient>());
      rig.pair(*others.back(), "viewer-" + std::to_string(i));
      ASSERT_FALSE(HasFatalFailure());
      viewers.push_back(others.back().get());
    }
    for (std::size_t i = 0; i < rates.size(); ++i) {
      auto& v = *viewers[i];
      v.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH}, {"scaleFactor", 1.0},
                  {"quality", 70}, {"fps", rates[i]}});
      ASSERT_TRUE(v.next_of("screenShareStarted", 10s)) << "viewer " << i;
      EXPECT_TRUE(next_frame_of(v, 1s)) << "no first frame within a second for the viewer at " << rates[i] << " fps";
    }

    // Each viewer reads on its own thread from now on, so none falls behind,
    // while a client keeps repainting; what came before `from` is not counted.
    std::atomic<bool> stop{false};
    std::thread animator([&, name = rig.server.name()] {
      capture::test::Painter painter(name);
      std::uint32_t colour = 0x101010;
      while (!stop.load()) {
        colour = (colour + 0x050301) & 0xffffff;
        painter.fill(100, 60, 120, 120, colour);
        std::this_thread::sleep_for(2ms);
      }
    });
    constexpr auto kSpan = 3s;
    const auto from = std::chrono::steady_clock::now() + 700ms;
    const auto end = from + kSpan;
    std::vector<std::size_t> counts(rates.size(), 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      readers.emplace_back([&, i] {
        while (std::chrono::steady_clock::now() < end) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
          auto m = viewers[i]->next(std::max(left, 1ms));
          if (m && m->binary && std::chrono::steady_clock::now() >= from) ++counts[i];
        }
      });
    }
    for (auto& t : readers) t.join();
    stop.store(true);
    animator.join();
    const double seconds = std::chrono::duration<double>(kSpan).count();
    const auto most = [&](int rate) { return rate * seconds * 1.1 + 2; };
    const int slowest = *std::min_element(rates.begin(), rates.end());
    for (std::size_t i = 0; i < rates.size(); ++i) {
      EXPECT_LE(double(counts[i]), most(rates[i])) << "viewer at " << rates[i] << " fps";
      if (rates[i] >= 2 * slowest) {
        EXPECT_GT(double(counts[i]), most(slowest)) << "viewer at " << rates[i] << " fps held to " << slowest;
      }
    }
  }
}

}  // namespace
}  // namespace talvenor::lan
