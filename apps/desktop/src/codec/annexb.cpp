#include "codec/annexb.h"

#include "encoder/processors/nal_parser.h"

namespace talvenor::codec::annexb {

using encoder::processors::nal_parser::find_annex_b_nals;

bool h264_has_idr(std::span<const std::uint8_t> frame) {
  for (const auto& unit : find_annex_b_nals(frame)) {
    if ((frame[unit.start] & 0x1F) == 5) return true;
  }
  return false;
}

bool h265_has_irap(std::span<const std::uint8_t> frame) {
  for (const auto& unit : find_annex_b_nals(frame)) {
    const unsigned type = (frame[unit.start] >> 1) & 0x3F;
    if (type >= 16 && type <= 21) return true;
  }
  return false;
}

namespace {

bool is_h264_candidate(std::uint8_t b) {
  const unsigned type = b & 0x1F;
  return type == 1 || type == 5 || type == 7 || type == 8;
}

bool is_h265_candidate(std::uint8_t b) {
  switch (b >> 1) {
    case 0: case 1: case 19: case 20: case 21: case 32: case 33: case 34: return true;
    default: return false;
  }
}

}  // namespace

std::optional<CodecFamily> family_of(std::span<const std::uint8_t> frame) {
  if (frame.size() < 3) return std::nullopt;
  const bool three = frame[0] == 0 && frame[1] == 0 && frame[2] == 1;
  const bool four = frame.size() > 3 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1;
  if (!three && !four) return std::nullopt;
  for (const auto& unit : find_annex_b_nals(frame)) {
    const std::uint8_t b = frame[unit.start];
    if (b & 0x80) continue;
    const bool second_byte_ok = unit.end > unit.start + 1 && frame[unit.start + 1] >= 1 && frame[unit.start + 1] <= 7;
    if (is_h265_candidate(b) && second_byte_ok) return CodecFamily::H265;
    if (is_h264_candidate(b)) return CodecFamily::H264;
  }
  return std::nullopt;
}

}  // namespace talvenor::codec::annexb
