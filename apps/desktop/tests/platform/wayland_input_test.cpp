// Remote input on a Wayland desktop: the platform operations a viewer's
// messages end in, sent through the portal's remote-desktop session, arrive in
// native windows on two monitors.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "capture/portal_session.h"
#include "platform/linux_platform.h"
#include "platform/platform.h"
#include "platform/wayland_platform.h"
#include "wayland_desktop.h"

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;
using capture::portal::RemoteDesktopSession;
using test::WaylandDesktop;
using test::WaylandWindow;
using test::WindowEvent;

// Sends pointer, scroll and key operations through Platform and WaylandPlatform into a portal
// session, and reads what arrived from native windows, one on each of two monitors. Desktop,
// windows, session and keymap reader are shared by the suite, while each test builds its own
// backend on top of them. The windows' event lists carry over between tests, so checks look for
// distinctive events or start from a remembered position. The dialog is answered on a second
// thread because ensure_started waits for it here; a refusal to start counts as a failure unless
// the answer was to cancel.
std::shared_ptr<RemoteDesktopSession> start_session(WaylandDesktop& desktop, WaylandDesktop::Answer answer) {
  auto session = RemoteDesktopSession::create({.bus_address = desktop.bus_address(), .token_file = {}});
  auto answered = std::async(std::launch::async, [&] { return desktop.answer_dialog(answer); });
  const auto started = session->ensure_started(60s);
  EXPECT_EQ(answered.get(), "");
  if (answer != WaylandDesktop::Answer::cancel) {
    EXPECT_TRUE(started) << (started ? std::string() : started.error()) << desktop.logs();
  }
  return session;
}

// Compares the complete field list and searches from the first event, so an equal event from an
// earlier step would match too.
bool has(const std::vector<WindowEvent>& evs, const std::string& kind, const std::vector<std::string>& fields) {
  for (const auto& e : evs) {
    if (e.kind == kind && e.fields == fields) return true;
  }
  return false;
}

class WaylandInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The monitors stand side by side: the first covers x from 0 to 1279, the second starts at
    // 1280 and is smaller in both directions.
    desktop_ = new WaylandDesktop({{1280, 720}, {800, 600}});
    left_ = new WaylandWindow(*desktop_, 0xff0000, 0x00ff00, 0);
    right_ = new WaylandWindow(*desktop_, 0x0000ff, 0xffff00, 1);
    session_ = new std::shared_ptr<RemoteDesktopSession>(start_session(*desktop_, WaylandDesktop::Answer::share));
    // The compositor's keymap, as Xwayland mirrors it (as the program reads it
    // in its session).
    ::setenv("XAUTHORITY", desktop_->xauthority().c_str(), 1);
    // XAUTHORITY has to be in place before this, as the X client library reads it when it
    // connects.
    auto layout = LinuxPlatform::open(desktop_->x_display());
    // Ownership passes to the raw static pointer, deleted when the suite ends. If opening failed
    // it stays null, and SetUp then fails each test with a message.
    if (layout) layout_ = layout->release();
  }
  static void TearDownTestSuite() {
    // Everything that is connected to the desktop goes before the desktop itself. Deleting a null
    // layout_ does nothing.
    delete layout_;
    delete session_;
    delete right_;
    delete left_;
    delete desktop_;
  }
  void SetUp() override {
    ASSERT_TRUE(*session_ && (*session_)->started());
    ASSERT_NE(layout_, nullptr) << "no XKB keymap on Xwayland " << desktop_->x_display();
    // The backend is given functions: one that yields the current session and one that finds the
    // key for a character in the compositor's layout.
    backend_ = std::make_unique<WaylandPlatform>(
        [] { return *session_; }, nullptr, [](char32_t ch) { return layout_->layout_key(ch); });
    platform_ = std::make_unique<Platform>(*backend_);
  }

  // Finds a display by the left edge of its stream, 0 or 1280 here. A result of 0 means no stream
  // starts there, which the first test checks for.
  std::uint32_t display_at(std::int32_t x) {
    for (const auto& s : (*session_)->streams()) {
      if (s.x == x) return capture::portal::display_id_of(s.stable_id);
    }
    return 0;
  }

  static WaylandDesktop* desktop_;
  static WaylandWindow* left_;
  static WaylandWindow* right_;
  static std::shared_ptr<RemoteDesktopSession>* session_;
  static LinuxPlatform* layout_;
  std::unique_ptr<WaylandPlatform> backend_;
  std::unique_ptr<Platform> platform_;
};
WaylandDesktop* WaylandInput::desktop_ = nullptr;
WaylandWindow* WaylandInput::left_ = nullptr;
WaylandWindow* WaylandInput::right_ = nullptr;
std::shared_ptr<RemoteDesktopSession>* WaylandInput::session_ = nullptr;
LinuxPlatform* WaylandInput::layout_ = nullptr;

TEST_F(WaylandInput, TheDisplaysAreTheStreamsAndAClickLandsOnTheMonitorUnderThePoint) {
  const auto displays = backend_->active_displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 2u);
  const std::uint32_t first = display_at(0), second = display_at(1280);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(backend_->display_bounds(second), (Rect{1280, 0, 800, 600}));
  EXPECT_EQ(backend_->display_bounds(12345), std::nullopt);

  struct Case {
    std::uint32_t display;
    double fx, fy;
    const char* button;
    WaylandWindow* window;
    std::vector<std::string> expect;  // press x y button, window coordinates
  };
  // Fractions are of the monitor's own size: 0.25 of 1280 is 320, 0.5 of 720 is 360, and on the
  // second monitor 0.5 of 800 is 400. A fraction of 1.0 would give 800, 600, just outside, and is
  // held at 799, 599.
  const Case cases[] = {
      {first, 0.25, 0.5, "left", left_, {"320", "360", "1"}},
      {second, 0.5, 0.25, "left", right_, {"400", "150", "1"}},
      {second, 1.0, 1.0, "right", right_, {"799", "599", "3"}},  // the last pixel, not past it
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform_->move_cursor_to(c.display, c.fx, c.fy));
    ASSERT_TRUE(platform_->mouse_click(c.button, 1, false, false, false, false));
    EXPECT_TRUE(c.window->wait_for([&](const auto& evs) { return has(evs, "release", c.expect); }))
        << c.button << " on " << c.display << "\n" << c.window->describe();
  }
  // Where the pointer was put, for the relative moves that follow: a move
  // across the monitors' edge lands on the other monitor's stream.
  EXPECT_EQ(backend_->pointer_position(), (std::pair{1280.0 + 799, 599.0}));
  ASSERT_TRUE(platform_->move_cursor_to(first, 0.99, 0.5));
  // The move starts from the position the backend remembers: x is 0.99 * 1280 = 1267.2, and 40
  // more is 1307.2, past the edge at 1280. That leaves 27 in the right window, and y is 360 - 60 =
  // 300.
  ASSERT_TRUE(platform_->mouse_move(40, -60));
  ASSERT_TRUE(platform_->mouse_click("left", 1, false, false, false, false));
  const int from_x = static_cast<int>(1280 * 0.99) + 40 - 1280;
  EXPECT_TRUE(right_->wait_for([&](const auto& evs) {
    return has(evs, "release", {std::to_string(from_x), "300", "1"});
  })) << right_->describe();
}

TEST_F(WaylandInput, TypedTextAndKeysArriveInTheFocusedWindow) {
  ASSERT_TRUE(platform_->move_cursor_to(display_at(0), 0.5, 0.5));
  ASSERT_TRUE(platform_->mouse_click("left", 1, false, false, false, false));  // focus
  // The window may already hold text from an earlier test, so the comparison is with this text
  // plus what is typed now.
  const std::string before = left_->typed();
  // Letters, shifted characters, a space and digits through the layout; a
  // key by name and one by position.
  ASSERT_TRUE(platform_->text_input("Hi, Talvenor 42!"));
  // No modifier is passed, yet the window must receive the question mark itself, so any Shift the
  // layout needs has to come from the backend.
  ASSERT_TRUE(platform_->key_press("?", "", false, false, false, false, false));
  EXPECT_TRUE(left_->wait_for([&](const auto&) { return left_->typed() == before + "Hi, Talvenor 42!?"; }))
      << left_->describe();
  ASSERT_TRUE(platform_->key_press("Enter", "", false, false, false, false, false));
  // The window reports Enter under its X key name, Return, and with no text.
  EXPECT_TRUE(left_->wait_for([](const auto& evs) { return has(evs, "key", {"Return", ""}); })) << left_->describe();
}

// The gesture's end goes out as the axis' finish; mutter 43 does not pass
// it on to Wayland windows as an axis stop, so only the movement is seen.
TEST_F(WaylandInput, PixelScrollsMoveByTheirDeltaAndLineScrollsByWheelSteps) {
  ASSERT_TRUE(platform_->move_cursor_to(display_at(0), 0.5, 0.5));
  // Events before this index belong to earlier steps and are not searched.
  std::size_t seen = left_->events().size();
  ASSERT_TRUE(platform_->scroll(0, -30, true, 1));  // down: content moves up
  ASSERT_TRUE(platform_->scroll(0, 0, true, 3));
  EXPECT_TRUE(left_->wait_for([&](const auto& evs) {
    for (std::size_t i = seen; i < evs.size(); ++i) {
      // The sign turns round on the way: a delta of -30 must arrive as a positive vertical value.
      // The field count is checked before the text is read as a number.
      if (evs[i].kind == "scroll" && evs[i].fields.size() == 3 && std::stod(evs[i].fields[1]) > 0) return true;
    }
    return false;
  })) << left_->describe();
  // Line steps: positive scrolls up.
  seen = left_->events().size();
  ASSERT_TRUE(platform_->scroll(0, 2, false, 0));
  EXPECT_TRUE(left_->wait_for([&](const auto& evs) {
    for (std::size_t i = seen; i < evs.size(); ++i) {
      const auto& e = evs[i];
      // A wheel step may reach the window as a discrete direction or as a smooth scroll with a
      // negative vertical value, and either one counts as up.
      if (e.kind == "scroll-dir" && e.fields == std::vector<std::string>{"up"}) return true;
      if (e.kind == "scroll" && e.fields.size() == 3 && std::stod(e.fields[1]) < 0) return true;
    }
    return false;
  })) << left_->describe();
}

TEST_F(WaylandInput, WithoutAGrantedSessionEveryInputFailsAsTheXHostDoesWithoutXTest) {
  auto view_only = start_session(*desktop_, WaylandDesktop::Answer::share_view_only);
  std::shared_ptr<RemoteDesktopSession> none;
  // Two ways of having no input: a session that started but was granted no devices, and no session
  // at all. Both must fail with the same leading text.
  for (auto* held : {&view_only, &none}) {
    WaylandPlatform backend([held] { return *held; }, nullptr, nullptr);
    Platform platform(backend);
    // The list is built in full before the loop body runs, so the six operations are attempted in
    // order even if the first one is found to have succeeded.
    for (const Result& r : {platform.mouse_move(5, 5),
                            platform.mouse_click("left", 1, false, false, false, false),
                            platform.scroll(0, 3, false, 0), platform.text_input("a"),
                            platform.key_press("Enter", "", false, false, false, false, false),
                            platform.media_key("playPause")}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(WaylandPlatform::kUnavailable)) << r.error();
    }
  }
  view_only->close();
}

}  // namespace
}  // namespace talvenor::platform
