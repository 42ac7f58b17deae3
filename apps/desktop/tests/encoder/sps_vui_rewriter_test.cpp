#include "encoder/processors/sps_vui_rewriter.h"
#include "media_fixture.h"

#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

namespace talvenor::encoder::processors {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sps_vui_rewriter::rewrite_sps_vui;

TEST(SpsVuiRewriter, GoldenUnits) {
  struct Case {
    const char* name;
    Bytes in, out;
  };
  const std::vector<Case> cases = {
      // Baseline, no VUI, max_num_ref_frames 5, VUI flag on a byte boundary.
      {"adds a vui",
       {0x67, 0x42, 0xC0, 0x1E, 0xA6, 0x60, 0x50, 0x7E, 0x40},
       {0x67, 0x42, 0xC0, 0x1E, 0xA6, 0x60, 0x50, 0x7E, 0x80, 0x78, 0x44, 0x23, 0x34}},
      // An old VUI is replaced; 00 00 03 is removed for parsing and put back
      // exactly where the new bytes need it; max_num_ref_frames 3.
      {"emulation prevention both ways",
       {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x41, 0xFF, 0x80, 0x00, 0x01, 0x00, 0x00, 0x03, 0x03, 0x5A},
       {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x41, 0xFF, 0x80, 0x00, 0x01, 0x00, 0x00, 0x03, 0x02, 0x01, 0xE1, 0x10,
        0x8C, 0x90}},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_sps_vui(c.in), c.out) << c.name;
}

TEST(SpsVuiRewriter, UnparsableUnitsComeBackUnchanged) {
  const std::vector<Bytes> cases = {
      {},
      {0x67, 0x42, 0xC0, 0x1E},              // shorter than 5 bytes
      {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00},  // a code with too many zeros
      {0x67, 0x42, 0xC0, 0x1E, 0xA6, 0x60},  // ends inside the picture size
      {0x67, 0x42, 0xC0, 0x1E, 0xA6, 0x60, 0x50, 0x7E},  // ends just before the VUI flag
  };
  for (const auto& in : cases) {
    log::testing::CaptureLogs logs;
    EXPECT_EQ(rewrite_sps_vui(in), in);
    EXPECT_EQ(logs.count("[SPS VUI] SPS parse basarisiz, orijinal donduruyoruz"), 1u);
  }
}

// Real x264 parameter sets of several profiles (High with scaling matrices
// too): the rewritten SPS decodes to the very same pictures.
TEST(SpsVuiRewriter, RealStreamsDecodeTheSame) {
  struct Case {
    const char* profile;
    const char* extra;
  };
  for (const auto& c : {Case{"baseline", ""}, Case{"high", ""}, Case{"high", "cqm=jvt"}}) {
    SCOPED_TRACE(testing::Message() << c.profile << " " << c.extra);
    auto options = test_media::EncodeOptions::of(test_media::CodecFamily::H264, 8, 4);
    options.profile = c.profile;
    options.extra_params = c.extra;
    auto stream = test_media::encode_synthetic(options);
    ASSERT_TRUE(stream) << stream.error();
    std::vector<Bytes> rewritten;
    int sps_seen = 0;
    for (const auto& au : stream->access_units) {
      Bytes out;
      for (const auto unit : test_media::nal_units(au)) {
        Bytes bytes(unit.begin(), unit.end());
        if ((unit[0] & 0x1F) == 7) {
          log::testing::CaptureLogs logs;
          const Bytes fresh = rewrite_sps_vui(unit);
          EXPECT_FALSE(logs.contains("parse basarisiz"));
          EXPECT_TRUE(logs.contains("[SPS VUI] mevcut VUI bulundu, yeniden yaziyoruz"));  // x264 writes one
          EXPECT_NE(fresh, bytes);
          EXPECT_EQ(rewrite_sps_vui(fresh), fresh);  // the new VUI is already the low-latency one
          bytes = fresh;
          ++sps_seen;
        }
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), bytes.begin(), bytes.end());
      }
      rewritten.push_back(std::move(out));
    }
    EXPECT_EQ(sps_seen, 2);
    const int h264 = 27;
    auto original = test_media::decode(h264, stream->access_units);
    auto changed = test_media::decode(h264, rewritten);
    ASSERT_TRUE(original && changed);
    EXPECT_EQ(changed->send_errors, 0);
    EXPECT_EQ(changed->corrupt_frames, 0);
    EXPECT_EQ(changed->pictures.size(), stream->access_units.size());
    EXPECT_EQ(changed->pictures, original->pictures);
  }
}

}  // namespace
}  // namespace talvenor::encoder::processors
