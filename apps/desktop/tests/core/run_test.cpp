/*
 * Checks, through pure string inputs, which level a filter spec gives each log target and what
 * path a rotated log gets.
 */
#include "core/run.h"

#include <gtest/gtest.h>

namespace talvenor {
namespace {

using log::Level;

TEST(LoggerFilter, DefaultsToInfoAndCapsTheTwoWebRtcTargets) {
  const std::string srtp(log::kSrtpTarget), mux(log::kMuxTarget);
  struct Case {
    const char* spec;
    std::string target;
    Level expected;
  };
  // The cap is a fixed Warn, not a minimum: "error" still yields Warn for the mux target, and
  // naming the srtp target with "=trace" does not lift it. A directive for the longer "::session"
  // target does win, giving Debug.
  const Case cases[] = {
      {nullptr, "talvenor_desktop::server", Level::Info},
      {nullptr, srtp, Level::Warn},
      {"debug", "talvenor_desktop::server", Level::Debug},
      {"debug", srtp, Level::Warn},
      {"debug", mux, Level::Warn},
      {"trace,talvenor_webrtc::srtp=trace", srtp, Level::Warn},
      {"debug,talvenor_webrtc::srtp::session=debug", srtp + "::session", Level::Debug},
      {"error", mux, Level::Warn},
      {"debug", "talvenor_webrtc::ice", Level::Debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::run::logger_filter(c.spec).level_for(c.target), c.expected)
        << (c.spec ? c.spec : "(unset)") << " / " << c.target;
  }
}

TEST(LogRotation, RotatedNameReplacesTheExtension) {
  // ".old" goes after the existing ".log", and the folder stays the same.
  EXPECT_EQ(core::run::rotated_name("/h/.talvenor/talvenor.log"), "/h/.talvenor/talvenor.log.old");
  EXPECT_EQ(core::run::rotated_name("/h/.talvenor/talvenor_encoder.log"), "/h/.talvenor/talvenor_encoder.log.old");
}

}  // namespace
}  // namespace talvenor
