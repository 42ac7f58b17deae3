// Every H.264/H.265 encoder, run on a moving pattern and checked by decoding
// its output with FFmpeg.
#include "encoder/direct/x264_codec.h"
#include "encoder/direct/x265_codec.h"
#include "encoder/ffmpeg/ffmpeg_codec.h"
#include "encoder/selection/candidates.h"
#include "video_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace talvenor::encoder {
namespace {

using codec::CodecFamily;
using codec::QualityMode;
using idr_cadence::IdrCadence;

using encoder::EncoderParams;
using encoder::FrameCodec;

// One encoder under test. The factory returns the encoder behind the common interface or an error
// text, which lets the same test bodies run on every implementation.
struct EncoderCase {
  std::string name;
  bool hevc = false;
  std::function<std::expected<std::unique_ptr<FrameCodec>, std::string>(const EncoderParams&)> create;
};

EncoderParams params(std::uint32_t w, std::uint32_t h, std::uint32_t kbps, bool hevc) {
  return testing::encoder_params(w, h, kbps, hevc ? CodecFamily::H265 : CodecFamily::H264);
}

// In H.265 the slice types lie at the bottom of the range, up to 21 (CRA). In H.264 type 1 is an
// ordinary slice and type 5 an IDR slice.
bool is_slice(int type, bool hevc) { return hevc ? type <= 21 : (type == 1 || type == 5); }
// H.265 has two IDR types. CRA is a random access point too, but is deliberately not counted, so a
// frame marked as a keyframe has to hold a real IDR.
bool is_idr(int type, bool hevc) { return hevc ? (type == 19 || type == 20) : type == 5; }

// Parameter sets first on keyframes, exactly one slice per picture.
void expect_shape(const encoder::EncodedFrame& frame, bool hevc) {
  const auto types = testing::nal_types(frame.data, hevc);
  int slices = 0;
  bool idr = false;
  for (int t : types) {
    if (is_slice(t, hevc)) ++slices;
    if (is_idr(t, hevc)) idr = true;
  }
  EXPECT_EQ(slices, 1);
  EXPECT_EQ(idr, frame.keyframe);
  if (frame.keyframe) {
    // The length is asserted first because the ranges below would run past the end of a shorter
    // list: H.265 needs three parameter sets and a slice, H.264 two and a slice.
    ASSERT_GE(types.size(), hevc ? 4u : 3u);
    if (hevc) {
      // VPS, SPS and PPS, in this order.
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
    } else {
      // SPS, then PPS.
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 2), (std::vector<int>{7, 8}));
    }
  }
  ASSERT_GE(frame.data.size(), 4u);
  // The fourth byte is 1 only with the long start code 00 00 00 01; with the short one the 1 would
  // be the third byte.
  EXPECT_EQ(frame.data[3], 1);
}

class EncoderTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderTest, DecodesWithQualityAndKeyframesWhereRequested) {
  const auto& c = GetParam();
  auto codec = c.create(params(320, 240, 3000, c.hevc));
  ASSERT_TRUE(codec.has_value()) << codec.error();
  (*codec)->set_idr_cadence(IdrCadence::OnDemand);
  testing::Decoder decoder(c.hevc);
  std::uint32_t last_ts = 0;
  for (int i = 0; i < 30; ++i) {
    // On demand, a keyframe comes only at the start and where it is asked for. The request is made
    // before encoding, so picture 17 itself has to be the keyframe.
    if (i == 17) (*codec)->set_force_keyframe();
    const auto rgb = testing::pattern_rgb(320, 240, i);
    // RGB and BGRA input alternate within one stream. The BGRA rows are 1300 bytes long for 1280
    // bytes of pixels, so an encoder that ignored the stride would shear the picture and fail the
    // quality check below.
    auto frame = i % 2 == 0 ? (*codec)->encode(rgb, 320, 240, 0)
                            : (*codec)->encode_bgra(testing::rgb_to_bgra(rgb, 320, 240, 1300), 320, 240, 1300, 0);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->keyframe, i == 0 || i == 17) << i;
    expect_shape(*frame, c.hevc);
    if (i > 0) {
      // The difference is unsigned, so it stays positive when the 32-bit timestamp wraps around
      // and is 0 only for a repeated one.
      EXPECT_GT(frame->timestamp - last_ts, 0u);
    }
    last_ts = frame->timestamp;
    // One decoder takes the whole stream, and each packet must give its picture at once: an
    // encoder that held frames back would fail here.
    auto picture = decoder.decode(frame->data);
    ASSERT_TRUE(picture.has_value()) << i << ": " << picture.error();
    EXPECT_GT(testing::psnr(picture->rgb, rgb), 30.0) << i;
    if (frame->keyframe) {
      // A decoder with no history shows that the keyframe carries its own parameter sets and
      // refers to nothing earlier.
      testing::Decoder alone(c.hevc);
      EXPECT_TRUE(alone.decode(frame->data).has_value()) << "keyframe " << i << " needs earlier data";
    }
  }
}

TEST_P(EncoderTest, PeriodicCadenceFollowsTheModeInterval) {
  const auto& c = GetParam();
  auto p = params(128, 96, 1500, c.hevc);
  p.quality_mode = QualityMode::MinLatency;
  auto codec = c.create(p);
  ASSERT_TRUE(codec.has_value()) << codec.error();
  // In this mode the H.265 encoders use half the H.264 interval. The loop runs one frame past two
  // intervals so that the third keyframe, at 60 or 120, is still inside it.
  const std::uint32_t interval = c.hevc ? 30 : 60;
  std::vector<int> keyframes;
  for (int i = 0; i < static_cast<int>(interval * 2 + 1); ++i) {
    auto frame = (*codec)->encode(testing::pattern_rgb(128, 96, i), 128, 96, 0);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    if (frame->keyframe) keyframes.push_back(i);
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0, static_cast<int>(interval), static_cast<int>(interval * 2)}));
}

// Repeated pictures are never periodic keyframes, but they count: the first
// fresh picture once the interval has passed is one, even when a repeat
// took the frame the interval ended on.
TEST_P(EncoderTest, APeriodicKeyframeSteppedOverByRepeatsComesWithTheNextPicture) {
  const auto& c = GetParam();
  auto p = params(128, 96, 1500, c.hevc);
  p.quality_mode = QualityMode::MinLatency;
  auto codec = c.create(p);
  ASSERT_TRUE(codec.has_value()) << codec.error();
  const std::uint32_t interval = c.hevc ? 30 : 60;
  const auto still = testing::rgb_to_bgra(testing::pattern_rgb(128, 96, 0), 128, 96, 512);
  ASSERT_TRUE((*codec)->encode_bgra(still, 128, 96, 512, 0).value().keyframe);
  // The repeats run past the interval. For H.264 they take frames 1 to 64, so the keyframe due at
  // 60 falls on a repeat and moves to the fresh picture at 65.
  for (std::uint32_t i = 1; i < interval + 5; ++i) {
    auto repeat = (*codec)->encode_bgra_repeat(still, 128, 96, 512, 0);
    ASSERT_TRUE(repeat.has_value()) << repeat.error();
    EXPECT_FALSE(repeat->keyframe) << "repeat " << i;
  }
  auto fresh = (*codec)->encode(testing::pattern_rgb(128, 96, 1), 128, 96, 0);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_TRUE(fresh->keyframe);
  auto next = (*codec)->encode(testing::pattern_rgb(128, 96, 2), 128, 96, 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->keyframe) << "the period starts again from there";
}

TEST_P(EncoderTest, ReconfigureToNewSizeStartsWithKeyframe) {
  const auto& c = GetParam();
  auto codec = c.create(params(320, 240, 2000, c.hevc));
  ASSERT_TRUE(codec.has_value()) << codec.error();
  // A few frames come first so that the keyframe after the change of size cannot be explained by
  // the start of the stream.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*codec)->encode(testing::pattern_rgb(320, 240, i), 320, 240, 0));
  ASSERT_TRUE((*codec)->can_reconfigure());
  ASSERT_TRUE((*codec)->reconfigure(480, 272).has_value());
  const auto rgb = testing::pattern_rgb(480, 272, 3);
  auto frame = (*codec)->encode(rgb, 480, 272, 0);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_TRUE(frame->keyframe);
  // Decoding without history proves that the new size is announced in the keyframe's own parameter
  // sets.
  testing::Decoder alone(c.hevc);
  auto picture = alone.decode(frame->data);
  ASSERT_TRUE(picture.has_value()) << picture.error();
  EXPECT_EQ(picture->width, 480u);
  EXPECT_EQ(picture->height, 272u);
  EXPECT_GT(testing::psnr(picture->rgb, rgb), 30.0);
  // An odd size cannot be coded in 4:2:0 and is refused.
  EXPECT_FALSE((*codec)->reconfigure(481, 272).has_value());
}

TEST_P(EncoderTest, BadInputFailsWithoutMovingTheStream) {
  const auto& c = GetParam();
  auto codec = c.create(params(64, 64, 1500, c.hevc));
  ASSERT_TRUE(codec.has_value()) << codec.error();
  const auto rgb = testing::pattern_rgb(64, 64, 0);
  // One byte too few is enough to be refused; the length is checked against the size given in the
  // call.
  auto short_frame = (*codec)->encode(std::span(rgb).first(rgb.size() - 1), 64, 64, 0);
  ASSERT_FALSE(short_frame.has_value());
  EXPECT_EQ(short_frame.error(), "RGB buffer cok kucuk");
  EXPECT_FALSE((*codec)->encode_bgra(std::span(rgb).first(100), 64, 64, 256, 0).has_value());
  // A short picture of another size must not take the session to that size.
  EXPECT_FALSE((*codec)->encode_bgra(std::span(rgb).first(100), 128, 128, 512, 0).has_value());
  // After the failures the first good picture must still be the opening keyframe at the old size.
  // A failed call that had counted as a frame or resized the session would show here.
  auto first = (*codec)->encode(rgb, 64, 64, 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->keyframe);
  EXPECT_FALSE((*codec)->encode_nv12({}, {}, 64, 64, 64, 64, 0).has_value());
}

// Noise keeps the encoder at its rate limit, so the bitrate shows in the size.
TEST_P(EncoderTest, LowerBitrateGivesSmallerFrames) {
  const auto& c = GetParam();
  auto p = params(640, 352, 8000, c.hevc);
  // At this quality the policy sets no minimum quantiser, so that limit does not hold the frames
  // small and the bitrate decides their size.
  p.quality = 95;
  auto created = c.create(p);
  ASSERT_TRUE(created.has_value()) << created.error();
  FrameCodec& codec = **created;
  // A fixed seed gives the same noise on every run, which keeps the size comparison repeatable.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgb(640 * 352 * 3);
  const auto run = [&](int frames) {
    std::size_t bytes = 0;
    for (int i = 0; i < frames; ++i) {
      // The gradient reaches 159 and the noise 31, so the sum of at most 190 fits a byte without
      // wrapping.
      for (std::size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<std::uint8_t>((k / 3 % 640) / 4 + (rng() & 31));
      auto frame = codec.encode(rgb, 640, 352, 0);
      EXPECT_TRUE(frame.has_value());
      if (frame) bytes += frame->data.size();
    }
    return bytes;
  };
  // These frames are not measured: they hold the opening keyframe and give the rate control time
  // to settle.
  run(10);
  const std::size_t high = run(30);
  const double before = *codec.learned_bitrate_ratio();
  // Losses reported over several seconds take the ramp to its floor.
  const adaptive::Instant t0{};
  // Casting to a reference throws if the encoder is not a SessionCodec, so all the encoders in the
  // suite have to derive from it.
  auto& session = dynamic_cast<direct::SessionCodec&>(codec);
  // The calls are a second apart because the ramp makes at most one cut per second; closer
  // together, most of them would do nothing.
  for (int s = 0; s < 6; ++s) session.adjust_bitrate_at(5, t0 + std::chrono::seconds(s));
  EXPECT_LT(*codec.learned_bitrate_ratio(), before);
  // The sink asks for a keyframe after the losses; H.265 takes the new rate there.
  codec.set_force_keyframe();
  // Again left out of the count, so the large forced keyframe does not weigh on the lower figure.
  run(10);
  const std::size_t low = run(30);
  EXPECT_LT(static_cast<double>(low), static_cast<double>(high) * 0.75) << "high " << high << " low " << low;
}

// The factories return their concrete type, while a test case stores one signature for all
// encoders, so the pointer is moved into one to the base class and the error is passed on.
std::expected<std::unique_ptr<FrameCodec>, std::string> make_x264(const EncoderParams& p) {
  auto codec = direct::x264_codec::H264Codec::try_new(p);
  if (!codec) return std::unexpected(codec.error());
  return std::unique_ptr<FrameCodec>(std::move(*codec));
}

std::expected<std::unique_ptr<FrameCodec>, std::string> make_x265(const EncoderParams& p) {
  // An empty Measured has no cost curve, so the encoder opens with speed first.
  auto codec = direct::x265_codec::H265Codec::try_new_with_quality(p, true, priority::Measured{});
  if (!codec) return std::unexpected(codec.error());
  return std::unique_ptr<FrameCodec>(std::move(*codec));
}

// Serves both families. The lambdas in the list below fix the family, because a test case's
// factory takes only the parameters.
std::expected<std::unique_ptr<FrameCodec>, std::string> make_lav(CodecFamily family, const EncoderParams& p) {
  auto codec = ffmpeg::FfmpegCodec::try_new(family, p, true, priority::Measured{});
  if (!codec) return std::unexpected(codec.error());
  return std::unique_ptr<FrameCodec>(std::move(*codec));
}

// Each name becomes part of the test name, so GoogleTest requires it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Encoders, EncoderTest,
                         ::testing::Values(EncoderCase{"x264_direct", false, make_x264},
                                           EncoderCase{"x265_direct", true, make_x265},
                                           EncoderCase{"x264_ffmpeg", false,
                                                       [](const EncoderParams& p) { return make_lav(CodecFamily::H264, p); }},
                                           EncoderCase{"x265_ffmpeg", true,
                                                       [](const EncoderParams& p) { return make_lav(CodecFamily::H265, p); }}),
                         [](const auto& info) { return info.param.name; });

TEST(X264Direct, ControllerStartsAtRatioAndReconfigureUsesSizeDefault) {
  auto p = params(1280, 720, 4000, false);
  p.start_ratio = 0.5;
  auto codec = direct::x264_codec::H264Codec::try_new(p);
  ASSERT_TRUE(codec.has_value()) << codec.error();
  // This refers to the codec's own controller, so the checks further down see the values after
  // each change.
  const auto& c = (*codec)->controller();
  EXPECT_EQ(c.target_bps, 4000000u);
  // The start ratio applies to the controller alone: 4,000,000 * 0.5 = 2,000,000.
  EXPECT_EQ(c.current_bps, 2000000u);
  EXPECT_EQ(c.minimum_bps, 1500000u);
  EXPECT_EQ(c.idr_interval, 120u);
  EXPECT_DOUBLE_EQ(*(*codec)->learned_bitrate_ratio(), 0.5);
  EXPECT_EQ((*codec)->session_bitrate(), 4000000u);  // the library runs at the target until the first change
  // A new size starts again at the full target and drops the learned ratio, so current rises from
  // 2,000,000 to 4,000,000.
  ASSERT_TRUE((*codec)->reconfigure(1920, 1080).has_value());
  EXPECT_EQ(c.target_bps, 4000000u);
  EXPECT_EQ(c.current_bps, 4000000u);
  (*codec)->set_quality_mode(QualityMode::MinLatency);
  // This mode takes 60% of 4,000,000. Here the session follows at once, with no loss report
  // needed.
  EXPECT_EQ(c.target_bps, 2400000u);
  EXPECT_EQ(c.idr_interval, 60u);
  EXPECT_EQ((*codec)->session_bitrate(), 2400000u);
}

TEST(X265Direct, NalRelabellingNeverTurnsCraOrBlaIntoIdr) {
  // Ordinary slice types from 2 up collapse into 1, and IDR type 20 becomes 19. Types 16 to 18
  // (BLA) and 21 (CRA) must keep their numbers, since a decoder treats the pictures that follow
  // them differently from those after an IDR. Parameter sets pass unchanged.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 1}, {9, 1}, {16, 16}, {17, 17}, {18, 18},
                                       {19, 19}, {20, 19}, {21, 21}, {32, 32}, {35, 35}};
  for (const auto& [in, out] : cases) EXPECT_EQ(direct::rewritten_nal_type(in), out) << in;
}

TEST(X265Direct, TargetsQuantiserAndReconfigure) {
  auto p = params(1280, 720, 5000, true);
  p.quality = 85;
  // Fixed{true} settles the choice in favour of quality without any measurement.
  auto codec = direct::x265_codec::H265Codec::try_new_with_quality(p, true, priority::Fixed{true});
  ASSERT_TRUE(codec.has_value()) << codec.error();
  const auto& c = (*codec)->controller();
  EXPECT_EQ(c.target_bps, 5000000u);
  EXPECT_EQ(c.minimum_bps, 2000000u);
  EXPECT_EQ(c.idr_interval, 120u);
  EXPECT_EQ((*codec)->min_qp(), 26);
  EXPECT_TRUE((*codec)->quality_first());
  ASSERT_TRUE((*codec)->reconfigure(1920, 1080).has_value());
  // The size default is 3 bits per pixel, rounded down to whole kilobits: 6,220,800 becomes
  // 6,220,000. The configured 5,000,000 applied only to the opening size.
  EXPECT_EQ(c.target_bps, 1920u * 1080u * 3u / 1000u * 1000u);
  EXPECT_EQ(c.minimum_bps, 2000000u);
  p.quality = 95;
  auto plain = direct::x265_codec::H265Codec::try_new_with_quality(p, true, priority::Measured{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->min_qp(), std::nullopt);
  EXPECT_FALSE((*plain)->quality_first());  // nothing measured: speed first
}

TEST(X265Direct, Nv12FramesKeyframeOnlyFirstAndForced) {
  auto codec = direct::x265_codec::H265Codec::try_new_with_quality(params(64, 64, 1500, true), true, priority::Measured{});
  ASSERT_TRUE(codec.has_value()) << codec.error();
  // NV12 has one chroma pair for four pixels, so the second plane has half the rows at the same
  // width. 128 is neutral chroma.
  std::vector<std::uint8_t> y(64 * 64, 90), uv(64 * 32, 128);
  std::vector<int> keyframes;
  // The run passes frame 120, the interval seen in the test above, and still expects no keyframe
  // there after the forced one at 50.
  for (int i = 0; i < 130; ++i) {
    if (i == 50) (*codec)->set_force_keyframe();
    // One pixel changes per frame so that the pictures differ; the modulo keeps the index inside
    // the plane.
    y[static_cast<std::size_t>(i) * 7 % y.size()] = 250;
    auto frame = (*codec)->encode_nv12(y, uv, 64, 64, 64, 64, 0);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    if (frame->keyframe) keyframes.push_back(i);
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0, 50}));
  EXPECT_FALSE((*codec)->encode_nv12(std::span(y).first(10), uv, 64, 64, 64, 64, 0).has_value());
}

// The library codes on at its opening rate, so a new rate waits for a keyframe.
TEST(X265Direct, NewRateTakesEffectAtTheNextKeyframe) {
  auto codec = direct::x265_codec::H265Codec::try_new_with_quality(params(320, 240, 6000, true), true,
                                                                    priority::Measured{});
  ASSERT_TRUE(codec.has_value()) << codec.error();
  auto& c = **codec;
  const auto encode = [&](int i) {
    auto frame = c.encode(testing::pattern_rgb(320, 240, i), 320, 240, 0);
    EXPECT_TRUE(frame.has_value());
    return frame ? frame->keyframe : false;
  };
  EXPECT_TRUE(encode(0));
  const adaptive::Instant t0{};
  // Each report comes a second after the last, so the ramp can cut every time. The codec only
  // notes the lower rate as pending.
  for (int s = 0; s < 4; ++s) c.adjust_bitrate_at(5, t0 + std::chrono::seconds(s));
  const std::uint32_t wanted = c.controller().current_bps;
  ASSERT_LT(wanted, 6000000u);
  EXPECT_EQ(c.pending_bitrate(), wanted);
  // An ordinary frame neither applies the waiting rate nor turns into a keyframe to do so; the
  // session stays at 6,000,000.
  EXPECT_FALSE(encode(1));
  EXPECT_EQ(c.session_bitrate(), 6000000u);
  c.set_force_keyframe();
  EXPECT_TRUE(encode(2));
  // The forced keyframe takes the waiting rate with it and clears the pending value.
  EXPECT_EQ(c.session_bitrate(), wanted);
  EXPECT_EQ(c.pending_bitrate(), std::nullopt);
  // A mode change shows on the very next frame.
  c.set_quality_mode(QualityMode::MaxQuality);
  // Unlike a loss, a mode change brings its own keyframe and needs no request.
  EXPECT_TRUE(encode(3));
  EXPECT_EQ(c.session_bitrate(), c.controller().target_bps);
  EXPECT_FALSE(encode(4));
}

TEST(FfmpegH265, QualityModeReopensAtMostEveryBrakePeriod) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 100s;
  auto p = params(128, 96, 6000, true);
  // The codec reads the time through the lambda, so the test moves the brake forward by changing
  // now.
  auto codec = ffmpeg::FfmpegCodec::try_new(CodecFamily::H265, p, true, priority::Measured{}, [&] { return now; });
  ASSERT_TRUE(codec.has_value()) << codec.error();
  auto& c = **codec;
  const auto frame = [&](int i) { return c.encode(testing::pattern_rgb(128, 96, i), 128, 96, 0); };
  ASSERT_TRUE(frame(0));
  ASSERT_TRUE(frame(1));
  c.set_quality_mode(QualityMode::MaxQuality);  // no reopen before: applied at once
  // For this encoder the quality mode means 1.5 times the 6,000,000 target, and the latency mode
  // below half of it.
  EXPECT_EQ(c.encoder_bitrate(), 9000000u);
  auto next = frame(2);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->keyframe);
  now += 500ms;
  c.set_quality_mode(QualityMode::MinLatency);  // within the brake: waits
  EXPECT_EQ(c.pending_mode_bitrate(), 3000000u);
  EXPECT_EQ(c.encoder_bitrate(), 9000000u);
  now += 500ms;
  // One second after the reopen the change still waits, so this picture is an ordinary frame.
  next = frame(3);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->keyframe);
  now += 600ms;  // 1.6 s after the reopen
  // At 1.6 s the brake has run out, and the waiting change is applied by the next encode call, not
  // by a timer.
  next = frame(4);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->keyframe);
  EXPECT_EQ(c.encoder_bitrate(), 3000000u);
  EXPECT_EQ(c.pending_mode_bitrate(), std::nullopt);
  // A pending bitrate equal to what a reopen for another reason uses is dropped.
  c.set_quality_mode(QualityMode::Balanced);
  EXPECT_EQ(c.pending_mode_bitrate(), 6000000u);
  // 2000 * 1000 * 3 = 6,000,000, the same as the waiting rate, so the reopen for the new size
  // already covers it and a second one would only cost another keyframe.
  ASSERT_TRUE(c.reconfigure(2000, 1000).has_value());  // size default 6000 kbit/s
  EXPECT_EQ(c.pending_mode_bitrate(), std::nullopt);
}

TEST(Candidates, FixedOrderAndPriority) {
  namespace cand = selection::candidates;
  const auto h264 = cand::table(CodecFamily::H264);
  const auto h265 = cand::table(CodecFamily::H265);
  ASSERT_FALSE(h264.empty());
  // Asserted, not just expected, because the indexing below relies on both sizes.
  ASSERT_EQ(h264.size(), 2u);
  ASSERT_EQ(h265.size(), 2u);
  EXPECT_EQ(h264[0].id, "x264-ffmpeg");
  EXPECT_EQ(h264[0].label, "x264 (FFmpeg)");
  EXPECT_EQ(h264[1].id, "x264");
  EXPECT_EQ(h265[0].id, "x265-ffmpeg");
  EXPECT_EQ(h265[1].id, "x265");
  EXPECT_FALSE(h264[0].priority_aware);
  EXPECT_TRUE(h265[0].priority_aware && h265[1].priority_aware);
  // The fixed order starts with FFmpeg; a "direct" backend skips it silently.
  auto first = cand::create_first(CodecFamily::H264, params(64, 64, 1000, false));
  // Both encoders of a family report the same family, so the concrete type is what tells which
  // candidate was chosen.
  EXPECT_NE(dynamic_cast<ffmpeg::FfmpegCodec*>(first.get()), nullptr);
  auto direct_only = params(64, 64, 1000, true);
  direct_only.backend = preferences::EncoderBackend::Direct;
  auto second = cand::create_first(CodecFamily::H265, direct_only);
  EXPECT_NE(dynamic_cast<direct::x265_codec::H265Codec*>(second.get()), nullptr);
  // JPEG has no candidates here, and creating one gives a null pointer instead of an error.
  EXPECT_TRUE(cand::table(CodecFamily::Jpeg).empty());
  EXPECT_EQ(cand::create_first(CodecFamily::Jpeg, params(64, 64, 1000, false)), nullptr);
  auto h264_codec = cand::create_first(CodecFamily::H264, params(64, 64, 1000, false));
  ASSERT_NE(h264_codec, nullptr);
  EXPECT_EQ(h264_codec->family(), CodecFamily::H264);
  auto h265_codec = cand::create_first(CodecFamily::H265, params(64, 64, 1000, true));
  ASSERT_NE(h265_codec, nullptr);
  EXPECT_EQ(h265_codec->family(), CodecFamily::H265);

  using priority::Fixed;
  using priority::Measured;
  // Gives the fixed choice, or nothing for a measured source. Nothing is not equal to false, so a
  // measured source cannot pass as speed first in the checks below.
  const auto fixed = [](const priority::PrioritySource& s) -> std::optional<bool> {
    if (const auto* f = std::get_if<Fixed>(&s)) return f->quality_first;
    return std::nullopt;
  };
  // H.264 stays at speed first even with 1. For H.265 a leading 0 wins over the second number,
  // while a leading 2 lets it decide: 1 asks for quality and 2 for a measurement. An unknown id
  // falls back to speed.
  EXPECT_EQ(fixed(cand::resolve_priority(1, 1, CodecFamily::H264, "x264")), false);
  EXPECT_EQ(fixed(cand::resolve_priority(2, 1, CodecFamily::H265, "x265")), true);
  EXPECT_EQ(fixed(cand::resolve_priority(0, 1, CodecFamily::H265, "x265")), false);
  EXPECT_EQ(fixed(cand::resolve_priority(2, 2, CodecFamily::H265, "nope")), false);
  EXPECT_EQ(fixed(cand::resolve_priority(2, 1, CodecFamily::H265, "x265-ffmpeg")), true);
  const auto measured = cand::resolve_priority(2, 2, CodecFamily::H265, "x265");
  ASSERT_TRUE(std::holds_alternative<Measured>(measured));
  // The source is Measured although no curve exists yet; priority::decide turns that into speed
  // first.
  EXPECT_FALSE(std::get<Measured>(measured).curve.has_value());
}

}  // namespace
}  // namespace talvenor::encoder
