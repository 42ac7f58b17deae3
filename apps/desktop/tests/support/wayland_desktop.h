// A headless Wayland desktop for tests: its own session bus and runtime
// directory, PipeWire with WirePlumber, a headless mutter (with Xwayland), the
// desktop portal with its GNOME backend and the accessibility bus; a native
// window that reports the input it receives; and a user's answer to the
// portal's "Remote desktop" dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace talvenor::test {

struct MonitorSize {
  unsigned width = 1280;
  unsigned height = 720;
};

class WaylandDesktop {
 public:
  // One virtual monitor per entry, left to right. `before_portals` runs once
  // the compositor is up and before the portals start, with the session
  // bus's address: the place for stand-ins of session services that the
  // portals look for when they start. Throws with what was seen when a part
  // does not come up within its deadline.
  explicit WaylandDesktop(std::vector<MonitorSize> monitors = {MonitorSize{}},
                          const std::function<void(const std::string&)>& before_portals = {});
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  const std::string& wayland_display() const { return wayland_display_; }
  const std::string& x_display() const { return x_display_; }  // Xwayland, ":N"
  const std::string& xauthority() const { return xauthority_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_.path(); }

  // `base` with what a program started in this Wayland session sees: both
  // displays, the session bus, the runtime directory, the session type.
  std::map<std::string, std::string> session_env(std::map<std::string, std::string> base) const;

  // What the desktop's own processes wrote, for a failure message.
  std::string logs();

  enum class Answer { share, share_view_only, cancel };
  // Waits up to `deadline` for the portal's "Remote desktop" dialog and
  // answers it: "share" selects every monitor, turns "Allow remote
  // interaction" on and presses Share. Empty on success, else what went wrong.
  std::string answer_dialog(Answer answer, std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  struct Part {
    std::string name;
    std::unique_ptr<Child> child;
  };
  Child& start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  std::map<std::string, std::string> own_env() const;
  void wait_for_bus_name(const std::string& name, std::chrono::milliseconds deadline);
  void stop_all();

  TempDir runtime_dir_;
  TempDir home_;
  std::string bus_address_;
  std::string wayland_display_;
  std::string x_display_;
  std::string xauthority_;
  std::vector<Part> parts_;  // in start order; stopped in reverse
};

struct WindowEvent {
  std::string kind;  // "press", "release", "key", "scroll", "scroll-dir", "clipboard"
  std::vector<std::string> fields;  // the rest of its line, split at spaces (for "clipboard": one field)
};

// A GTK window native to the desktop (GDK_BACKEND=wayland), full screen on
// one monitor, its left half `left` and its right half `right` (0xRRGGBB).
class WaylandWindow {
 public:
  WaylandWindow(const WaylandDesktop& desktop, std::uint32_t left, std::uint32_t right, int monitor = 0,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));
  ~WaylandWindow();

  unsigned width() const { return width_; }
  unsigned height() const { return height_; }
  void paint(std::uint32_t left, std::uint32_t right);
  // A rectangle of `rgb` over the halves (moved from wherever it was);
  // only those two places are repainted.
  void patch(unsigned x, unsigned y, unsigned width, unsigned height, std::uint32_t rgb);
  // Puts `text` (one line) on the Wayland clipboard from this window.
  void copy(const std::string& text);
  // What the Wayland clipboard holds, as this window reads it; nullopt when no
  // answer came within the deadline.
  std::optional<std::string> paste(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  std::vector<WindowEvent> events();
  // The characters of the key presses so far.
  std::string typed();
  // Waits until `done` holds for the events so far.
  bool wait_for(const std::function<bool(const std::vector<WindowEvent>&)>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::string describe();

 private:
  std::unique_ptr<Child> child_;
  std::size_t pastes_seen_ = 0;
  unsigned width_ = 0;
  unsigned height_ = 0;
};

}  // namespace talvenor::test
