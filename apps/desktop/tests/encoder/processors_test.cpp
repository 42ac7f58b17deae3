/*
 * Feeds hand-built byte buffers to the H.264 and H.265 parsing helpers and compares each result
 * with bytes or values worked out by hand. The slice-type and Exp-Golomb tests work on single
 * bits. The two extradata tests turn configuration records into Annex B, where every unit follows
 * the start code 0 0 0 1. The parsers answer damaged input differently: the AVCC one returns
 * nothing at all, while the HVCC one keeps the units it read before the damage.
 */
#include "encoder/processors/avcc_parser.h"
#include "encoder/processors/hvcc_parser.h"
#include "encoder/processors/nal_parser.h"
#include "encoder/processors/sps_vui_rewriter.h"

#include <gtest/gtest.h>

namespace talvenor::encoder::processors {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NalParser, H264SliceType) {
  struct Case {
    Bytes nal;
    // The expected type is reduced modulo 5, so a coded 7 is expected as 2 and a coded 5 as 0.
    std::optional<std::uint8_t> type;
  };
  const std::vector<Case> cases = {
      {{0x65, 0x88}, 2},        // first_mb 0, slice_type 7 -> I
      {{0x41, 0x9A}, 0},        // first_mb 0, slice_type 5 (1 00110 ...) -> P
      {{0x41, 0xE0}, 0},        // first_mb 0, slice_type 0 (1 1 ...)
      {{0x01, 0xB0}, 2},        // first_mb 0, slice_type 2 ("011")
      {{0x67, 0x88}, std::nullopt},  // SPS: not a slice
      {{0x65}, std::nullopt},        // too short
      {{0x65, 0x00, 0x00, 0x00, 0x00}, std::nullopt},  // 32 zero bits
      {{0x65, 0x80}, std::nullopt},                    // slice_type runs past the end
  };
  // The modulo keeps the index in range for the one-byte unit: 1 % 1 is 0, so its header byte is
  // printed instead.
  for (const auto& c : cases) EXPECT_EQ(nal_parser::h264_slice_type(c.nal), c.type) << int(c.nal[1 % c.nal.size()]);
}

TEST(ExpGolomb, ReadAndWrite) {
  sps_vui_rewriter::BitWriter w;
  // 4294967294 is the largest value whose successor still fits in 32 bits; its code has 31 leading
  // zeros and 63 bits in all.
  const std::vector<std::uint32_t> values = {0, 1, 2, 3, 7, 16, 255, 65535, 4294967294u};
  for (const auto v : values) w.write_ue(v);
  const Bytes bytes = std::move(w).finish();
  sps_vui_rewriter::BitReader r(bytes);
  for (const auto v : values) EXPECT_EQ(r.read_ue(), v);

  // se: k = 1, 2, 3, 4 -> 1, -1, 2, -2.
  sps_vui_rewriter::BitWriter ws;
  // The signed values are written as unsigned code numbers and read back with read_se. Odd k gives
  // (k + 1) / 2 and even k gives -k / 2.
  for (const std::uint32_t k : {1u, 2u, 3u, 4u, 0u}) ws.write_ue(k);
  const Bytes sbytes = std::move(ws).finish();
  sps_vui_rewriter::BitReader rs(sbytes);
  for (const std::int32_t v : {1, -1, 2, -2, 0}) EXPECT_EQ(rs.read_se(), v);

  // Thirty-two zeros come before the first set bit, one more than the longest prefix written
  // above.
  const Bytes zeros = {0, 0, 0, 0, 0xFF};
  EXPECT_EQ(sps_vui_rewriter::BitReader(zeros).read_ue(), std::nullopt);
  const Bytes cut = {0x00, 0x01};  // 15 zeros, a 1, then no suffix bits
  EXPECT_EQ(sps_vui_rewriter::BitReader(cut).read_ue(), std::nullopt);
}

TEST(AvccParser, Records) {
  struct Case {
    const char* name;
    Bytes extradata;
    Bytes annexb;
  };
  const Bytes header = {1, 0x64, 0x00, 0x1F, 0xFF};
  auto avcc = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The low five bits of the sixth byte count the SPS units: 0xE1 gives one, 0xE0 none. In "sps
  // and pps" the length 0 2 takes 0x67 0x64, then the PPS count 1 and length 0 1 take 0x68. A PPS
  // that overruns drops the good SPS as well, but a missing PPS count does not.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"six bytes", avcc({0xE1}), {}},
      {"sps and pps", avcc({0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68}), {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68}},
      {"sps without a pps count", avcc({0xE1, 0, 3, 0x67, 0x64, 0x00}), {0, 0, 0, 1, 0x67, 0x64, 0x00}},
      {"zero-length sps", avcc({0xE1, 0, 0, 0x67}), {}},
      {"sps runs past the end", avcc({0xE1, 0, 9, 0x67}), {}},
      {"pps runs past the end", avcc({0xE1, 0, 1, 0x67, 1, 0, 5, 0x68}), {}},
      {"zero sps, zero pps", avcc({0xE0, 0}), {}},
      {"already annex-b", {0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68}},
  };
  for (const auto& c : cases) EXPECT_EQ(avcc_parser::parse_avcc_extradata(c.extradata), c.annexb) << c.name;

  EXPECT_TRUE(avcc_parser::h264_has_sps(Bytes{0, 0, 1, 0x68, 0, 0, 1, 0x67}));
  // Here 0x67 is payload inside the 0x68 unit, with no start code before it, so it does not count
  // as an SPS.
  EXPECT_FALSE(avcc_parser::h264_has_sps(Bytes{0, 0, 1, 0x68, 0x67}));

  Bytes out;
  std::size_t position = 0;
  EXPECT_TRUE(avcc_parser::append_length_prefixed(Bytes{}, position, 0, out));
  EXPECT_FALSE(avcc_parser::append_length_prefixed(Bytes{0}, position, 1, out));
}

TEST(HvccParser, Records) {
  // The array count is byte 22, so these 22 bytes alone end just before it.
  Bytes fixed(22, 0);
  auto hvcc = [&](Bytes tail) {
    Bytes b = fixed;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes extradata;
    Bytes annexb;
  };
  const std::vector<Case> cases = {
      {"22 bytes", fixed, {}},
      {"no arrays", hvcc({0}), {}},
      {"vps sps pps",
       hvcc({3, 0x20, 0, 1, 0, 2, 0x40, 0x01, 0x21, 0, 1, 0, 2, 0x42, 0x01, 0x22, 0, 1, 0, 2, 0x44, 0x01}),
       {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01}},
      {"empty array adds nothing", hvcc({2, 0x20, 0, 0, 0x21, 0, 1, 0, 1, 0x42}), {0, 0, 0, 1, 0x42}},
      {"cut header stops", hvcc({2, 0x20, 0, 1, 0, 1, 0x40, 0x21}), {0, 0, 0, 1, 0x40}},
      {"unit past the end keeps what came before", hvcc({2, 0x20, 0, 2, 0, 1, 0x40, 0, 9, 0x41}), {0, 0, 0, 1, 0x40}},
  };
  for (const auto& c : cases) EXPECT_EQ(hvcc_parser::parse_hvcc_extradata(c.extradata), c.annexb) << c.name;
}

}  // namespace
}  // namespace talvenor::encoder::processors
