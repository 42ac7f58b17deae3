// The FFmpeg encoders beyond what every encoder shares: NV12 input, the
// statistics and packet lines, and how libx265 takes a new rate.
#include "encoder/ffmpeg/convert.h"
#include "encoder/ffmpeg/ffmpeg_codec.h"
#include "encoder/ffmpeg/stats.h"
#include "encoder/processors/i420.h"
#include "talvenor/log/testing.h"
#include "video_check.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace talvenor::encoder {
namespace {

using codec::CodecFamily;
using codec::QualityMode;
using namespace std::chrono_literals;

struct Nv12 {
  std::vector<std::uint8_t> y, uv;
  std::uint32_t y_stride, uv_stride;
};

// Padded strides, as a capture buffer has them.
Nv12 to_nv12(std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h) {
  processors::i420::I420Converter planes;
  EXPECT_TRUE(planes.convert_packed(processors::i420::Source::Rgb24, rgb, w, h, w * 3));
  Nv12 out{{}, {}, w + 64, w + 32};
  out.y.assign(static_cast<std::size_t>(out.y_stride) * h, 0);
  out.uv.assign(static_cast<std::size_t>(out.uv_stride) * (h / 2), 0);
  for (std::uint32_t r = 0; r < h; ++r) {
    std::copy_n(planes.plane(0) + static_cast<std::size_t>(r) * planes.stride(0), w,
                out.y.begin() + static_cast<std::ptrdiff_t>(r * out.y_stride));
  }
  for (std::uint32_t r = 0; r < h / 2; ++r) {
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      out.uv[r * out.uv_stride + 2 * x] = planes.plane(1)[r * planes.stride(1) + x];
      out.uv[r * out.uv_stride + 2 * x + 1] = planes.plane(2)[r * planes.stride(2) + x];
    }
  }
  return out;
}

class FfmpegNv12 : public ::testing::TestWithParam<CodecFamily> {};

TEST_P(FfmpegNv12, FramesDecodeAndShortPlanesAreRefused) {
  const bool hevc = GetParam() == CodecFamily::H265;
  auto codec = ffmpeg::FfmpegCodec::try_new(GetParam(), testing::encoder_params(320, 240, 3000, GetParam()), true, priority::Measured{});
  ASSERT_TRUE(codec.has_value()) << codec.error();
  auto& c = **codec;
  testing::Decoder decoder(hevc);
  for (int i = 0; i < 6; ++i) {
    const auto rgb = testing::pattern_rgb(320, 240, i);
    const auto nv12 = to_nv12(rgb, 320, 240);
    auto frame = i == 4 ? c.encode_nv12_repeat(nv12.y, nv12.uv, nv12.y_stride, nv12.uv_stride, 320, 240, 0)
                        : c.encode_nv12(nv12.y, nv12.uv, nv12.y_stride, nv12.uv_stride, 320, 240, 0);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->keyframe, i == 0) << i;
    auto picture = decoder.decode(frame->data);
    ASSERT_TRUE(picture.has_value()) << i << ": " << picture.error();
    EXPECT_GT(testing::psnr(picture->rgb, rgb), 30.0) << i;
  }
  const auto nv12 = to_nv12(testing::pattern_rgb(320, 240, 6), 320, 240);
  auto shorter = c.encode_nv12(nv12.y, std::span(nv12.uv).first(nv12.uv.size() - 40), nv12.y_stride, nv12.uv_stride,
                               320, 240, 0);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error(), fmt::format("NV12 tamponu kucuk: y={} uv={} ys=384 uvs=352 320x240", nv12.y.size(),
                                         nv12.uv.size() - 40));
  EXPECT_FALSE(c.encode_nv12(nv12.y, nv12.uv, 300, nv12.uv_stride, 320, 240, 0).has_value());
  // The refused frames left the stream intact.
  auto after = c.encode_nv12(nv12.y, nv12.uv, nv12.y_stride, nv12.uv_stride, 320, 240, 0);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_FALSE(after->keyframe);
  EXPECT_TRUE(decoder.decode(after->data).has_value());
}

INSTANTIATE_TEST_SUITE_P(Families, FfmpegNv12, ::testing::Values(CodecFamily::H264, CodecFamily::H265),
                         [](const auto& info) { return info.param == CodecFamily::H265 ? "h265" : "h264"; });

TEST(FfmpegStats, FirstBytesAreListedInHex) {
  EXPECT_EQ(ffmpeg::stats::first_bytes(std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0xac}),
            "[00, 00, 00, 01, 67, 64, 00, 28]");
  EXPECT_EQ(ffmpeg::stats::first_bytes(std::vector<std::uint8_t>{0xff}), "[ff]");
  EXPECT_EQ(ffmpeg::stats::first_bytes({}), "[]");
}

// 300 frames make one window; the first packets and receive calls are described.
TEST(FfmpegStats, WindowLineCountsSlicesOnceEvery300Frames) {
  for (const auto family : {CodecFamily::H264, CodecFamily::H265}) {
    const std::string label = family == CodecFamily::H265 ? "[ffmpeg-H265]" : "[ffmpeg-H264]";
    log::testing::CaptureLogs logs("info");
    auto codec = ffmpeg::FfmpegCodec::try_new(family, testing::encoder_params(64, 64, 1500, family), true, priority::Measured{});
    ASSERT_TRUE(codec.has_value()) << codec.error();
    (*codec)->set_idr_cadence(idr_cadence::IdrCadence::OnDemand);
    const auto bgra = testing::rgb_to_bgra(testing::pattern_rgb(64, 64, 0), 64, 64, 256);
    for (int i = 0; i < 301; ++i) {
      ASSERT_TRUE((*codec)->encode_bgra(bgra, 64, 64, 256, 0).has_value()) << i;
      if (i == 298) {
        EXPECT_EQ(logs.count(label + " asama (300 kare ort)"), 0u);
      }
    }
    EXPECT_EQ(logs.count(label + " asama (300 kare ort)"), 1u) << label;
    if (family == CodecFamily::H264) {
      EXPECT_EQ(logs.count("dilim I/P/B/diger=1/299/0/0 dilimsiz=0"), 1u);
    }
    EXPECT_EQ(logs.count(label + " paket: "), 3u);
    EXPECT_EQ(logs.count(label + " paket: "), logs.count("ilk 8 byte=[00, 00, 00, 01,"));
    EXPECT_EQ(logs.count(label + " receive_packet: ret="), 3u);
    EXPECT_EQ(logs.count(label + " encoder olusturuldu: 64x64 @ 30fps, hedef="), 1u);
  }
}

// The desktop policy has no peak limit, but libx264 gets one (it overshoots
// at every scene cut without): the policy line says what the encoder does.
TEST(FfmpegH264, ThePolicyLineShowsTheRateCapTheEncoderApplies) {
  log::testing::CaptureLogs logs("info");
  auto codec = ffmpeg::FfmpegCodec::try_new(CodecFamily::H264, testing::encoder_params(64, 64, 1500, CodecFamily::H264), true,
                                            priority::Measured{});
  ASSERT_TRUE(codec.has_value()) << codec.error();
  EXPECT_EQ(logs.count("hiz_siniri=yok"), 0u);
  EXPECT_EQ(logs.count("hiz_siniri=1500kbps/1500kbit"), 1u);
  EXPECT_EQ(logs.count("[ffmpeg-H264] hiz tavani: maxrate=1500kbps bufsize=1500kbit"), 1u);
}

// libx265 codes on at its opening rate, so the ramp reopens it where a
// keyframe is due anyway, no more often than the re-creation brake allows.
TEST(FfmpegH265, RampValueIsAppliedAtTheNextKeyframe) {
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  auto codec = ffmpeg::FfmpegCodec::try_new(CodecFamily::H265, testing::encoder_params(128, 96, 8000, CodecFamily::H265), true,
                                            priority::Measured{}, [&] { return now; });
  ASSERT_TRUE(codec.has_value()) << codec.error();
  auto& c = **codec;
  c.set_idr_cadence(idr_cadence::IdrCadence::OnDemand);
  int i = 0;
  const auto keyframe = [&] {
    auto frame = c.encode(testing::pattern_rgb(128, 96, i++), 128, 96, 0);
    EXPECT_TRUE(frame.has_value());
    return frame && frame->keyframe;
  };
  EXPECT_TRUE(keyframe());
  const adaptive::Instant t0{};
  c.adjust_bitrate_at(5, t0);
  const std::uint32_t lowered = c.controller().current_bps;
  ASSERT_LT(lowered, 8000000u);
  EXPECT_EQ(c.ramp_bitrate(), lowered);
  EXPECT_FALSE(keyframe());
  EXPECT_EQ(c.encoder_bitrate(), 8000000u);
  c.set_force_keyframe();
  EXPECT_TRUE(keyframe());
  EXPECT_EQ(c.encoder_bitrate(), lowered);
  EXPECT_EQ(c.ramp_bitrate(), std::nullopt);
  // Within the brake the next value waits even though a keyframe goes out.
  c.adjust_bitrate_at(5, t0 + 1s);
  const std::uint32_t lower = c.controller().current_bps;
  ASSERT_LT(lower, lowered);
  now += 1s;
  c.set_force_keyframe();
  EXPECT_TRUE(keyframe());
  EXPECT_EQ(c.encoder_bitrate(), lowered);
  EXPECT_EQ(c.ramp_bitrate(), lower);
  now += 600ms;
  c.set_force_keyframe();
  EXPECT_TRUE(keyframe());
  EXPECT_EQ(c.encoder_bitrate(), lower);
  // A quality mode replaces a waiting ramp value.
  c.adjust_bitrate_at(0, t0 + std::chrono::seconds(30));
  c.set_quality_mode(QualityMode::MinLatency);
  EXPECT_EQ(c.ramp_bitrate(), std::nullopt);
}

// Only a low-latency H.265 stream may go on without keyframes indefinitely.
TEST(FfmpegH265, OnDemandStreamStillRefreshesAfter2000InterFrames) {
  for (const bool low_latency : {false, true}) {
    auto p = testing::encoder_params(64, 64, 1500, CodecFamily::H265);
    p.low_latency = low_latency;
    auto codec = ffmpeg::FfmpegCodec::try_new(CodecFamily::H265, p, true, priority::Measured{});
    ASSERT_TRUE(codec.has_value()) << codec.error();
    (*codec)->set_idr_cadence(idr_cadence::IdrCadence::OnDemand);
    const auto bgra = testing::rgb_to_bgra(testing::pattern_rgb(64, 64, 0), 64, 64, 256);
    std::vector<int> keyframes;
    for (int i = 0; i < 2003; ++i) {
      // The refresh also reaches the repeat path, which follows no cadence.
      auto frame = i == 2001 ? (*codec)->encode_bgra_repeat(bgra, 64, 64, 256, 0)
                             : (*codec)->encode_bgra(bgra, 64, 64, 256, 0);
      ASSERT_TRUE(frame.has_value()) << i;
      if (frame->keyframe) keyframes.push_back(i);
    }
    EXPECT_EQ(keyframes, (low_latency ? std::vector<int>{0} : std::vector<int>{0, 2001})) << low_latency;
  }
}

// Screen pixels become limited-range BT.709, the colours the viewers decode:
// (Y, Cb, Cr) of a flat picture of each colour, from both converters.
struct FlatColour {
  std::uint8_t r, g, b;
  int y, cb, cr;
};
constexpr FlatColour kFlatColours[] = {
    {0x2a, 0x7f, 0x3c, 105, 107, 94},  // BT.601 would give 97, 111, 95
    {0xff, 0xff, 0xff, 235, 128, 128},
    {0x00, 0x00, 0x00, 16, 128, 128},
    {0xff, 0x00, 0x00, 63, 102, 240},
};

std::vector<std::uint8_t> flat_bgra(const FlatColour& c, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = c.b, bgra[i + 1] = c.g, bgra[i + 2] = c.r, bgra[i + 3] = 0xff;
  }
  return bgra;
}

TEST(ScreenColours, BothConvertersGiveLimitedRangeBt709) {
  // One direct converter for all: a picture of another size makes its
  // context anew, the same size reuses it; both keep the colours.
  processors::i420::I420Converter direct;
  std::uint32_t w = 64;
  for (const auto& c : kFlatColours) {
    SCOPED_TRACE(::testing::Message() << "rgb " << int(c.r) << "," << int(c.g) << "," << int(c.b) << " at " << w);
    const std::uint32_t h = w;
    const auto bgra = flat_bgra(c, w, h);
    ASSERT_TRUE(direct.convert_packed(processors::i420::Source::Bgra, bgra, w, h, w * 4));
    EXPECT_NEAR(direct.plane(0)[w / 2], c.y, 1);
    EXPECT_NEAR(direct.plane(1)[w / 4], c.cb, 1);
    EXPECT_NEAR(direct.plane(2)[w / 4], c.cr, 1);

    for (unsigned bands : {1u, 3u}) {
      auto banded = ffmpeg::convert::BandConverter::with_bands(w, h, bands);
      ASSERT_TRUE(banded) << banded.error();
      AVFrame* frame = av_frame_alloc();
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = w;
      frame->height = h;
      ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
      ASSERT_TRUE(banded->convert(bgra, w * 4, frame));
      const int last = int(h) - 1;  // a row of the last band
      EXPECT_NEAR(frame->data[0][last * frame->linesize[0] + w / 2], c.y, 1) << bands << " bands";
      EXPECT_NEAR(frame->data[1][(last / 2) * frame->linesize[1] + w / 4], c.cb, 1) << bands << " bands";
      EXPECT_NEAR(frame->data[2][(last / 2) * frame->linesize[2] + w / 4], c.cr, 1) << bands << " bands";
      av_frame_free(&frame);
    }
    if (&c == &kFlatColours[1]) w = 32;
  }
}

}  // namespace
}  // namespace talvenor::encoder
