// What the page commands need of the running application: exit and restart,
// the main window, the page watchdog, opening addresses outside, the status
// pop-up window, the LAN server's state, the screen engine and a few facts
// about the computer.
// The program serves it over the web-view application (core/services.h);
// tests put in their own.
#pragma once

#include "talvenor/webview/app.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::host_session {
class ServerState;
}
namespace talvenor::screen_engine {
class ScreenEngine;
}
namespace talvenor::rt {
class ThreadSet;
}

namespace talvenor::commands {

// Where the pop-up goes under the status-bar icon, in physical pixels.
struct PopupFrame {
  double x = 0;
  double y = 0;
  double height = 0;
  double scale = 1.0;  // of the monitor under the icon
};

class AppServices {
 public:
  virtual ~AppServices() = default;

  // Releases the single-instance guard and starts the program anew; in the
  // program it does not come back.
  virtual void restart() = 0;
  // Asks the application to exit with `code`; the exit sequence runs.
  virtual void quit(int code) = 0;
  // Shows, restores and focuses "main" and hides the pop-up.
  virtual void show_main_window() = 0;
  // A liveness answer from the page of the window labelled `label`.
  virtual void ui_pong(std::string_view label) = 0;
  // Opens an already checked address with the desktop's default handler.
  virtual std::expected<void, std::string> open_external(const std::string& uri) = 0;

  // The "tray-popup" window. Sizes and positions are physical pixels.
  virtual bool popup_exists() = 0;
  // Placement under the icon for `content_height`; none while the icon's
  // rectangle is not known.
  virtual std::optional<PopupFrame> popup_frame_at_icon(double content_height) = 0;
  virtual std::optional<double> primary_scale_factor() = 0;
  virtual void set_popup_size(std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_popup_position(std::int32_t x, std::int32_t y) = 0;

  // The host name, "Unknown" when it cannot be read.
  virtual std::string host_name() = 0;
  // The local IPv4 address used to reach the internet; none without one.
  // Any thread.
  virtual std::optional<std::string> local_ipv4() = 0;
  // The LAN server's shared state; none before start-up made it. Any thread.
  virtual std::shared_ptr<host_session::ServerState> server_state() = 0;
  // The host's screen engine; none before the host started or after it
  // ended. Any thread.
  virtual std::shared_ptr<screen_engine::ScreenEngine> screen_engine() = 0;
  // Where one-off jobs of the program run; none once it quits. Any thread.
  virtual rt::ThreadSet* program_jobs() { return nullptr; }

  // Opens the binary channel object `id` that the page of window `label`
  // passed to a command. Any thread.
  virtual std::expected<std::shared_ptr<webview::PageChannel>, std::string> open_page_channel(std::string_view label,
                                                                                             std::uint64_t id) {
    (void)label;
    (void)id;
    return std::unexpected(std::string("channel_unavailable"));
  }

  // Focuses the window labelled `options.label` when it exists (true), else
  // creates it (false); the framework's error text when it cannot. Any
  // thread; `done` runs on the main thread.
  using WindowDone = std::function<void(std::expected<bool, std::string>)>;
  virtual void open_or_focus_window(webview::WindowOptions options, WindowDone done) {
    (void)options;
    done(std::unexpected(std::string("windows_unavailable")));
  }
};

}  // namespace talvenor::commands
