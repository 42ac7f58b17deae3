#include "capture/synthetic.h"

#include <gtest/gtest.h>

namespace talvenor::capture {
namespace {

TEST(SyntheticProvider, PaintsAtItsScaleAndScriptsErrors) {
  SyntheticProvider provider(64, 32, 2.0, 7, SyntheticProvider::moving_stripes());
  provider.push_error("boom");
  const CaptureConfig config;
  auto first = provider.next_frame(config, CaptureMode::automatic());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "boom");
  auto a = provider.next_frame(config, CaptureMode::automatic());
  auto b = provider.next_frame(config, CaptureMode::automatic());
  ASSERT_TRUE(a && b);
  const auto& fa = std::get<BgraFrame>(*a);
  const auto& fb = std::get<BgraFrame>(*b);
  EXPECT_EQ(fa.width, 64u);
  EXPECT_EQ(fa.height, 32u);
  EXPECT_EQ(fa.scale, 2.0);
  EXPECT_NE(fa.bytes, fb.bytes);  // the stripes moved
  EXPECT_EQ(provider.captured_display(), 7u);
}

TEST(SyntheticProvider, StillScreenAnswersNoFrame) {
  SyntheticProvider provider(4, 4, 1.0, 1, SyntheticProvider::still(0xff102030));
  auto frame = provider.next_frame({}, CaptureMode::automatic());
  ASSERT_TRUE(frame);
  const auto& f = std::get<BgraFrame>(*frame);
  EXPECT_EQ(f.bytes[0], 0x30);
  EXPECT_EQ(f.bytes[2], 0x10);
  auto again = provider.next_frame({}, CaptureMode::automatic());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNoFrame);
}

}  // namespace
}  // namespace talvenor::capture
