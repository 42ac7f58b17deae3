#include "screen_engine/state_parts.h"

namespace talvenor::screen_engine {

State::State() = default;

State::~State() = default;

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::screen_engine
