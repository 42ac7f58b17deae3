#include "commands/state_parts.h"

namespace talvenor::commands {

State::State() = default;

State::~State() = default;

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::commands
