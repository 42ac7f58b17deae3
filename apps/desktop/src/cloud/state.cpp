#include "cloud/state_parts.h"

#include "base/owner.h"

namespace talvenor::cloud {

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::cloud

template class talvenor::base::Owner<talvenor::cloud::Parts>;
