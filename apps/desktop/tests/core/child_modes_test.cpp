#include "core/child_modes.h"
#include "encoder/selection/helper.h"

#include <gtest/gtest.h>

namespace talvenor {
namespace {

using core::child_modes::Mode;

TEST(ChildModes, OnlyTheExactFirstArgumentSelectsAChildMode) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string audio_mode;
    std::vector<std::string> probe;
  };
  const Case cases[] = {
      {{"talvenor"}, Mode::Desktop, "", {}},
      {{}, Mode::Desktop, "", {}},
      {{"talvenor", "--audio-helper"}, Mode::AudioHelper, "", {}},
      {{"talvenor", "--audio-helper", "sck"}, Mode::AudioHelper, "sck", {}},
      {{"talvenor", "--audio-helper", "sck", "extra"}, Mode::AudioHelper, "sck", {}},
      {{"talvenor", "--encoder-probe"}, Mode::EncoderProbe, "", {}},
      {{"talvenor", "--encoder-probe", "h264", "x264", "z"}, Mode::EncoderProbe, "", {"h264", "x264", "z"}},
      {{"talvenor", "--AUDIO-HELPER"}, Mode::Desktop, "", {}},
      {{"talvenor", "--audio-helper=sck"}, Mode::Desktop, "", {}},
      {{"talvenor", "--encoder-probe "}, Mode::Desktop, "", {}},
      {{"talvenor", "/home/u/file.txt"}, Mode::Desktop, "", {}},
      {{"talvenor", "x", "--audio-helper"}, Mode::Desktop, "", {}},
  };
  for (const auto& c : cases) {
    const auto choice = core::child_modes::choose(c.args);
    const std::string where = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(choice.mode, c.mode) << where;
    EXPECT_EQ(choice.audio_mode, c.audio_mode) << where;
    EXPECT_EQ(choice.probe_args, c.probe) << where;
  }
}

TEST(EncoderProbeArgs, FamilyAndCandidateMustBothBeKnown) {
  using encoder::selection::helper::parse_args;
  EXPECT_FALSE(parse_args({}));
  EXPECT_FALSE(parse_args({"h264"}));
  EXPECT_FALSE(parse_args({"jpeg", "x264"}));
  EXPECT_FALSE(parse_args({"h264", "x265"}));
  EXPECT_FALSE(parse_args({"H264", "x264"}));
  EXPECT_FALSE(parse_args({"h264", "direct"}));
  auto hevc = parse_args({"hevc", "x265", "ignored"});
  ASSERT_TRUE(hevc);
  EXPECT_EQ(hevc->family, "h265");
  EXPECT_EQ(hevc->candidate, "x265");
  auto h264 = parse_args({"h264", "x264-ffmpeg"});
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->family, "h264");
}

}  // namespace
}  // namespace talvenor
