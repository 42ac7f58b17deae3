// The drag state of one mobile viewer's finger, driven by its pointer events.
#pragma once

#include <cstdint>
#include <string>

namespace talvenor::screen_engine::touch_drag {

struct Phase {
  enum class Kind : std::uint8_t { Idle = 0, Armed = 1, Active = 2 };
  Kind kind = Kind::Idle;
  double u = 0, v = 0;  // fractions of the crop window; Armed and Active only

  static Phase idle() { return {}; }
  static Phase armed(double u, double v) { return {Kind::Armed, u, v}; }
  static Phase active(double u, double v) { return {Kind::Active, u, v}; }
  bool operator==(const Phase&) const = default;
};

struct Event {
  enum class Kind : std::uint8_t { Tap = 0, LeftDown = 1, LeftUp = 2, Other = 3 };
  Kind kind = Kind::Other;
  double u = 0, v = 0;      // Tap only
  std::uint8_t click = 0;   // Tap only: 0 move, 1 click, 2 press-and-hold

  static Event tap(double u, double v, std::uint8_t click) { return {Kind::Tap, u, v, click}; }
  static Event left_down() { return {Kind::LeftDown}; }
  static Event left_up() { return {Kind::LeftUp}; }
  static Event other() { return {Kind::Other}; }
  bool operator==(const Event&) const = default;
};

// The phase after `event`.
Phase next(const Phase& phase, const Event& event);

// "Idle", "Armed(u, v)", "Active(u, v)"; "Tap { .. }", "LeftDown", ...
std::string debug_string(const Phase& phase);
std::string debug_string(const Event& event);

}  // namespace talvenor::screen_engine::touch_drag
