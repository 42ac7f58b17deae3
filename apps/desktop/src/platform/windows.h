// The top-level windows of the desktop as the window manager lists them, and
// the requests that bring one forward, minimise it, toggle its full screen or
// ask it to close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace talvenor::platform {

struct ClientWindow {
  std::uint32_t id = 0;
  // The owning process, only when the window says it runs on this machine.
  std::optional<pid_t> pid;
  std::string wm_instance;  // WM_CLASS, first part
  std::string wm_class;     // WM_CLASS, second part
  std::string title;        // _NET_WM_NAME, else WM_NAME
  // A window of the taskbar: a normal (or untyped) window without
  // skip-taskbar. Docks, panels, the desktop and menus are not applications.
  bool regular = true;
  friend bool operator==(const ClientWindow&, const ClientWindow&) = default;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // In the window manager's order (oldest mapped first).
  virtual std::expected<std::vector<ClientWindow>, std::string> clients() = 0;
  virtual Result activate(std::uint32_t window) = 0;
  virtual Result iconify(std::uint32_t window) = 0;
  virtual Result toggle_fullscreen(std::uint32_t window) = 0;
  // Asks politely: the application may still ask about unsaved work.
  virtual Result close(std::uint32_t window) = 0;
};

// EWMH over its own XCB connection, so it shares no error handler or lock
// with other X users of the process.
class XWindowSystem final : public WindowSystem {
 public:
  static std::expected<std::unique_ptr<XWindowSystem>, std::string> open(
      const std::string& display_name = {});
  ~XWindowSystem() override;
  XWindowSystem(const XWindowSystem&) = delete;
  XWindowSystem& operator=(const XWindowSystem&) = delete;

  std::expected<std::vector<ClientWindow>, std::string> clients() override;
  Result activate(std::uint32_t window) override;
  Result iconify(std::uint32_t window) override;
  Result toggle_fullscreen(std::uint32_t window) override;
  Result close(std::uint32_t window) override;

  struct State;

 private:
  explicit XWindowSystem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace talvenor::platform
