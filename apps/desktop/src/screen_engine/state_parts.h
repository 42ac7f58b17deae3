// The parts of screen_engine::State, for the folder's own files.
#pragma once

#include "screen_engine/host_cursor.h"
#include "screen_engine/mobile_touch.h"
#include "screen_engine/state.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvenor::screen_engine {

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex shape_mutex;
  std::shared_ptr<const host_cursor::CursorShape> shape;
  std::mutex mover_mutex;
  std::optional<std::string> mover;  // the viewer whose pointer input was forwarded last
  std::chrono::steady_clock::time_point moved_at;
  mobile_touch::Registry touch;
};

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::screen_engine
