#include "encoder/processors/color_convert.h"
#include "encoder/selection/candidates.h"
#include "encoder/software/image.h"
#include "encoder/software/jpeg_adaptive.h"
#include "video_check.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace talvenor::encoder::software::image {
namespace {

using processors::color_convert::p3_to_srgb;
using processors::color_convert::Rgb;

// BGRA buffer whose pixel (x, y) is (x, y, x + y, 7) in B, G, R, A.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  PixelBuffer view;
  Buffer(std::uint32_t w, std::uint32_t h, std::size_t stride) : bytes(stride * h, 0xEE) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &bytes[y * stride + x * 4];
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x + y);
        p[3] = 7;
      }
    }
    view = {bytes, w, h, stride};
  }
};

TEST(ColorConvert, KeepsNeutralsAndLimitsSaturatedRed) {
  EXPECT_EQ(p3_to_srgb(128, 128, 128), (Rgb{128, 128, 128}));
  EXPECT_EQ(p3_to_srgb(0, 0, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(p3_to_srgb(255, 255, 255), (Rgb{255, 255, 255}));
  EXPECT_EQ(p3_to_srgb(255, 0, 0), (Rgb{255, 0, 0}));
}

TEST(Downsample, ExactHalvingAveragesTwoByTwoAndPadsRows) {
  Buffer src(8, 4, 40);
  const auto img = downsample(src.view, 4, 2, false);
  EXPECT_EQ(img.stride, 64u);
  ASSERT_EQ(img.bytes.size(), 128u);
  // Target (1, 1) averages source (2..3, 2..3): B = (2+3+2+3)/4 = 2, G = 2, R = (4+5+5+6)/4 = 5.
  const std::uint8_t* p = &img.bytes[64 + 4];
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p[2], 5);
  EXPECT_EQ(p[3], 255);
  EXPECT_EQ(img.bytes[16], 0);  // padding after the 4 pixels of row 0
}

TEST(Downsample, OtherRatiosAverageBoxes) {
  Buffer src(9, 3, 36);
  const auto img = downsample(src.view, 3, 1, false);
  // Box x 3..5, y 0..2: B = 4, G = 1, R = 5.
  const std::uint8_t* p = &img.bytes[4];
  EXPECT_EQ(p[0], 4);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(p[2], 5);
}

TEST(Downsample, EmptyOrUnreadableBufferGivesNoBytes) {
  Buffer src(4, 4, 16);
  EXPECT_TRUE(downsample(src.view, 0, 2, false).bytes.empty());
  PixelBuffer short_view{std::span(src.bytes).first(20), 4, 4, 16};
  EXPECT_TRUE(downsample(short_view, 2, 2, false).bytes.empty());
  EXPECT_FALSE(extract_bgra(short_view).has_value());
}

TEST(CropAndDownsample, SameSizeCopiesIncludingAlpha) {
  Buffer src(6, 6, 32);
  const auto img = crop_and_downsample(src.view, {2, 1, 3, 2}, 3, 2, false);
  ASSERT_EQ(img.bytes.size(), 128u);
  const std::uint8_t* p = &img.bytes[64 + 4];  // target (1, 1) = source (3, 2)
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p[2], 5);
  EXPECT_EQ(p[3], 7);
  // The rectangle outside the buffer is refused, not read.
  EXPECT_TRUE(crop_and_downsample(src.view, {4, 4, 4, 4}, 2, 2, false).bytes.empty());
}

TEST(ExtractBgra, CopiesRowsAsStored) {
  Buffer src(3, 2, 16);
  const auto out = extract_bgra(src.view);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->bytes, src.bytes);
  EXPECT_EQ(out->stride, 16u);
}

TEST(BilinearResize, PointSamplesTopLeft) {
  std::vector<std::uint8_t> rgb(4 * 4 * 3);
  for (std::size_t i = 0; i < 16; ++i) rgb[i * 3] = static_cast<std::uint8_t>(i);
  const auto out = bilinear_resize(rgb, 4, 4, 2, 2);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[3], 2);
  EXPECT_EQ(out[6], 8);
  EXPECT_EQ(out[9], 10);
  EXPECT_TRUE(bilinear_resize(rgb, 4, 4, 0, 3).empty());
}

TEST(DrawCursor, PaintsScaledArrowAndClipsAtEdges) {
  std::vector<std::uint8_t> rgb(40 * 40 * 3, 100);
  draw_cursor(rgb, 40, 40, 0, 0, 2);
  const auto at = [&](int x, int y) { return rgb[(y * 40 + x) * 3]; };
  EXPECT_EQ(at(0, 0), 0);    // row 0 col 0 black
  EXPECT_EQ(at(1, 1), 0);
  EXPECT_EQ(at(2, 0), 100);  // transparent cell
  EXPECT_EQ(at(2, 4), 255);  // row 2 col 1 white
  EXPECT_EQ(at(15, 35), 0);  // row 17 col 7 black: the arrow is 24 x 36
  EXPECT_EQ(at(16, 36), 100);
  std::vector<std::uint8_t> edge(10 * 10 * 3, 100);
  draw_cursor(edge, 10, 10, 8, 0, 1);  // only columns 8 and 9 exist
  EXPECT_EQ(edge[(0 * 10 + 8) * 3], 0);
  EXPECT_EQ(edge[(2 * 10 + 9) * 3], 255);
}

TEST(EncodeJpeg, RefusesSizesAndShortInput) {
  std::vector<std::uint8_t> rgb(16 * 3);
  EXPECT_EQ(encode_jpeg(rgb, 65536, 1, 80).error(), "JPEG encode hatasi: boyut 65536x1 desteklenmiyor");
  EXPECT_EQ(encode_jpeg(rgb, 0, 4, 80).error(), "JPEG encode hatasi: boyut 0x4 desteklenmiyor");
  EXPECT_FALSE(encode_jpeg(rgb, 8, 8, 80).has_value());
}

std::vector<std::uint8_t> decode_jpeg(std::span<const std::uint8_t> jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(sub, TJSAMP_420);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return rgb;
}

TEST(JpegAdaptiveCodec, EncodesDecodablePicturesAtControllerQuality) {
  auto codec = selection::candidates::create_jpeg({30, 10, 80, 40});
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->name(), "jpeg");
  EXPECT_FALSE(codec->can_reconfigure());
  const auto rgb = testing::pattern_rgb(320, 240, 5);
  const auto bgra = testing::rgb_to_bgra(rgb, 320, 240, 1344);
  auto frame = codec->encode_bgra(bgra, 320, 240, 1344, 1);  // the quality argument is ignored
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_TRUE(frame->keyframe);
  EXPECT_EQ(frame->timestamp, 0u);
  int w = 0, h = 0;
  const auto decoded = decode_jpeg(frame->data, w, h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GT(testing::psnr(decoded, rgb), 30.0);

  // Congestion lowers the frame rate first; a lower quality gives a smaller picture.
  codec->adjust_bitrate(1, 0);
  EXPECT_EQ(codec->current_frame_params(), (encoder::FrameParams{28, 80}));
  auto* jpeg = dynamic_cast<jpeg_adaptive::JpegAdaptiveCodec*>(codec.get());
  ASSERT_NE(jpeg, nullptr);
  for (int i = 0; i < 200; ++i) codec->adjust_bitrate(3, 0);
  EXPECT_EQ(codec->current_frame_params(), (encoder::FrameParams{10, 40}));
  auto small = codec->encode(rgb, 320, 240, 100);
  ASSERT_TRUE(small.has_value());
  EXPECT_LT(small->data.size(), frame->data.size());
}

TEST(JpegCompressor, ReadsCapturedRowsAsTheyAreAcrossSizes) {
  JpegCompressor jpeg;
  // The padding byte is whatever the server left there, and rows carry a tail.
  for (const auto& [w, h, stride] : {std::tuple{64u, 32u, 320u}, std::tuple{320u, 240u, 1344u}, std::tuple{96u, 64u, 448u}}) {
    const auto rgb = testing::pattern_rgb(w, h, 3);
    auto bgrx = testing::rgb_to_bgra(rgb, w, h, stride);
    for (std::size_t i = 3; i < bgrx.size(); i += 4) bgrx[i] = static_cast<std::uint8_t>(i * 7);
    bgrx.resize(stride * (h - 1) + w * 4);  // the last row's tail may be missing
    auto out = jpeg.bgrx(bgrx, w, h, stride, 90);
    ASSERT_TRUE(out.has_value()) << out.error();
    int dw = 0, dh = 0;
    EXPECT_GT(testing::psnr(decode_jpeg(*out, dw, dh), rgb), 30.0) << w << "x" << h;
    EXPECT_EQ(dw, int(w));
    EXPECT_EQ(dh, int(h));
  }
  std::vector<std::uint8_t> short_rows(64 * 4 * 8 - 1);
  EXPECT_EQ(jpeg.bgrx(short_rows, 64, 8, 256, 80).error(), "JPEG encode hatasi: BGRA verisi kisa (2047 bayt)");
  EXPECT_FALSE(jpeg.bgrx(short_rows, 64, 4, 200, 80).has_value()) << "a stride shorter than a row";
  EXPECT_EQ(jpeg.bgrx(short_rows, 0, 4, 256, 80).error(), "JPEG encode hatasi: boyut 0x4 desteklenmiyor");
}

}  // namespace
}  // namespace talvenor::encoder::software::image
