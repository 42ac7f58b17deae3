// The slice type of an H.264 slice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace talvenor::encoder::processors::nal_parser {

// 0 P, 1 B, 2 I, 3 SP, 4 SI; none unless the unit is a slice (type 1 or 5) of
// at least 2 bytes whose header codes read.
std::optional<std::uint8_t> h264_slice_type(std::span<const std::uint8_t> nal);

}  // namespace talvenor::encoder::processors::nal_parser
