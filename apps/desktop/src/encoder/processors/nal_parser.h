// Splitting an Annex-B byte stream into NAL units, and the slice type of an
// H.264 slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::encoder::processors::nal_parser {

// Offsets into the input: start is the NAL header byte just behind its start
// code, end is exclusive.
struct NalRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const NalRange&) const = default;
};

// Units in buffer order. The 4-byte start code is tried before the 3-byte
// one; empty units are left out and bytes before the first start code belong
// to no unit. No start code at all gives an empty list.
std::vector<NalRange> find_annex_b_nals(std::span<const std::uint8_t> data);

// 0 P, 1 B, 2 I, 3 SP, 4 SI; none unless the unit is a slice (type 1 or 5) of
// at least 2 bytes whose header codes read.
std::optional<std::uint8_t> h264_slice_type(std::span<const std::uint8_t> nal);

}  // namespace talvenor::encoder::processors::nal_parser
