// Splitting an Annex-B byte stream into NAL units, and read-only tests on one
// encoded video frame in that form.
#pragma once

#include "codec/types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::codec::annexb {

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

// Any NAL unit of type 5 (IDR slice). The forbidden bit is not looked at.
bool h264_has_idr(std::span<const std::uint8_t> frame);
// Any NAL unit of type 16 to 21 (BLA, IDR, CRA).
bool h265_has_irap(std::span<const std::uint8_t> frame);
// H.264, H.265 or none. The buffer must begin with a start code; the first
// unit that looks like either codec decides, H.265 when its second header byte
// fits a layer-0 H.265 unit.
std::optional<CodecFamily> family_of(std::span<const std::uint8_t> frame);

}  // namespace talvenor::codec::annexb
