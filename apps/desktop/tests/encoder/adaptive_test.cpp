/*
 * Checks the rules that steer encoding without running a real encoder: the bitrate ramp, the JPEG
 * frame rate and quality steps, the startup ratio, the cache for repeated pictures, the choice
 * between speed and quality, and the policy tables. Time is passed in as an instant or counted in
 * calls, so no test waits. The controllers and the cache carry state from one call to the next, so
 * the order of calls in their tests matters; the parsing and table checks do not depend on earlier
 * calls.
 */
#include "encoder/adaptive.h"
#include "encoder/policy.h"
#include "encoder/priority.h"
#include "encoder/repeat.h"

#include <gtest/gtest.h>

namespace talvenor::encoder {
namespace {

using codec::CodecFamily;
using codec::QualityMode;
using idr_cadence::IdrCadence;

using namespace std::chrono_literals;
using adaptive::AdaptiveBitrateController;
using adaptive::JpegAdaptiveController;

// Starts at the target with a floor of 30% of it, which is why the ratio ends at 0.3 once the
// floor is reached.
AdaptiveBitrateController ramp() {
  AdaptiveBitrateController c;
  c.target_bps = 4000000;
  c.minimum_bps = 1200000;
  c.current_bps = 4000000;
  return c;
}

TEST(AdaptiveBitrate, DecreasesAtMostOncePerSecondDownToMinimum) {
  auto c = ramp();
  const adaptive::Instant t0{};
  // Each cut keeps 60%: 4,000,000 becomes 2,400,000 and then 1,440,000. The next would be 864,000
  // and is held at the floor of 1,200,000. An empty result means that the rate did not change,
  // either because the last cut is less than a second old or because the floor is reached.
  EXPECT_EQ(c.on_frame_encoded_at(2, t0), 2400000u);
  EXPECT_EQ(c.on_frame_encoded_at(2, t0 + 500ms), std::nullopt);
  EXPECT_EQ(c.on_frame_encoded_at(2, t0 + 1000ms), 1440000u);
  EXPECT_EQ(c.on_frame_encoded_at(2, t0 + 2000ms), 1200000u);
  EXPECT_EQ(c.on_frame_encoded_at(2, t0 + 3000ms), std::nullopt);
  EXPECT_DOUBLE_EQ(c.learned_ratio(), 0.3);
}

TEST(AdaptiveBitrate, GrowsFivePercentPerCleanSecondUpToTarget) {
  auto c = ramp();
  const adaptive::Instant t0{};
  c.current_bps = 1200000;
  c.on_frame_encoded_at(1, t0);  // a loss at t0 starts the clean second
  EXPECT_EQ(c.on_frame_encoded_at(0, t0 + 999ms), std::nullopt);
  // 1,200,000 * 1.05 = 1,260,000, and the following second gives 1,323,000. The call at 1500 ms
  // comes only half a second after the last raise, so it changes nothing.
  EXPECT_EQ(c.on_frame_encoded_at(0, t0 + 1000ms), 1260000u);
  EXPECT_EQ(c.on_frame_encoded_at(0, t0 + 1500ms), std::nullopt);
  EXPECT_EQ(c.on_frame_encoded_at(0, t0 + 2000ms), 1323000u);
  // 3,900,000 * 1.05 = 4,095,000, which is held at the target; after that there is nothing left to
  // raise.
  c.current_bps = 3900000;
  EXPECT_EQ(c.on_frame_encoded_at(0, t0 + 3000ms), 4000000u);
  EXPECT_EQ(c.on_frame_encoded_at(0, t0 + 4000ms), std::nullopt);
}

TEST(JpegController, LowersFpsThenQualityWithCooldown) {
  // The values are positional. The second is the number of clean frames a recovery step needs,
  // followed further on by the highest and lowest fps (30, 10), the highest and lowest quality
  // (80, 40), and the current fps and quality.
  JpegAdaptiveController c{0, 30, 0, 30, 10, 80, 40, 30, 80};
  std::vector<std::pair<int, int>> changes;
  // Every call reports a loss, but the cooldown lets only some of them act. The fps falls from 30
  // to 10 by 2 in 10 steps, then the quality from 80 to 40 by 5 in 8 steps, and 200 calls are
  // enough for all 18.
  for (int i = 0; i < 200; ++i) {
    const auto step = c.on_frame_sent(0, 1);
    if (step.changed) changes.emplace_back(step.fps, step.quality);
  }
  ASSERT_EQ(changes.size(), 10u + 8u);
  EXPECT_EQ(changes.front(), std::make_pair(28, 80));
  EXPECT_EQ(changes[9], std::make_pair(10, 80));
  EXPECT_EQ(changes[10], std::make_pair(10, 75));
  EXPECT_EQ(changes.back(), std::make_pair(10, 40));
  // Recovery: 30 clean frames per step, quality first, then fps.
  c.cooldown = 0;
  // With the cooldown cleared, the count holds clean frames only: 13 steps of 3 reach 79 and the
  // 14th stops at 80.
  int calls = 0;
  while (c.quality < 80) {
    ++calls;
    c.on_frame_sent(0, 0);
  }
  EXPECT_EQ(calls, 30 * 14);  // 40 -> 80 by 3 (the last step limited)
  // Once quality is full again, the next 30 clean frames go to the frame rate, which rises by 1
  // and not by the 2 it fell.
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(c.on_frame_sent(0, 0).changed);
  const auto step = c.on_frame_sent(0, 0);
  EXPECT_TRUE(step.changed);
  EXPECT_EQ(step.fps, 11);
}

TEST(JpegController, BacklogThreshold) {
  // One clean frame is enough for a step here, so a single call shows which side of the limit a
  // backlog falls on: 262143 still counts as clean and 262144 as congestion.
  JpegAdaptiveController clean{0, 1, 0, 30, 10, 80, 40, 30, 70};
  EXPECT_EQ(clean.on_frame_sent(262143, 0).quality, 73);  // clean: quality up
  JpegAdaptiveController congested{0, 1, 0, 30, 10, 80, 40, 30, 70};
  EXPECT_EQ(congested.on_frame_sent(262144, 0).fps, 28);  // congestion: fps down
}

TEST(StartupRatio, AcceptsOnlyTenthToOne) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<double> expected;
  };
  // Spaces around the number are allowed and both ends of the range belong to it. The nan row
  // matters because every ordered comparison with NaN is false, so a test for being outside the
  // range would let it through.
  const Case cases[] = {{std::nullopt, std::nullopt}, {" 0.4 ", 0.4}, {"0.1", 0.1},   {"1.0", 1.0},
                        {"0.09", std::nullopt},      {"1.01", std::nullopt}, {"half", std::nullopt},
                        {"", std::nullopt},          {"nan", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(adaptive::parse_startup_ratio(c.text), c.expected) << c.text.value_or("-");
}

// Stands in for the wrapped encoder. It answers with a fixed byte, or with an error while fail is
// set, so the cache can be watched across both outcomes.
class FailingAfter final : public encoder::FrameCodec {
 public:
  bool fail = false;
  encoder::EncodeResult encode(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t,
                                            std::uint8_t) override {
    if (fail) return std::unexpected(std::string("boom"));
    return encoder::EncodedFrame{{1}, 0, true};
  }
  encoder::EncodeResult encode_nv12(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                                 std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                                 std::uint8_t) override {
    if (fail) return std::unexpected(std::string("boom"));
    return encoder::EncodedFrame{{2}, 0, true};
  }
  CodecFamily family() const override { return CodecFamily::H264; }
  void adjust_bitrate(std::uint32_t, std::uint64_t) override {}
};

TEST(RepeatableCodec, CachesSuccessfulInputsOnly) {
  auto inner = std::make_unique<FailingAfter>();
  // Ownership moves into the wrapper on the next line; this pointer stays valid as long as the
  // wrapper keeps the encoder.
  auto* raw = inner.get();
  repeat::RepeatableCodec codec(std::move(inner));
  const std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60};
  ASSERT_TRUE(codec.encode(rgb, 2, 1, 80).has_value());
  const auto* cached = std::get_if<repeat::CachedBgra>(&codec.cache());
  ASSERT_NE(cached, nullptr);
  // The RGB input is kept as BGRA with full alpha: 10, 20, 30 becomes 30, 20, 10, 255. Two pixels
  // of 4 bytes give the stride of 8.
  EXPECT_EQ(cached->bytes, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));
  EXPECT_EQ(cached->stride, 8u);
  codec.set_repeat_count(7);
  raw->fail = true;
  // A failed picture must leave both the cached bytes and the repeat count alone; had it been
  // stored, the first byte would be 1.
  EXPECT_FALSE(codec.encode({{1, 1, 1, 2, 2, 2}}, 2, 1, 80).has_value());
  EXPECT_EQ(std::get<repeat::CachedBgra>(codec.cache()).bytes[0], 30);
  EXPECT_EQ(codec.repeat_count(), 7u);
  raw->fail = false;
  // A picture of 4 by 2 needs 8 bytes of luma and half as many of interleaved chroma. Its success
  // replaces the cached BGRA picture and sets the repeat count back to 0.
  const std::vector<std::uint8_t> y(8, 1), uv(4, 2);
  ASSERT_TRUE(codec.encode_nv12(y, uv, 4, 4, 4, 2, 80).has_value());
  const auto* nv12 = std::get_if<repeat::CachedNv12>(&codec.cache());
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(nv12->y, y);
  EXPECT_EQ(codec.repeat_count(), 0u);
}

TEST(Priority, KnobAndCurve) {
  // Case and surrounding spaces are ignored. Any unknown word gives 2, the same as no setting.
  EXPECT_EQ(priority::parse_priority_knob(" Quality "), 1);
  EXPECT_EQ(priority::parse_priority_knob("SPEED"), 0);
  EXPECT_EQ(priority::parse_priority_knob("fast"), 2);
  EXPECT_EQ(priority::parse_priority_knob(std::nullopt), 2);

  const priority::CostPoint one[] = {{1280, 720, 8}};
  const auto single = priority::CostCurve::from_points(one);
  ASSERT_TRUE(single.has_value());
  // With one point, the cost grows with the pixel count above it, 8 * 2.25 = 18 ms, but is not
  // scaled down below it.
  EXPECT_FLOAT_EQ(single->estimate_ms(640, 360), 8.0f);
  EXPECT_FLOAT_EQ(single->estimate_ms(1920, 1080), 18.0f);

  // The points come unsorted and one size appears twice; the 8 ms value is the one kept. Between
  // sizes the cost is linear in pixels: 1560x960 lies halfway and gives 12, and 1600x900 lies 45%
  // of the way and gives 8 + 0.45 * 8 = 11.6.
  const priority::CostPoint two[] = {{1920, 1080, 16}, {1280, 720, 8}, {1280, 720, 99}};
  const auto curve = priority::CostCurve::from_points(two);
  ASSERT_EQ(curve->points().size(), 2u);
  EXPECT_NEAR(curve->estimate_ms(1560, 960), 12.0f, 0.05);
  EXPECT_NEAR(curve->estimate_ms(1600, 900), 11.6f, 0.05);
  EXPECT_FALSE(priority::CostCurve::from_points({}).has_value());

  const priority::CostPoint twelve[] = {{1920, 1080, 12}};
  const priority::PrioritySource measured = priority::Measured{priority::CostCurve::from_points(twelve)};
  // The limit is two thirds of the frame time: 11.1 ms at 60 fps, which 12 ms exceeds, and 22.2 ms
  // at 30 fps, which it meets. Without a curve the choice is speed.
  EXPECT_FALSE(priority::decide(measured, 1920, 1080, 60).first.quality_first);
  EXPECT_TRUE(priority::decide(measured, 1920, 1080, 30).first.quality_first);
  EXPECT_FALSE(priority::decide(priority::Measured{}, 1920, 1080, 30).first.quality_first);
  EXPECT_EQ(priority::decide(measured, 1920, 1080, 30).first.summary(1920, 1080, 30),
            "1920x1080 @30fps oncelik=kalite (kalite oncelikli tahmin 12.0 ms, sinir 22.2 ms)");
  EXPECT_EQ(priority::decide(priority::Measured{}, 1280, 720, 60).first.summary(1280, 720, 60),
            "1280x720 @60fps oncelik=hiz (olcum yok, sinir 11.1 ms)");
}

TEST(EncodePolicy, QuantiserTable) {
  // The pairs sit on both sides of each step. From 90 to 100 there is no minimum quantiser, and
  // 101 is outside the scale and lands in the last row with the lowest qualities.
  const std::pair<int, std::optional<int>> cases[] = {{100, std::nullopt}, {90, std::nullopt}, {89, 26}, {80, 26},
                                                      {79, 29}, {65, 29}, {64, 32}, {50, 32}, {49, 37}, {35, 37},
                                                      {34, 42}, {20, 42}, {19, 46}, {0, 46}, {101, 46}};
  for (const auto& [quality, qp] : cases) {
    EXPECT_EQ(policy::min_qp_for_quality(static_cast<std::uint8_t>(quality)), qp) << quality;
  }
}

TEST(EncodePolicy, DesktopAndMobile) {
  using policy::EncodePolicy;
  const auto desktop = EncodePolicy::resolve(false, policy::EncoderFlavor::Platform, 85, false);
  // The first number scales the target bitrate and the last is the keyframe interval in frames.
  EXPECT_EQ(desktop.modes.of(QualityMode::MaxQuality), (adaptive::ModeEntry{1.3, 0.5, 180}));
  EXPECT_EQ(desktop.modes.of(QualityMode::Balanced), (adaptive::ModeEntry{1.0, 0.3, 120}));
  EXPECT_EQ(desktop.modes.of(QualityMode::MinLatency), (adaptive::ModeEntry{0.6, 0.25, 60}));
  EXPECT_EQ(desktop.peak_limit(8000000), std::nullopt);
  EXPECT_EQ(desktop.summary(8000),
            "istemci=masaustu tur=Platform hedef=8000->8000kbps kip=varsayilan hiz_siniri=yok qp=26..- "
            "dusuk_gecikme=false");

  const auto mobile = EncodePolicy::resolve(true, policy::EncoderFlavor::Platform, 95, true);
  EXPECT_EQ(mobile.modes.of(QualityMode::MaxQuality).idr_interval, 480u);
  EXPECT_EQ(mobile.modes.of(QualityMode::MinLatency), (adaptive::ModeEntry{0.6, 0.25, 120}));
  // The peak is 9/8 of the target and the buffer a quarter of it: 2,000,000 gives 2,250,000 and
  // 500,000. At 8,000,000 the quarter would be 2,000,000, so the ceiling of 1,000,000 applies.
  // Desktop clients get no peak limit at all.
  EXPECT_EQ(mobile.peak_limit(2000000), (policy::PeakLimit{2250000, 500000}));
  EXPECT_EQ(mobile.peak_limit(8000000), (policy::PeakLimit{9000000, 1000000}));  // buffer at the ceiling
  EXPECT_EQ(mobile.summary(2000),
            "istemci=mobil tur=Platform hedef=2000->2000kbps kip=varsayilan hiz_siniri=2250kbps/500kbit qp=-..- "
            "dusuk_gecikme=true");
}

}  // namespace
}  // namespace talvenor::encoder
