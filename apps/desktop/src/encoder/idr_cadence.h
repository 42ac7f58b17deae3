// When an encoder emits keyframes on its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace talvenor::encoder::idr_cadence {

enum class IdrCadence : std::uint8_t {
  Periodic = 0,  // every GOP interval of the quality mode, plus the first and forced ones
  OnDemand = 1,  // the first frame and forced keyframes only
};

constexpr std::string_view debug_name(IdrCadence cadence) {
  return cadence == IdrCadence::OnDemand ? "OnDemand" : "Periodic";
}

}  // namespace talvenor::encoder::idr_cadence
