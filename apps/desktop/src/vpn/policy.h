// Tunnel permission decisions: what their holders watch to know when to decide again.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvenor::vpn::policy {

// Bumped (sequentially consistent) after every save of the settings document,
// once the new document is readable, so a holder that sees a new value and
// then loads the settings gets the new per-device permissions.
inline std::atomic<std::uint64_t> PERMISSION_GEN{0};

}  // namespace talvenor::vpn::policy
