// The byte-level parsers on arbitrary input: Annex-B splitting and scanning,
// extradata readers and the SPS rewrite.
#include "codec/annexb.h"
#include "encoder/processors/avcc_parser.h"
#include "encoder/processors/hvcc_parser.h"
#include "encoder/processors/nal_parser.h"
#include "encoder/processors/sps_vui_rewriter.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::encoder::processors;
  const std::span<const std::uint8_t> in(data, size);

  std::size_t previous_end = 0;
  for (const auto& unit : talvenor::codec::annexb::find_annex_b_nals(in)) {
    check(unit.start < unit.end && unit.end <= size && unit.start >= previous_end);
    previous_end = unit.end;
    (void)nal_parser::h264_slice_type(in.subspan(unit.start, unit.end - unit.start));
  }
  (void)talvenor::codec::annexb::family_of(in);
  (void)talvenor::codec::annexb::h264_has_idr(in);
  (void)talvenor::codec::annexb::h265_has_irap(in);
  (void)avcc_parser::h264_has_sps(in);

  // What the extradata readers give is an Annex-B stream of whole units.
  for (const auto& out : {avcc_parser::parse_avcc_extradata(in), hvcc_parser::parse_hvcc_extradata(in)}) {
    check(out.empty() || (out.size() >= 4 && out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 1));
  }

  // A rewritten SPS is already in its final form.
  const std::vector<std::uint8_t> sps = sps_vui_rewriter::rewrite_sps_vui(in);
  if (sps != std::vector<std::uint8_t>(in.begin(), in.end())) check(sps_vui_rewriter::rewrite_sps_vui(sps) == sps);
  return 0;
}
