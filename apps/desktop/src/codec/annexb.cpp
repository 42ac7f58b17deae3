#include "codec/annexb.h"

namespace talvenor::codec::annexb {

std::vector<NalRange> find_annex_b_nals(std::span<const std::uint8_t> data) {
  std::vector<NalRange> units;
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t code = 0;
    if (i + 4 <= n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      code = 4;
    } else if (i + 3 <= n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      code = 3;
    } else {
      ++i;
      continue;
    }
    const std::size_t start = i + code;
    // The next code is looked for from the unit's second byte on, so every
    // unit keeps at least one byte.
    std::size_t end = n;
    for (std::size_t j = start + 4; j < n; ++j) {
      if (data[j - 3] == 0 && data[j - 2] == 0 && (data[j - 1] == 1 || (data[j - 1] == 0 && data[j] == 1))) {
        end = j - 3;
        break;
      }
    }
    if (start < end) units.push_back({start, end});
    i = end;
  }
  return units;
}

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
