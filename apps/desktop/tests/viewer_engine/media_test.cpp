#include "pattern.h"

#include "viewer_engine/convert.h"
#include "viewer_engine/decoder.h"

#include "talvenor/shm/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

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

// The left half one colour, the right half another; rows padded so the
// padding must not show.
decoder::DecodedFrame split_picture(std::uint32_t w, std::uint32_t h, testing::Yuv left = testing::kLeft,
                                    testing::Yuv right = testing::kRight) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const std::uint32_t y_stride = w + 3, uv_stride = cw + 1;
  std::vector<std::uint8_t> y(std::size_t(y_stride) * h, 0), u(std::size_t(uv_stride) * ch, 0), v(u.size(), 0);
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t x = 0; x < w; ++x) y[r * y_stride + x] = x < w / 2 ? left.y : right.y;
  for (std::uint32_t r = 0; r < ch; ++r)
    for (std::uint32_t x = 0; x < cw; ++x) {
      u[r * uv_stride + x] = 2 * x < w / 2 ? left.u : right.u;
      v[r * uv_stride + x] = 2 * x < w / 2 ? left.v : right.v;
    }
  return decoder::DecodedFrame::owning(std::move(y), std::move(u), std::move(v), y_stride, uv_stride, w, h);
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
    expect_near_colour(row + 10 * 4, expected_bgra(testing::kLeft), 2, "left");
    expect_near_colour(row + 70 * 4, expected_bgra(testing::kRight), 2, "right");
  }
}

// Source and target sizes, both filters: the colours land where the picture
// has them, odd sizes included (the last chroma column of an odd width
// covers the last luma column alone).
TEST(Converter, ColoursLandInPlaceAcrossSizes) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  } cases[] = {
      {64, 32, 64, 32},     // 1:1
      {15, 9, 15, 9},       // odd width and height, 1:1
      {15, 9, 60, 36},      // odd, scaled up 4x
      {160, 80, 80, 40},    // down
      {1280, 720, 1920, 1080},
      {33, 17, 20, 10},     // odd, down
  };
  const testing::Yuv grey{126, 128, 128};
  convert::Scaler scaler;
  for (const auto& c : cases) {
    for (auto f : {filter::Filter::Lanczos, filter::Filter::Bilinear}) {
      SCOPED_TRACE(fmt::format("{}x{} -> {}x{} {}", c.sw, c.sh, c.dw, c.dh, filter::name(f)));
      // Odd width, not scaled down: grey, with the last chroma column alone
      // in blue chroma; its one luma column must come out blue.
      auto p = split_picture(c.sw, c.sh, grey, grey);
      const bool odd = c.sw % 2 == 1 && c.dw >= c.sw;
      if (odd) {
        auto y = std::vector<std::uint8_t>(p.y.begin(), p.y.end());
        auto u = std::vector<std::uint8_t>(p.u.begin(), p.u.end());
        auto v = std::vector<std::uint8_t>(p.v.begin(), p.v.end());
        for (std::uint32_t r = 0; r < c.sh; ++r) y[r * p.y_stride + c.sw - 1] = testing::kRight.y;
        for (std::uint32_t r = 0; r < (c.sh + 1) / 2; ++r) {
          u[r * p.uv_stride + c.sw / 2] = testing::kRight.u;
          v[r * p.uv_stride + c.sw / 2] = testing::kRight.v;
        }
        p = decoder::DecodedFrame::owning(std::move(y), std::move(u), std::move(v), p.y_stride, p.uv_stride, c.sw, c.sh);
      } else {
        p = split_picture(c.sw, c.sh);
      }
      const std::uint32_t stride = (c.dw * 4 + 63) / 64 * 64;
      std::vector<std::uint8_t> out(std::size_t(stride) * c.dh, 0);
      ASSERT_TRUE(scaler.draw(p, out.data(), c.dw, c.dh, stride, f));
      const auto at = [&](std::uint32_t x, std::uint32_t y) { return out.data() + std::size_t(y) * stride + x * 4; };
      const std::uint32_t mid = c.dh / 2;
      if (odd) {
        // 1:1: the last column exactly; scaled: the last columns that only
        // the last source column feeds.
        const std::uint32_t last = c.dw - 1;
        if (c.sw == c.dw) {
          expect_near_colour(at(last, mid), expected_bgra(testing::kRight), 2, "last column");
        } else {
          // Lanczos rings next to the edge, so only the hue is certain: blue,
          // where grey chroma from the column before would give grey.
          EXPECT_GT(int(at(last, mid)[0]), 200) << "last column blue";
          EXPECT_LT(int(at(last, mid)[2]), 60) << "last column red";
        }
        expect_near_colour(at(0, mid), expected_bgra(grey), 2, "first column");
      } else {
        expect_near_colour(at(c.dw / 8, mid), expected_bgra(testing::kLeft), 2, "left");
        expect_near_colour(at(c.dw - 1 - c.dw / 8, mid), expected_bgra(testing::kRight), 2, "right");
        EXPECT_EQ(at(0, 0)[3], 255);
      }
    }
  }
}

TEST(Converter, SameSizeIsExactAndLanczosKeepsEdgesSharperThanBilinear) {
  // Same size: a single pass, whichever filter.
  auto p = split_picture(64, 32);
  std::vector<std::uint8_t> a(64 * 32 * 4), b(64 * 32 * 4);
  convert::Scaler scaler;
  ASSERT_TRUE(scaler.draw(p, a.data(), 64, 32, 64 * 4, filter::Filter::Lanczos));
  ASSERT_TRUE(scaler.draw(p, b.data(), 64, 32, 64 * 4, filter::Filter::Bilinear));
  EXPECT_EQ(a, b);

  // A luma step scaled up 4x: Lanczos overshoots (rings) next to the step,
  // bilinear never leaves the range of its two inputs.
  auto step = split_picture(16, 4, {testing::kLeft.y, 128, 128}, {testing::kRight.y, 128, 128});
  std::vector<std::uint8_t> lz(64 * 16 * 4), bl(64 * 16 * 4);
  ASSERT_TRUE(scaler.draw(step, lz.data(), 64, 16, 64 * 4, filter::Filter::Lanczos));
  ASSERT_TRUE(scaler.draw(step, bl.data(), 64, 16, 64 * 4, filter::Filter::Bilinear));
  const auto hi = expected_bgra({testing::kLeft.y, 128, 128})[1];
  int lz_max = 0, bl_max = 0;
  for (int x = 0; x < 64; ++x) {
    lz_max = std::max(lz_max, int(lz[std::size_t(8 * 64 + x) * 4 + 1]));
    bl_max = std::max(bl_max, int(bl[std::size_t(8 * 64 + x) * 4 + 1]));
  }
  EXPECT_LE(bl_max, hi + 1);
  EXPECT_GT(lz_max, hi + 2);
}

TEST(Converter, KeepsItsContextsAcrossFramesAndFilterSwitches) {
  convert::Scaler scaler;
  std::vector<std::uint8_t> out(std::size_t(128 * 4) * 64);
  auto p = split_picture(64, 32);
  for (int i = 0; i < 10; ++i) {
    for (auto f : {filter::Filter::Lanczos, filter::Filter::Bilinear}) ASSERT_TRUE(scaler.draw(p, out.data(), 128, 64, 512, f));
  }
  EXPECT_EQ(scaler.contexts_built(), 2u);
  // A new source size builds anew; going back finds the old one.
  ASSERT_TRUE(scaler.draw(split_picture(32, 16), out.data(), 128, 64, 512, filter::Filter::Lanczos));
  ASSERT_TRUE(scaler.draw(p, out.data(), 128, 64, 512, filter::Filter::Lanczos));
  EXPECT_EQ(scaler.contexts_built(), 3u);
  // At 1:1 both filters are the one pass.
  for (auto f : {filter::Filter::Lanczos, filter::Filter::Bilinear}) ASSERT_TRUE(scaler.draw(p, out.data(), 64, 32, 512, f));
  EXPECT_EQ(scaler.contexts_built(), 4u);
}

TEST(Converter, RefusesPlanesSmallerThanTheirSize) {
  auto conv = convert::create(16, 16, 3);
  ASSERT_TRUE(conv);
  auto p = split_picture(16, 16);
  auto short_y = p;
  short_y.y = short_y.y.first(10);
  EXPECT_FALSE((*conv)->render(FrameData{short_y, 0, 0}, 0, filter::Filter::Bilinear));
  // An odd width needs its last chroma column: floor(width/2) is too few.
  auto odd = split_picture(15, 16);
  auto narrow = odd;
  narrow.uv_stride = 7;
  EXPECT_FALSE((*conv)->render(FrameData{narrow, 0, 0}, 0, filter::Filter::Bilinear));
  EXPECT_TRUE((*conv)->render(FrameData{odd, 0, 0}, 0, filter::Filter::Bilinear));
}

}  // namespace
}  // namespace talvenor::viewer_engine
