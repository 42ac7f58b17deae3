#include "screen_engine/state_parts.h"

#include "base/owner.h"

namespace talvenor::screen_engine {

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::screen_engine

template class talvenor::base::Owner<talvenor::screen_engine::Parts>;
