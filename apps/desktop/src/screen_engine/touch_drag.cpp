#include "screen_engine/touch_drag.h"

#include <fmt/format.h>

namespace talvenor::screen_engine::touch_drag {

Phase next(const Phase& phase, const Event& event) {
  using P = Phase::Kind;
  switch (event.kind) {
    case Event::Kind::Tap:
      switch (event.click) {
        case 0:
          if (phase.kind == P::Active) return Phase::active(event.u, event.v);
          return phase.kind == P::Armed ? phase : Phase::idle();
        case 1:
          return Phase::idle();
        case 2:
          return phase.kind == P::Active ? Phase::active(event.u, event.v) : Phase::armed(event.u, event.v);
        default:
          return phase;
      }
    case Event::Kind::LeftDown:
      return phase.kind == P::Idle ? Phase::idle() : Phase::active(phase.u, phase.v);
    case Event::Kind::LeftUp:
    case Event::Kind::Other:
      return Phase::idle();
  }
  return Phase::idle();
}

std::string debug_string(const Phase& phase) {
  switch (phase.kind) {
    case Phase::Kind::Idle:
      return "Idle";
    case Phase::Kind::Armed:
      return fmt::format("Armed {{ u: {}, v: {} }}", phase.u, phase.v);
    case Phase::Kind::Active:
      return fmt::format("Active {{ u: {}, v: {} }}", phase.u, phase.v);
  }
  return "Idle";
}

std::string debug_string(const Event& event) {
  switch (event.kind) {
    case Event::Kind::Tap:
      return fmt::format("Tap {{ u: {}, v: {}, click: {} }}", event.u, event.v, event.click);
    case Event::Kind::LeftDown:
      return "LeftDown";
    case Event::Kind::LeftUp:
      return "LeftUp";
    case Event::Kind::Other:
      return "Other";
  }
  return "Other";
}

}  // namespace talvenor::screen_engine::touch_drag
