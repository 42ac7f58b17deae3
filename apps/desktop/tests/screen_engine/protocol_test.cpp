// Every host-to-viewer screen message, byte for byte.
#include "screen_engine/protocol.h"

#include <gtest/gtest.h>

#include <limits>

namespace talvenor::screen_engine::protocol {
namespace {

using codec::CodecFamily;
using orchestrator::Mode;
constexpr auto J = CodecFamily::Jpeg;
constexpr auto H4 = CodecFamily::H264;
constexpr auto H5 = CodecFamily::H265;

HostList all_usable() { return {{true, false, H5}, {true, false, H4}, {true, false, J}}; }

TEST(Protocol, CodecChanged) {
  EXPECT_EQ(codec_changed_message(H4, 60), R"({"codec":"h264","codecString":"avc1.640033","fps":60,"type":"codecChanged"})");
  EXPECT_EQ(codec_changed_message(H5, 30),
            R"({"codec":"h265","codecString":"hev1.1.6.L186.B0","fps":30,"type":"codecChanged"})");
  EXPECT_EQ(codec_changed_message(J, 0), R"({"codec":"jpeg","codecString":"","fps":0,"type":"codecChanged"})");
}

TEST(Protocol, EncoderStatsRoundsFpsToOneDecimal) {
  EncoderStats s{59.96, 4000, 7, 3, 300, 12, 1, 2, 90, 128, "running"};
  EXPECT_EQ(encoder_stats_message(s),
            R"({"audioCapture":"running","audioKbps":128,"captureAvgMs":3,"empty":1,"encodeAvgMs":7,"fps":60.0,)"
            R"("frames":300,"gapMaxMs":90,"kbps":4000,"keyframes":2,"skipped":12,"type":"encoderStats"})");
  struct F {
    double fps;
    const char* text;
  };
  for (const F& f : {F{0, "\"fps\":0.0"}, F{29.94, "\"fps\":29.9"}, F{29.96, "\"fps\":30.0"},
                     F{std::numeric_limits<double>::infinity(), "\"fps\":null"},
                     F{std::numeric_limits<double>::quiet_NaN(), "\"fps\":null"}}) {
    s.fps = f.fps;
    EXPECT_NE(encoder_stats_message(s).find(f.text), std::string::npos) << f.fps;
  }
}

TEST(Protocol, AvailableCodecsPassTheCandidateTest) {
  orchestrator::DecisionInput in;
  in.width = 5000;
  in.height = 3000;
  in.caps.codecs = {H4, H5};
  in.host = all_usable();
  EXPECT_EQ(available_codecs_message(in),
            R"({"supportedCodecs":[{"codec":"h265","maxHeight":4320,"maxWidth":7680}],"type":"availableCodecsUpdate"})");
  in.force_jpeg = true;
  EXPECT_EQ(available_codecs_message(in), R"({"supportedCodecs":[],"type":"availableCodecsUpdate"})");
}

TEST(Protocol, DisplaysChanged) {
  std::vector<talvenor::capture::DisplayInfo> list = {{7, "Ekran 1 (1920x1080)", 1920, 1080, true},
                                                      {9, "Ekran 2 (1280x1024)", 1280, 1024, false}};
  EXPECT_EQ(displays_changed_message(list, 9),
            R"j({"activeDisplay":9,"displays":[{"height":1080,"id":7,"name":"Ekran 1 (1920x1080)","primary":true,)j"
            R"j("width":1920},{"height":1024,"id":9,"name":"Ekran 2 (1280x1024)","primary":false,"width":1280}],)j"
            R"j("type":"displaysChanged"})j");
  EXPECT_EQ(displays_changed_message({}, 0), R"({"activeDisplay":0,"displays":[],"type":"displaysChanged"})");
}

TEST(Protocol, SmallMessages) {
  EXPECT_EQ(show_host_cursor_message(true), R"({"enabled":true,"type":"showHostCursorChanged"})");
  EXPECT_EQ(show_host_cursor_message(false), R"({"enabled":false,"type":"showHostCursorChanged"})");
  EXPECT_EQ(screen_share_stopped_message("host_sleep"), R"({"reason":"host_sleep","type":"screenShareStopped"})");
  EXPECT_EQ(screen_share_stopped_message("no_compatible_codec"),
            R"({"reason":"no_compatible_codec","type":"screenShareStopped"})");
  // A caller's broken UTF-8 is replaced rather than thrown.
  EXPECT_EQ(screen_share_stopped_message("a\xff"), "{\"reason\":\"a\xEF\xBF\xBD\",\"type\":\"screenShareStopped\"}");
}

TEST(Protocol, EncodeGroupChanged) {
  EXPECT_EQ(encode_group_changed_message(H4, Mode::Mobile, true, false, 60, QualityMode::MaxQuality, 30,
                                         QualityMode::MinLatency),
            R"({"applied":{"fps":30,"qualityMode":"minLatency"},"codec":"h264","fps":30,"merged":true,)"
            R"("mode":"mobile","overCap":false,"requested":{"fps":60,"qualityMode":"maxQuality"},)"
            R"("type":"encodeGroupChanged"})");
  EXPECT_EQ(encode_group_changed_message(J, Mode::Desktop, false, true, 30, QualityMode::Balanced, 30,
                                         QualityMode::Balanced),
            R"({"applied":{"fps":30,"qualityMode":"balanced"},"codec":"jpeg","fps":30,"merged":false,)"
            R"("mode":"desktop","overCap":true,"requested":{"fps":30,"qualityMode":"balanced"},)"
            R"("type":"encodeGroupChanged"})");
}

}  // namespace
}  // namespace talvenor::screen_engine::protocol
