#include "vpn/state_parts.h"

#include "base/owner.h"

namespace talvenor::vpn {

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::vpn

template class talvenor::base::Owner<talvenor::vpn::Parts>;
