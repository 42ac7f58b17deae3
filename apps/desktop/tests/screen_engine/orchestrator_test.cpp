// Codec, transport and mode decisions, and the clamp of quality, frame rate
// and viewport, as tables of viewer and host situations.
#include "screen_engine/clamp.h"
#include "screen_engine/orchestrator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvenor::screen_engine {
namespace {

using codec::CodecFamily;
using orchestrator::Assignment;
using orchestrator::DecisionInput;
using orchestrator::HostList;
using orchestrator::Mode;
using orchestrator::TransportKind;
using orchestrator::TransportReason;
using TP = codec::TransportPreference;
constexpr auto J = CodecFamily::Jpeg;
constexpr auto H4 = CodecFamily::H264;
constexpr auto H5 = CodecFamily::H265;

HostList host_all_hw() { return {{true, true, H5}, {true, true, H4}, {true, false, J}}; }

DecisionInput base_input() {
  DecisionInput in;
  in.width = 1920;
  in.height = 1080;
  in.mode = Mode::Desktop;
  in.caps.codecs = {H4, H5, J};
  in.caps.retransmit = true;
  in.host = host_all_hw();
  in.host_transport = TP::Auto;
  in.video_track_available = true;
  return in;
}

struct DecideCase {
  const char* name;
  void (*change)(DecisionInput&);
  std::optional<Assignment> expected;  // none: rejected
};

TEST(Orchestrator, DecideTable) {
  const DecideCase cases[] = {
      {"desktop prefers h265 over a track", [](DecisionInput&) {},
       Assignment{TransportKind::VideoTrack, Mode::Desktop, H5, TransportReason::Rule}},
      {"mobile prefers h264", [](DecisionInput& in) { in.mode = Mode::Mobile; },
       Assignment{TransportKind::VideoTrack, Mode::Mobile, H4, TransportReason::Rule}},
      {"force jpeg goes to the data channel", [](DecisionInput& in) { in.force_jpeg = true; },
       Assignment{TransportKind::DataChannel, Mode::Desktop, J, TransportReason::CodecDataChannelOnly}},
      {"hardware wins on desktop",
       [](DecisionInput& in) { in.host = {{true, false, H5}, {true, true, H4}, {true, false, J}}; },
       Assignment{TransportKind::VideoTrack, Mode::Desktop, H4, TransportReason::Rule}},
      {"preferred h264", [](DecisionInput& in) { in.caps.preferred_codec = H4; },
       Assignment{TransportKind::VideoTrack, Mode::Desktop, H4, TransportReason::Rule}},
      {"preferred codec not usable on the host is ignored",
       [](DecisionInput& in) {
         in.caps.preferred_codec = H5;
         in.host = {{false, false, H5}, {true, false, H4}, {true, false, J}};
       },
       Assignment{TransportKind::VideoTrack, Mode::Desktop, H4, TransportReason::Rule}},
      {"preferred jpeg leaves jpeg only", [](DecisionInput& in) { in.caps.preferred_codec = J; },
       Assignment{TransportKind::DataChannel, Mode::Desktop, J, TransportReason::CodecDataChannelOnly}},
      {"5000x3000 is too wide for h264 but fits h265",
       [](DecisionInput& in) {
         in.width = 5000;
         in.height = 3000;
         in.mode = Mode::Mobile;
       },
       Assignment{TransportKind::VideoTrack, Mode::Mobile, H5, TransportReason::Rule}},
      {"host videotrack, viewer loss intolerant",
       [](DecisionInput& in) {
         in.host_transport = TP::VideoTrack;
         in.caps.retransmit = false;
       },
       Assignment{TransportKind::DataChannel, Mode::Desktop, H5, TransportReason::ViewerLossIntolerant}},
      {"host videotrack, codec listed loss tolerant",
       [](DecisionInput& in) {
         in.host_transport = TP::VideoTrack;
         in.caps.retransmit = false;
         in.caps.loss_tolerant = {H5};
       },
       Assignment{TransportKind::VideoTrack, Mode::Desktop, H5, TransportReason::HostSetting}},
      {"auto/auto without loss tolerance uses the data channel by rule",
       [](DecisionInput& in) { in.caps.retransmit = false; },
       Assignment{TransportKind::DataChannel, Mode::Desktop, H5, TransportReason::Rule}},
      {"viewer asks for the data channel", [](DecisionInput& in) { in.caps.transport = TP::DataChannel; },
       Assignment{TransportKind::DataChannel, Mode::Desktop, H5, TransportReason::ViewerSetting}},
      {"viewer asks for the track", [](DecisionInput& in) { in.caps.transport = TP::VideoTrack; },
       Assignment{TransportKind::VideoTrack, Mode::Desktop, H5, TransportReason::ViewerSetting}},
      {"no track available", [](DecisionInput& in) { in.video_track_available = false; },
       Assignment{TransportKind::DataChannel, Mode::Desktop, H5, TransportReason::NoVideoTrack}},
      {"data channel narrows to the viewer's dc codecs",
       [](DecisionInput& in) {
         in.host_transport = TP::DataChannel;
         in.caps.codecs = {H4, J};
         in.caps.dc_codecs = std::vector{J};
       },
       Assignment{TransportKind::DataChannel, Mode::Desktop, J, TransportReason::HostSetting}},
      {"empty codec list", [](DecisionInput& in) { in.caps.codecs.clear(); }, std::nullopt},
      {"nothing usable on the host",
       [](DecisionInput& in) { in.host = {{false, false, H5}, {false, false, H4}, {false, false, J}}; },
       std::nullopt},
      {"data channel allows nothing the viewer decodes",
       [](DecisionInput& in) {
         in.host_transport = TP::DataChannel;
         in.caps.codecs = {H4};
         in.caps.dc_codecs = std::vector<CodecFamily>{};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionInput in = base_input();
    c.change(in);
    const auto got = orchestrator::decide(in);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), orchestrator::RejectReason::NoCompatibleCodec);
    }
  }
}

TEST(Orchestrator, ReasonTextsAndHostSetting) {
  EXPECT_EQ(orchestrator::log_text(TransportReason::Rule), "kural");
  EXPECT_EQ(orchestrator::log_text(TransportReason::CodecDataChannelOnly), "codec yalniz DC");
  EXPECT_EQ(orchestrator::log_text(TransportReason::ViewerLossIntolerant), "viewer kaybi kaldiramaz, DC'ye dusuruldu");
  EXPECT_EQ(orchestrator::log_text(TransportReason::HostSetting), "host ayari");
  EXPECT_EQ(orchestrator::host_transport_from_setting("datachannel"), TP::DataChannel);
  EXPECT_EQ(orchestrator::host_transport_from_setting("videotrack"), TP::VideoTrack);
  EXPECT_EQ(orchestrator::host_transport_from_setting("VideoTrack"), TP::Auto);
  EXPECT_EQ(orchestrator::host_transport_from_setting("auto"), TP::Auto);
}

TEST(Orchestrator, TransportCodecsFollowTheTransport) {
  codec::ClientCapabilities caps;
  caps.codecs = {J, H4};
  EXPECT_EQ(orchestrator::transport_codecs(caps, TransportKind::DataChannel), (std::vector{H4, J}));
  EXPECT_EQ(orchestrator::transport_codecs(caps, TransportKind::VideoTrack), (std::vector{H5, H4}));
  caps.dc_codecs = std::vector{H5};
  EXPECT_EQ(orchestrator::transport_codecs(caps, TransportKind::DataChannel), (std::vector{H5}));
}

struct ClampCase {
  std::uint8_t quality, fps, display, default_quality, default_fps;
  std::uint8_t want_quality, want_fps;
  clamp::ClampReason quality_reason, fps_reason;
};

TEST(Clamp, QualityAndFrameRate) {
  using R = clamp::ClampReason;
  const ClampCase cases[] = {
      {80, 60, 60, 100, 120, 80, 60, R::None, R::None},
      {80, 60, 30, 100, 120, 80, 30, R::None, R::None},  // the display alone is not the host
      {80, 60, 60, 100, 30, 80, 30, R::None, R::Host},
      {80, 60, 0, 50, 120, 50, 60, R::Host, R::None},    // unknown refresh rate
      {80, 60, 24, 100, 30, 80, 24, R::None, R::Host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.quality) << "/" << int(c.fps) << " display " << int(c.display));
    clamp::ScreenConfig config;
    config.quality = c.quality;
    config.fps = c.fps;
    const auto d = clamp::compute_clamp_details(config, H4, c.display, {c.default_quality, c.default_fps});
    EXPECT_EQ(d, (clamp::ClampDetails{c.want_quality, c.want_fps, c.quality_reason, c.fps_reason}));
  }
}

TEST(Clamp, DetailsSerialiseWithTheirFourKeys) {
  const clamp::ClampDetails d{80, 30, clamp::ClampReason::None, clamp::ClampReason::Host};
  EXPECT_EQ(clamp::to_json(d).dump(), R"({"fps":30,"fpsReason":"host","quality":80,"qualityReason":"none"})");
}

TEST(Clamp, ViewportLongerSideIsCappedAndEven) {
  struct V {
    std::uint32_t w, h, want_w, want_h;
  };
  const V cases[] = {
      {6000, 3000, 5120, 2560}, {5121, 3001, 5120, 3000}, {5200, 3000, 5120, 2952},
      {5120, 5120, 5120, 5120}, {5119, 3001, 5119, 3001}, {3001, 5121, 3000, 5120},
      // Scaling by a precomputed factor would give 5119 here, then 5118.
      {8366, 100, 5120, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    clamp::ScreenConfig config;
    config.viewport_width = c.w;
    config.viewport_height = c.h;
    config.quality = 90;
    config.fps = 60;
    config.high_res = true;
    const auto out = clamp::clamp_config(config, J, 0, {100, 120});
    EXPECT_EQ(out.viewport_width, c.want_w);
    EXPECT_EQ(out.viewport_height, c.want_h);
    EXPECT_EQ(out.quality, 90);
    EXPECT_EQ(out.fps, 60);
    EXPECT_TRUE(out.high_res);
  }
}

}  // namespace
}  // namespace talvenor::screen_engine
