#include "commands/state_parts.h"

#include "base/owner.h"

namespace talvenor::commands {

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::commands

template class talvenor::base::Owner<talvenor::commands::Parts>;
