// Turning an hvcC decoder configuration record into Annex-B parameter sets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvenor::encoder::processors::hvcc_parser {

// The record's NAL units in record order (usually VPS, SPS, PPS), each behind
// 00 00 00 01; whatever could be gathered when the record is cut short.
std::vector<std::uint8_t> parse_hvcc_extradata(std::span<const std::uint8_t> extradata);

}  // namespace talvenor::encoder::processors::hvcc_parser
