// The host's displays, the pointer, and which display to capture as the
// pointer moves (the cursor follow).
#pragma once

#include "capture/provider.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::capture {

// A display's bounds in the global space: points, origin at the top-left of
// the main display, y downwards.
struct DisplayRect {
  double x = 0, y = 0, width = 0, height = 0;

  // The last row and column are inside, the far edge is not.
  std::pair<double, double> clamp(double px, double py) const;
  bool contains(double px, double py) const;
  bool valid() const { return width >= 1 && height >= 1; }
  bool operator==(const DisplayRect&) const = default;
};

struct DisplayInfo {
  std::uint32_t id = 0;  // stable and non-zero
  std::string name;      // "Ekran n (wxh)"
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

// Keys come out sorted: height, id, name, primary, width.
nlohmann::json to_json(const DisplayInfo& info);

// One display as the windowing system lists it.
struct DisplayEntry {
  std::uint32_t id = 0;
  DisplayRect bounds;
};

// What the display functions need of the windowing system. Implementations
// are safe to call from any thread.
class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  // Active displays in the system's order; empty when they cannot be listed.
  virtual std::vector<DisplayEntry> displays() const = 0;
  virtual std::uint32_t main_display() const = 0;
  // (0, 0) when it cannot be read.
  virtual std::pair<double, double> pointer() const = 0;
  virtual void warp_pointer(double x, double y) = 0;
};

std::vector<DisplayInfo> get_displays(const DisplayBackend& backend);
std::pair<std::uint32_t, std::uint32_t> primary_display_size(const std::vector<DisplayInfo>& displays);
std::pair<std::uint32_t, std::uint32_t> selected_display_size(const std::vector<DisplayInfo>& displays,
                                                              std::uint32_t id);
// None when unlisted or smaller than 1 point either way.
std::optional<DisplayRect> display_rect_of(const DisplayBackend& backend, std::uint32_t id);
// The one display containing the point, if any.
std::optional<DisplayEntry> display_at(const DisplayBackend& backend, double x, double y);

// The pointer relative to CAPTURED_DISPLAY (or to the display under it).
CursorLocus cursor_locus(const DisplayBackend& backend);

struct FollowTarget {
  std::uint32_t kind = 1;  // 1 Auto and Locked, 2 FullScreen
  std::uint32_t display = 0;
  std::pair<double, double> point{0, 0};
  bool operator==(const FollowTarget&) const = default;
};

// Chooses the display to capture and may move the pointer; `sticky` is the
// caller's remembered display, updated in place.
FollowTarget follow_cursor(DisplayBackend& backend, const CaptureMode& mode, std::optional<std::uint32_t>& sticky);

// Bounds the follow log lines for the life of the process.
inline std::atomic<std::int32_t> FOLLOW_LOG_BUDGET{40};

}  // namespace talvenor::capture
