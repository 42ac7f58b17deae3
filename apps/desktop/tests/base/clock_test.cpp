#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace talvenor::base {
namespace {

TEST(Clock, NowMsIsWallClockMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = now_ms();
  EXPECT_GE(static_cast<long long>(now), before);
  EXPECT_LT(static_cast<long long>(now), before + 60'000);
}

}  // namespace
}  // namespace talvenor::base
