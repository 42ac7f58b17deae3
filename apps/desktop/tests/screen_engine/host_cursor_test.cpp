// The host cursor: its messages, the overlay, and both watchers, the shape
// one reading a real X server's cursor through XFixes under Xvfb.
#include "screen_engine/cursor_overlay.h"
#include "screen_engine/engine.h"
#include "screen_engine/host_cursor.h"
#include "screen_engine/state.h"

#include "../capture/xvfb.h"
#include "capture/memory_display.h"
#include "capture/x11_display.h"
#include "fake_sink.h"
#include "settings/settings.h"
#include "talvenor/rt/clock.h"

#include <future>
#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

// Last: Xlib's macros (None, CursorShape, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#undef CursorShape

namespace talvenor::screen_engine::host_cursor {
namespace {

using namespace std::chrono_literals;
using testing::FakeSink;
using testing::SinkLog;

CursorShape solid(std::uint32_t w, std::uint32_t h, std::uint8_t alpha, std::uint32_t hot = 0,
                  std::uint32_t scale = 100) {
  CursorShape s;
  s.width = w;
  s.height = h;
  s.hot_x = s.hot_y = hot;
  s.scale = scale;
  for (std::uint32_t i = 0; i < w * h; ++i) s.rgba.insert(s.rgba.end(), {200, 100, 50, alpha});
  return s;
}

TEST(CursorOverlay, PaintsScaledWithTheHotSpotAndSkipsTransparentPixels) {
  constexpr int W = 80, H = 60;
  std::vector<std::uint8_t> frame(W * H * 4, 10);
  auto shape = solid(64, 64, 255, 16, 200);
  cursor_overlay::composite_bgra_scaled(frame, W, H, W * 4, shape, 20, 20, 200);
  auto px = [&](int x, int y) { return frame.data() + (y * W + x) * 4; };
  // 32x32 painted pixels from (20 - 8, 20 - 8).
  EXPECT_EQ(px(12, 12)[0], 50);
  EXPECT_EQ(px(12, 12)[2], 200);
  EXPECT_EQ(px(12, 12)[3], 255);
  EXPECT_EQ(px(43, 43)[1], 100);
  EXPECT_EQ(px(44, 44)[0], 10);
  EXPECT_EQ(px(11, 12)[0], 10);

  std::vector<std::uint8_t> clear(W * H * 4, 10);
  cursor_overlay::composite_bgra_scaled(clear, W, H, W * 4, solid(8, 8, 0), 5, 5, 100);
  EXPECT_EQ(clear, std::vector<std::uint8_t>(W * H * 4, 10));
  // Half alpha blends; a short buffer and an off-frame position are not written past.
  std::vector<std::uint8_t> half(W * 4, 0);
  cursor_overlay::composite_bgra_scaled(half, W, H, W * 4, solid(4, 4, 128), 78, -2, 100);
  EXPECT_EQ(half[78 * 4 + 0], (50 * 128 + 127) / 255);
  EXPECT_EQ(half[79 * 4 + 3], 255);
}

TEST(HostCursorMessages, PositionAndShape) {
  EXPECT_EQ(position_message(7, "host", 1511, 981, 1512, 982),
            R"({"displayId":7,"owner":"host","type":"cursorPosition","x":0.9993,"y":0.999})");
  EXPECT_EQ(position_message(1, "v1", -5, 50, 0, 100),
            R"({"displayId":1,"owner":"v1","type":"cursorPosition","x":0.0,"y":0.5})");

  const auto text = solid(2, 1, 255, 1, 200).to_message();
  ASSERT_TRUE(text);
  const auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["type"], "cursorShape");
  EXPECT_EQ(j["scale"], 2.0);
  EXPECT_EQ(j["hotX"], 1);
  EXPECT_EQ(j["png"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);  // the PNG signature in Base64
  auto short_bytes = solid(2, 2, 255);
  short_bytes.rgba.pop_back();
  EXPECT_FALSE(short_bytes.to_message());
  std::vector<unsigned long> big(513 * 4, 0xFF000000ul);
  EXPECT_FALSE(shape_from_argb(big.data(), 513, 4, 0, 0));
  // Premultiplied words come back straight.
  const unsigned long word = 0x80402000ul;
  const auto one = shape_from_argb(&word, 1, 1, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->rgba, (std::vector<std::uint8_t>{128, 64, 0, 128}));
}

struct Watchers : ::testing::Test {
  State state;  // the mover and the shape the watchers read and publish
  rt::ManualClock clock;
  std::shared_ptr<settings::AppSettings> prefs = std::make_shared<settings::AppSettings>();
  std::shared_ptr<talvenor::capture::MemoryDisplays> displays = std::make_shared<talvenor::capture::MemoryDisplays>(
      std::vector<talvenor::capture::DisplayEntry>{{1, {0, 0, 1000, 500}}, {2, {1000, 0, 1000, 500}}}, 1);
  std::shared_ptr<SinkLog> sub = std::make_shared<SinkLog>(), plain = std::make_shared<SinkLog>();
  std::shared_ptr<ScreenEngine> engine;

  void SetUp() override {
    EngineEnv env;
    env.clock = &clock;
    env.settings = [this] { return std::shared_ptr<const settings::AppSettings>(prefs); };
    env.displays = displays;
    env.capture_body = [](std::shared_ptr<ScreenEngine>) {};
    engine = ScreenEngine::with_host({{true, false, CodecFamily::Jpeg}}, std::move(env));
  }
  void add(const std::string& id, bool subscribed, std::shared_ptr<SinkLog> log) {
    ScreenConfig c;
    c.caps.cursor_position = subscribed;
    ASSERT_TRUE(engine->start_or_update(id, c, std::make_unique<FakeSink>(id, CodecFamily::Jpeg, log), std::nullopt));
    log->take_messages();
  }
};

TEST_F(Watchers, PositionGoesToSubscribersOnWholePointMovesAndNamesTheMover) {
  PositionWatcher watcher(engine, displays);
  EXPECT_FALSE(watcher.step());
  add("s", true, sub);
  add("p", false, plain);
  sub->take_messages();  // the codec list sent when p joined
  displays->move_pointer(100.2, 50);
  std::optional<std::string> sent;
  ASSERT_TRUE(watcher.step(&sent));
  EXPECT_EQ(sent, R"({"displayId":1,"owner":"host","type":"cursorPosition","x":0.1002,"y":0.1})");
  sent.reset();
  displays->move_pointer(100.4, 50.3);  // same whole point
  watcher.step(&sent);
  EXPECT_FALSE(sent);
  note_mover("s", clock.now());
  clock.advance(300ms);
  displays->move_pointer(1500, 50);  // another display
  watcher.step(&sent);
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find(R"("displayId":2,"owner":"s")"), std::string::npos);
  clock.advance(1ms);
  displays->move_pointer(1600, 50);
  watcher.step(&sent);
  EXPECT_NE(sent->find(R"("owner":"host")"), std::string::npos);
  EXPECT_EQ(sub->take_messages().size(), 3u);
  EXPECT_TRUE(plain->take_messages().empty());
}

// What the watcher threads wait on while there is nobody to tell: a join
// wakes them (for the position, only a join that wants it), and so does a stop.
TEST_F(Watchers, WaitingForAClientEndsOnAJoinOrAStop) {
  {
    std::stop_source stop;
    auto nobody = std::async(std::launch::async, [&] { return engine->wait_for_client(stop.get_token(), false); });
    stop.request_stop();
    ASSERT_EQ(nobody.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(nobody.get());
  }
  std::stop_source stop;
  auto any = std::async(std::launch::async, [&] { return engine->wait_for_client(stop.get_token(), false); });
  auto subscriber = std::async(std::launch::async, [&] { return engine->wait_for_client(stop.get_token(), true); });
  add("p", false, plain);
  ASSERT_EQ(any.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(any.get());
  add("s", true, sub);
  ASSERT_EQ(subscriber.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(subscriber.get());
  // With a client in, neither waits at all.
  EXPECT_TRUE(engine->wait_for_client(stop.get_token(), true));
  EXPECT_TRUE(engine->wait_for_client(stop.get_token(), false));
}

TEST_F(Watchers, ShapeFromXFixesIsSentOncePerChange) {
  talvenor::capture::test::Xvfb server(640, 480);
  auto reader = x11_shape_reader(server.name());
  ASSERT_TRUE(reader);
  ShapeWatcher watcher(engine, *reader);
  EXPECT_FALSE(watcher.step());  // nobody to tell

  add("s", false, sub);
  add("p", false, plain);
  std::optional<std::string> sent;
  ASSERT_TRUE(watcher.step(&sent));
  ASSERT_TRUE(sent);
  EXPECT_EQ(engine->cursor_shape_message(), sent);
  ASSERT_TRUE(latest_shape());
  const CursorShape first = *latest_shape();
  EXPECT_EQ(plain->take_messages(), std::vector<std::string>{*sent});
  sent.reset();
  watcher.step(&sent);
  EXPECT_FALSE(sent);

  // A client defines another cursor on the root window.
  Display* dpy = XOpenDisplay(server.name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Cursor hand = XCreateFontCursor(dpy, XC_hand2);
  XDefineCursor(dpy, DefaultRootWindow(dpy), hand);
  XSync(dpy, False);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    watcher.step(&sent);
    if (!sent) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*latest_shape() == first);
  const auto j = nlohmann::json::parse(*sent);
  EXPECT_EQ(j["width"], latest_shape()->width);
  EXPECT_EQ(j["scale"], 1.0);
  XFreeCursor(dpy, hand);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace talvenor::screen_engine::host_cursor
