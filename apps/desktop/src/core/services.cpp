/*
 * Carries out window, popup, network and application requests against the webview app. What the
 * app alone cannot answer is asked of optional hooks; an unset hook leads to a main-window
 * restart, an empty result or no action. Popup sizes and positions arrive in physical pixels and
 * pass through to_logical() on their way to the window. Opening a window is posted to the main
 * thread, and its outcome comes back through a callback.
 */
#include "core/services.h"

#include "base/host_name.h"
#include "core/window_policy.h"
#include "main_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvenor::core {
namespace {

// GTK sizes and places windows in logical pixels.
int to_logical(double physical, int scale) {
  // At scale 2, 301 physical pixels give 150.5 and round to 151. A scale of 0 or less counts as 1,
  // which avoids a division by zero.
  const double v = std::round(physical / std::max(scale, 1));
  // Clamped before the cast, since converting a double outside int's range is undefined; an
  // unsigned 32-bit width can exceed it at scale 1.
  return static_cast<int>(std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

}  // namespace

WebviewServices::WebviewServices(webview::App& app, ServiceHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

void WebviewServices::restart() {
  if (hooks_.restart) {
    hooks_.restart();
    return;
  }
  main_window::restart(app_);
}

void WebviewServices::quit(int code) { app_.exit(code); }

void WebviewServices::show_main_window() { main_window::reveal(app_); }

void WebviewServices::ui_pong(std::string_view label) {
  if (hooks_.ui_pong) hooks_.ui_pong(label);
}

std::expected<void, std::string> WebviewServices::open_external(const std::string& uri) {
  return app_.open_external(uri);
}

bool WebviewServices::popup_exists() { return app_.window(kTrayPopup) != nullptr; }

std::optional<commands::PopupFrame> WebviewServices::popup_frame_at_icon(double content_height) {
  if (!hooks_.popup_frame_at_icon) return std::nullopt;
  return hooks_.popup_frame_at_icon(content_height);
}

std::optional<double> WebviewServices::primary_scale_factor() {
  auto monitor = app_.primary_monitor();
  // A scale of 0 or less is treated like a missing monitor, so a returned factor is above zero.
  if (!monitor || monitor->scale_factor <= 0) return std::nullopt;
  return static_cast<double>(monitor->scale_factor);
}

void WebviewServices::set_popup_size(std::uint32_t width, std::uint32_t height) {
  webview::Window* w = app_.window(kTrayPopup);
  if (w == nullptr) return;
  const int scale = w->scale_factor();
  // A side that rounds to 0 is raised to 1: one pixel at scale 3 gives 0.33, then 0, then 1.
  w->set_size({std::max(1, to_logical(width, scale)), std::max(1, to_logical(height, scale))});
}

void WebviewServices::set_popup_position(std::int32_t x, std::int32_t y) {
  webview::Window* w = app_.window(kTrayPopup);
  if (w == nullptr) return;
  const int scale = w->scale_factor();
  w->set_position({to_logical(x, scale), to_logical(y, scale)});
}

std::string WebviewServices::host_name() { return base::get_hostname("Unknown"); }

std::optional<std::string> WebviewServices::local_ipv4() { return local_ipv4_address(); }

std::shared_ptr<host_session::ServerState> WebviewServices::server_state() {
  return hooks_.server_state ? hooks_.server_state() : nullptr;
}

std::shared_ptr<screen_engine::ScreenEngine> WebviewServices::screen_engine() {
  return hooks_.screen_engine ? hooks_.screen_engine() : nullptr;
}

rt::ThreadSet* WebviewServices::program_jobs() { return hooks_.program_jobs ? hooks_.program_jobs() : nullptr; }

std::expected<std::shared_ptr<webview::PageChannel>, std::string> WebviewServices::open_page_channel(
    std::string_view label, std::uint64_t id) {
  return app_.open_channel(label, id);
}

void WebviewServices::open_or_focus_window(webview::WindowOptions options, WindowDone done) {
  // The app is captured by reference and has to outlive the posted work; options and callback move
  // into it.
  webview::post_to_main([&app = app_, options = std::move(options), done = std::move(done)] {
    if (auto* window = app.window(options.label)) {
      window->focus();
      // True means that the window existed already, false below that it was created.
      done(true);
      return;
    }
    auto made = app.create_window(options);
    if (!made) {
      done(std::unexpected(made.error()));
      return;
    }
    done(false);
  });
}

std::optional<std::string> local_ipv4_address() {
  // Connecting a datagram socket sends nothing: the kernel only picks a route and with it the
  // source address, which getsockname() reads back. The remote host need not answer.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Any failing step leaves the result empty, for instance connect() when there is no route; the
  // socket is closed either way.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
      local.sin_addr.s_addr != htonl(INADDR_ANY)) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
  }
  ::close(fd);
  return result;
}

}  // namespace talvenor::core
