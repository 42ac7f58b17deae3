#include "encoder/preferences.h"
#include "encoder/rtp_clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvenor::encoder {
namespace {

using namespace preferences;

TEST(Preferences, WireWords) {
  const std::vector<std::pair<std::string, std::optional<CodecFamily>>> families = {
      {"jpeg", CodecFamily::Jpeg}, {"h264", CodecFamily::H264}, {"h265", CodecFamily::H265},
      {"hevc", CodecFamily::H265}, {"H264", std::nullopt},      {"h2640", std::nullopt},
      {"", std::nullopt},           {"av1", std::nullopt},      {" h264", std::nullopt}};
  for (const auto& [word, family] : families) EXPECT_EQ(family_from_wire(word), family) << word;
  for (const auto f : {CodecFamily::Jpeg, CodecFamily::H264, CodecFamily::H265}) {
    EXPECT_EQ(family_from_wire(wire_name(f)), f);
  }
  EXPECT_EQ(debug_name(CodecFamily::H265), "H265");

  const std::vector<std::pair<std::string, QualityMode>> modes = {
      {"maxQuality", QualityMode::MaxQuality}, {"minLatency", QualityMode::MinLatency},
      {"MaxQuality", QualityMode::Balanced},   {"balanced", QualityMode::Balanced},
      {"", QualityMode::Balanced},             {"minlatency", QualityMode::Balanced}};
  for (const auto& [word, mode] : modes) EXPECT_EQ(quality_mode_from_wire(word), mode) << word;
  EXPECT_EQ(wire_name(QualityMode::MaxQuality), "maxQuality");
  EXPECT_EQ(debug_name(QualityMode::MinLatency), "MinLatency");
}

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

TEST(Preferences, DefaultClientCapabilities) {
  const auto caps = ClientCapabilities::defaults();
  EXPECT_EQ(caps.codecs, std::vector<CodecFamily>{CodecFamily::Jpeg});
  EXPECT_TRUE(caps.loss_tolerant.empty());
  EXPECT_FALSE(caps.dc_codecs.has_value());
  EXPECT_FALSE(caps.mobile);
  EXPECT_TRUE(caps.retransmit);
  EXPECT_FALSE(caps.cursor_position);
  EXPECT_FALSE(caps.draws_cursor);
  EXPECT_EQ(caps.transport, TransportPreference::Auto);
  EXPECT_FALSE(caps.preferred_codec.has_value());
  EXPECT_EQ(caps.os, ViewerOs::Unknown);
  EXPECT_EQ(static_cast<int>(CodecFamily::H265), 2);
  EXPECT_EQ(static_cast<int>(ViewerOs::Unknown), 5);
  EXPECT_EQ(static_cast<int>(TransportPreference::VideoTrack), 2);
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
