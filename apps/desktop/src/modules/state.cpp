#include "modules/state_parts.h"

#include "base/owner.h"

namespace talvenor::modules {

State::Parts::Parts() : store_key(catalog::detail::default_store_key()) {}

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::modules

template class talvenor::base::Owner<talvenor::modules::Parts>;
