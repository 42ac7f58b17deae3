#include "pattern.h"

#include "viewer_engine/convert.h"
#include "viewer_engine/decoder.h"

#include "talvenor/shm/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace talvenor::viewer_engine {
namespace {

using codec::CodecFamily;
using testing::encode_pattern;
using testing::expected_bgra;

void expect_near_colour(const std::uint8_t* px, const std::vector<std::uint8_t>& want, int tolerance, const char* where) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(int(px[c]), int(want[std::size_t(c)]), tolerance) << where << " channel " << c;
}

TEST(VideoDecoder, DecodesEachCodecInTheCallThatFedIt) {
  for (auto family : {CodecFamily::H264, CodecFamily::H265, CodecFamily::Jpeg}) {
    SCOPED_TRACE(codec::wire_name(family));
    auto units = encode_pattern(family, 64, 48, 3);
    ASSERT_TRUE(units) << units.error();
    auto dec = decoder::FfmpegDecoder::create(family);
    ASSERT_TRUE(dec) << dec.error();
    for (std::size_t i = 0; i < units->size(); ++i) {
      auto out = (*dec)->decode_seq((*units)[i], 10 + i);
      ASSERT_TRUE(out) << out.error();
      ASSERT_TRUE(out->has_value()) << "frame " << i << " gave no picture";
      EXPECT_EQ((*out)->pts, std::int64_t(10 + i));
      EXPECT_EQ((*out)->width, 64u);
      EXPECT_EQ((*out)->height, 48u);
      EXPECT_NEAR(int((*out)->y[5]), testing::kLeft.y, 4);
      EXPECT_NEAR(int((*out)->u[std::size_t(20)]), testing::kRight.u, 4);
    }
  }
}

TEST(VideoDecoder, GarbageIsAnErrorOrNothingAndTheDecoderStaysUsable) {
  auto dec = decoder::FfmpegDecoder::create(CodecFamily::H264);
  ASSERT_TRUE(dec);
  const std::vector<std::uint8_t> junk{0, 0, 0, 1, 0x65, 1, 2, 3, 4};
  auto bad = (*dec)->decode_seq(junk, 1);
  EXPECT_TRUE(!bad || !bad->has_value());
  auto units = encode_pattern(CodecFamily::H264, 64, 48, 1);
  ASSERT_TRUE(units);
  auto good = (*dec)->decode_seq(units->front(), 2);
  ASSERT_TRUE(good && good->has_value());
}

TEST(VideoDecoder, ThreadCountFromTheEnvironment) {
  ::setenv("TALVENOR_DECODE_THREADS", "x", 1);
  EXPECT_TRUE(decoder::FfmpegDecoder::create(CodecFamily::H264));
  ::setenv("TALVENOR_DECODE_HW", "0", 1);
  EXPECT_TRUE(decoder::FfmpegDecoder::create(CodecFamily::H265));
  ::unsetenv("TALVENOR_DECODE_THREADS");
  ::unsetenv("TALVENOR_DECODE_HW");
}

decoder::DecodedFrame split_picture(std::uint32_t w, std::uint32_t h) {
  decoder::DecodedFrame p;
  p.width = w;
  p.height = h;
  p.y_stride = w + 3;  // padded rows must not show
  p.uv_stride = w / 2 + 1;
  p.y.assign(std::size_t(p.y_stride) * h, 0);
  p.u.assign(std::size_t(p.uv_stride) * (h / 2), 0);
  p.v.assign(std::size_t(p.uv_stride) * (h / 2), 0);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p.y[y * p.y_stride + x] = x < w / 2 ? testing::kLeft.y : testing::kRight.y;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      p.u[y * p.uv_stride + x] = x < w / 4 ? testing::kLeft.u : testing::kRight.u;
      p.v[y * p.uv_stride + x] = x < w / 4 ? testing::kLeft.v : testing::kRight.v;
    }
  return p;
}

TEST(Converter, WritesTheRingSlotsInBgra) {
  auto conv = convert::create(80, 40, 3);
  ASSERT_TRUE(conv) << conv.error();
  EXPECT_EQ((*conv)->size(), std::make_pair(80u, 40u));
  const auto ids = (*conv)->slot_handles();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  auto bad = (*conv)->render(FrameData{split_picture(160, 80), 0, 0}, 3, filter::Filter::Lanczos);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "yuva 3 yok");

  // The slot is read back through its descriptor, as the viewer maps it.
  const auto records = (*conv)->slot_records();
  for (auto f : {filter::Filter::Lanczos, filter::Filter::Bilinear}) {
    ASSERT_TRUE((*conv)->render(FrameData{split_picture(160, 80), 0, 0}, 1, f));
    auto mapped = shm::Surface::map(::dup((*conv)->slot_fds()[1]), records[1].width, records[1].height, records[1].stride);
    ASSERT_TRUE(mapped) << mapped.error();
    const auto* row = mapped->data() + std::size_t(mapped->stride()) * 20;
    expect_near_colour(row + 10 * 4, expected_bgra(testing::kLeft), 1, "left");
    expect_near_colour(row + 70 * 4, expected_bgra(testing::kRight), 1, "right");
  }
}

TEST(Converter, SameSizeIsExactAndLanczosKeepsEdgesSharperThanBilinear) {
  // Same size: a single pass that reproduces the luma exactly.
  auto p = split_picture(64, 32);
  std::vector<std::uint8_t> a(64 * 32 * 4), b(64 * 32 * 4);
  std::vector<float> scratch;
  convert::draw(p, a.data(), 64, 32, 64 * 4, filter::Filter::Lanczos, scratch);
  convert::draw(p, b.data(), 64, 32, 64 * 4, filter::Filter::Bilinear, scratch);
  EXPECT_EQ(a, b);

  // A luma step scaled up 4x: Lanczos overshoots (rings) next to the step,
  // bilinear never leaves the range of its two inputs.
  decoder::DecodedFrame step = split_picture(16, 4);
  for (auto& c : step.u) c = 128;
  for (auto& c : step.v) c = 128;
  std::vector<std::uint8_t> lz(64 * 16 * 4), bl(64 * 16 * 4);
  convert::draw(step, lz.data(), 64, 16, 64 * 4, filter::Filter::Lanczos, scratch);
  convert::draw(step, bl.data(), 64, 16, 64 * 4, filter::Filter::Bilinear, scratch);
  const auto hi = expected_bgra({testing::kLeft.y, 128, 128})[1];
  int lz_max = 0, bl_max = 0;
  for (int x = 0; x < 64; ++x) {
    lz_max = std::max(lz_max, int(lz[std::size_t(8 * 64 + x) * 4 + 1]));
    bl_max = std::max(bl_max, int(bl[std::size_t(8 * 64 + x) * 4 + 1]));
  }
  EXPECT_LE(bl_max, hi + 1);
  EXPECT_GT(lz_max, hi + 2);
}

TEST(Converter, RefusesPlanesSmallerThanTheirSize) {
  auto conv = convert::create(16, 16, 3);
  ASSERT_TRUE(conv);
  auto p = split_picture(16, 16);
  p.y.resize(10);
  EXPECT_FALSE((*conv)->render(FrameData{p, 0, 0}, 0, filter::Filter::Bilinear));
}

}  // namespace
}  // namespace talvenor::viewer_engine
