#include "vpn/viewer/state_parts.h"

#include "base/owner.h"

namespace talvenor::vpn::viewer {

std::shared_ptr<State::Parts> state_parts() { return base::installed_or_fresh<State::Parts>(); }

}  // namespace talvenor::vpn::viewer

template class talvenor::base::Owner<talvenor::vpn::viewer::Parts>;
