#include "encoder/processors/nal_parser.h"

#include "encoder/processors/sps_vui_rewriter.h"

namespace talvenor::encoder::processors::nal_parser {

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
