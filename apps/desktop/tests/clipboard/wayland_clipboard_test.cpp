// The clipboard shared with Wayland windows: the program's pasteboard is an X
// client of Xwayland, and the compositor carries the CLIPBOARD selection
// between Xwayland and the Wayland clients both ways.
#include "clipboard/x11_pasteboard.h"

#include <future>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "capture/portal_session.h"
#include "platform/platform.h"
#include "platform/wayland_platform.h"
#include "wayland_desktop.h"

namespace talvenor::clipboard::os {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F ok, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(WaylandClipboard, ANativeWindowsCopyIsReadAndOurWriteIsPastedThere) {
  test::WaylandDesktop desktop;
  test::WaylandWindow window(desktop, 0x808080, 0x404040);
  // The compositor takes a copy or serves a paste only for the window the
  // user is working in: the user clicks into it and touches a key first.
  auto session = capture::portal::RemoteDesktopSession::create({.bus_address = desktop.bus_address(), .token_file = {}});
  {
    auto answered = std::async(std::launch::async, [&] { return desktop.answer_dialog(test::WaylandDesktop::Answer::share); });
    const auto started = session->ensure_started(60s);
    ASSERT_EQ(answered.get(), "");
    ASSERT_TRUE(started) << started.error();
  }
  platform::WaylandPlatform hands_backend([&] { return session; }, nullptr, nullptr);
  platform::Platform hands(hands_backend);
  ASSERT_TRUE(hands.move_cursor_to(capture::portal::display_id_of(session->streams().front().stable_id), 0.5, 0.5));
  ASSERT_TRUE(hands.mouse_click("left", 1, false, false, false, false));
  ASSERT_TRUE(hands.key_press("Escape", "", false, false, false, false, false));
  ASSERT_TRUE(window.wait_for([](const std::vector<test::WindowEvent>& evs) {
    for (const auto& e : evs) {
      if (e.kind == "key" && !e.fields.empty() && e.fields[0] == "Escape") return true;
    }
    return false;
  })) << window.describe();
  ::setenv("XAUTHORITY", desktop.xauthority().c_str(), 1);
  auto board = open_x11_pasteboard(desktop.x_display());
  ASSERT_TRUE(board);

  // A Wayland window copies: the count moves and the text reads back.
  const auto before = board->change_count();
  window.copy("from the wayland window");
  ASSERT_TRUE(eventually([&] {
    const auto text = board->read_text();
    return text && text->text == "from the wayland window";
  })) << window.describe();
  EXPECT_GT(board->change_count(), before);

  // We write: the Wayland window pastes it.
  ASSERT_TRUE(board->write_text("from talvenor").ok);
  std::optional<std::string> pasted;
  EXPECT_TRUE(eventually([&] { return (pasted = window.paste(2s)) && *pasted == "from talvenor"; }))
      << (pasted ? *pasted : "(nothing)") << "\n" << window.describe();
  session->close();
}

}  // namespace
}  // namespace talvenor::clipboard::os
