#include "encoder/preferences.h"
#include "encoder/rtp_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvenor::encoder {
namespace {

using namespace preferences;

TEST(Preferences, BackendKnob) {
  const std::vector<std::pair<std::optional<std::string>, EncoderBackend>> cases = {
      {std::nullopt, EncoderBackend::Auto},      {"", EncoderBackend::Auto},
      {"ffmpeg", EncoderBackend::Ffmpeg},        {"  DIRECT \t", EncoderBackend::Direct},
      {"Software", EncoderBackend::Software},    {"dir", EncoderBackend::Auto},
      {"ffmpeg x", EncoderBackend::Auto},
  };
  for (const auto& [knob, backend] : cases) {
    EXPECT_EQ(encoder_backend_from_knob(knob ? std::optional<std::string_view>(*knob) : std::nullopt), backend)
        << knob.value_or("<absent>");
  }

  // Read on every call, no caching; bytes that are not UTF-8 count as absent.
  ::setenv(kEncoderBackendVariable, " ffmpeg ", 1);
  EXPECT_EQ(encoder_backend_current(), EncoderBackend::Ffmpeg);
  ::setenv(kEncoderBackendVariable, "software", 1);
  EXPECT_EQ(encoder_backend_current(), EncoderBackend::Software);
  ::setenv(kEncoderBackendVariable, "software\xff", 1);
  EXPECT_EQ(encoder_backend_current(), EncoderBackend::Auto);
  ::unsetenv(kEncoderBackendVariable);
  EXPECT_EQ(encoder_backend_current(), EncoderBackend::Auto);
}

struct ManualClock {
  rtp_clock::Instant now{};
  rtp_clock::MonotonicClock fn() {
    return [this] { return now; };
  }
};

TEST(RtpClock, TicksPerFrame) {
  const std::vector<std::pair<int, std::uint64_t>> cases = {{0, 90000}, {1, 90000}, {2, 45000},
                                                            {30, 3000}, {60, 1500}, {255, 352}};
  for (const auto& [fps, ticks] : cases) {
    EXPECT_EQ(rtp_clock::RtpClock(static_cast<std::uint8_t>(fps)).ticks_per_frame(), ticks) << fps;
  }
}

TEST(RtpClock, AdvancesByFramesAndFollowsTheWallClock) {
  using std::chrono::milliseconds;
  ManualClock clock;
  rtp_clock::RtpClock rtp(30, clock.fn());
  EXPECT_EQ(rtp.stamp(), 0u);
  clock.now += milliseconds(1);
  EXPECT_EQ(rtp.stamp(), 3000u);  // ahead of the clock, within two frames
  clock.now += milliseconds(1);
  EXPECT_EQ(rtp.stamp(), 6000u);
  // A burst of frames cannot run more than two frame durations ahead (180 + 6000).
  EXPECT_EQ(rtp.stamp(), 6180u);
  EXPECT_EQ(rtp.stamp(), 6180u);
  // After a long pause the stamp is pulled back to the clock minus two frames.
  clock.now += milliseconds(10000);
  EXPECT_EQ(rtp.stamp(), 900180u - 6000u);
  EXPECT_EQ(rtp.stamp(), 900180u - 3000u);
}

}  // namespace
}  // namespace talvenor::encoder
