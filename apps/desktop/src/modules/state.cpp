#include "modules/state_parts.h"

namespace talvenor::modules {

State::Parts::Parts() : store_key(catalog::detail::default_store_key()) {}

State::State() = default;

State::~State() = default;

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::modules
