#include "encoder/processors/nal_parser.h"

#include "encoder/processors/sps_vui_rewriter.h"

namespace talvenor::encoder::processors::nal_parser {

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

std::optional<std::uint8_t> h264_slice_type(std::span<const std::uint8_t> nal) {
  if (nal.size() < 2) return std::nullopt;
  const std::uint8_t type = nal[0] & 0x1F;
  if (type != 1 && type != 5) return std::nullopt;
  sps_vui_rewriter::BitReader reader(nal.subspan(1));
  if (!reader.read_ue()) return std::nullopt;  // first_mb_in_slice
  const auto slice_type = reader.read_ue();
  if (!slice_type) return std::nullopt;
  return static_cast<std::uint8_t>(*slice_type % 5);
}

}  // namespace talvenor::encoder::processors::nal_parser
