#include "encoder/processors/hvcc_parser.h"

#include <cstddef>

namespace talvenor::encoder::processors::hvcc_parser {

std::vector<std::uint8_t> parse_hvcc_extradata(std::span<const std::uint8_t> extradata) {
  std::vector<std::uint8_t> out;
  const std::size_t n = extradata.size();
  if (n <= 22) return out;
  const std::size_t arrays = extradata[22];
  std::size_t position = 23;
  for (std::size_t a = 0; a < arrays; ++a) {
    if (position + 3 > n) break;
    const std::size_t nalus = (std::size_t{extradata[position + 1]} << 8) | extradata[position + 2];
    position += 3;
    for (std::size_t k = 0; k < nalus; ++k) {
      if (position + 2 > n) break;
      const std::size_t length = (std::size_t{extradata[position]} << 8) | extradata[position + 1];
      position += 2;
      if (position + length > n) break;
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), extradata.begin() + static_cast<std::ptrdiff_t>(position),
                 extradata.begin() + static_cast<std::ptrdiff_t>(position + length));
      position += length;
    }
  }
  return out;
}

}  // namespace talvenor::encoder::processors::hvcc_parser
