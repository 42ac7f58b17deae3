#include "encoder/processors/avcc_parser.h"

#include "codec/annexb.h"

namespace talvenor::encoder::processors::avcc_parser {

namespace {
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
}

bool h264_has_sps(std::span<const std::uint8_t> data) {
  for (const auto& unit : codec::annexb::find_annex_b_nals(data)) {
    if ((data[unit.start] & 0x1F) == 7) return true;
  }
  return false;
}

bool append_length_prefixed(std::span<const std::uint8_t> source, std::size_t& position, std::size_t count,
                            std::vector<std::uint8_t>& out) {
  for (; count > 0; --count) {
    if (position + 2 > source.size()) return false;
    const std::size_t length = (std::size_t{source[position]} << 8) | source[position + 1];
    position += 2;
    if (length == 0 || position + length > source.size()) return false;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(position),
               source.begin() + static_cast<std::ptrdiff_t>(position + length));
    position += length;
  }
  return true;
}

std::vector<std::uint8_t> parse_avcc_extradata(std::span<const std::uint8_t> extradata) {
  std::vector<std::uint8_t> out;
  if (extradata.empty()) return out;
  if (extradata[0] != 1) {
    // Already Annex-B: normalise every start code to the 4-byte form.
    for (const auto& unit : codec::annexb::find_annex_b_nals(extradata)) {
      out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
      out.insert(out.end(), extradata.begin() + static_cast<std::ptrdiff_t>(unit.start),
                 extradata.begin() + static_cast<std::ptrdiff_t>(unit.end));
    }
    return out;
  }
  if (extradata.size() <= 6) return {};
  std::size_t position = 6;
  if (!append_length_prefixed(extradata, position, extradata[5] & 0x1F, out)) return {};
  if (position >= extradata.size()) return out;
  const std::size_t pps_count = extradata[position];
  position += 1;
  if (!append_length_prefixed(extradata, position, pps_count, out)) return {};
  return out;
}

}  // namespace talvenor::encoder::processors::avcc_parser
