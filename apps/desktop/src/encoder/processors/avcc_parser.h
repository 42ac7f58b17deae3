// Turning the decoder configuration that H.264 encoders hand out as extradata
// (an avcC record, or an Annex-B stream already) into Annex-B parameter sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvenor::encoder::processors::avcc_parser {

// True when any NAL unit of the Annex-B stream is an SPS (type 7).
bool h264_has_sps(std::span<const std::uint8_t> data);

// Annex-B bytes with 4-byte start codes; empty when nothing could be taken.
std::vector<std::uint8_t> parse_avcc_extradata(std::span<const std::uint8_t> extradata);

// Appends `count` 16-bit-length-prefixed units from `source` at `position`
// (advanced) to `out`, each behind 00 00 00 01. False on a zero length or a
// unit that runs past the end.
bool append_length_prefixed(std::span<const std::uint8_t> source, std::size_t& position, std::size_t count,
                            std::vector<std::uint8_t>& out);

}  // namespace talvenor::encoder::processors::avcc_parser
