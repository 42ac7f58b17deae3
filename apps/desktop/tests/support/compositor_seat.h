// A person at a headless Wayland desktop, through the compositor's own
// screen cast and remote desktop (no portal, no dialog): the picture of its
// monitor, read from the stream the compositor sends over PipeWire, and a
// pointer and keyboard of the desktop's seat. Wayland windows cannot be read
// or driven from outside any other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::test {

class WaylandDesktop;

struct SeatPicture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, top row first
};

class CompositorSeat {
 public:
  // Records the desktop's primary monitor and starts the seat's devices;
  // returns once the desktop's clients see a keyboard and a pointer and the
  // stream has delivered its first picture. Throws with what was missing.
  explicit CompositorSeat(const WaylandDesktop& desktop,
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));
  ~CompositorSeat();
  CompositorSeat(const CompositorSeat&) = delete;
  CompositorSeat& operator=(const CompositorSeat&) = delete;

  // The newest picture of the monitor.
  SeatPicture picture() const;

  // Each returns an empty text on success, else the compositor's error.
  // `x`, `y` in the monitor's logical pixels.
  std::string move_to(double x, double y);
  std::string button(int evdev_button, bool pressed);
  std::string click(double x, double y);  // left button, down and up at the point
  std::string key(int evdev_keycode, bool pressed);
  std::string tap(int evdev_keycode);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::test
