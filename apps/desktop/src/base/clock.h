// The wall clock that stored records are stamped with.
#pragma once

#include <cstdint>

namespace talvenor::base {

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace talvenor::base
