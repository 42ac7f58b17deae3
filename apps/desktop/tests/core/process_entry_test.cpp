// The real executable's mode choice, as a child process with its own HOME.
#include "process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace talvenor {
namespace {

using namespace std::chrono_literals;

TEST(ProcessEntry, ProbeChildUsageErrorExitsTwoWithNothingOnStdout) {
  test::TempDir home;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--encoder-probe"}, {"--encoder-probe", "h264"}, {"--encoder-probe", "jpeg", "x264"},
           {"--encoder-probe", "h264", "vtb"}}) {
    const auto r = test::run_process(TALVENOR_BIN, args, test::base_env(home.path()));
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.err, "kullanim: --encoder-probe <h264|h265> <aday>\n");
    EXPECT_EQ(r.out, "");
  }
  // A child mode never starts the desktop application, so it writes no logs.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".talvenor"));
}

TEST(ProcessEntry, ChildModesThatAreNotBuiltSayNotAvailable) {
  test::TempDir home;
  const auto audio = test::run_process(TALVENOR_BIN, {"--audio-helper", "sck", "more"}, test::base_env(home.path()));
  EXPECT_EQ(audio.exit_code, 1);
  EXPECT_NE(audio.err.find("not available"), std::string::npos);
  EXPECT_NE(audio.err.find("\"sck\""), std::string::npos);

  const auto probe = test::run_process(TALVENOR_BIN, {"--encoder-probe", "hevc", "x265"}, test::base_env(home.path()));
  EXPECT_EQ(probe.exit_code, 1);
  EXPECT_NE(probe.err.find("not available"), std::string::npos);
}

TEST(ProcessEntry, AnythingElseStartsTheDesktopApplication) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--AUDIO-HELPER"}, {"--audio-helper=sck"}, {"/tmp/some file"}, {"x", "--encoder-probe"}}) {
    test::TempDir home;
    test::Child child(TALVENOR_BIN, args, test::base_env(home.path()));
    ASSERT_TRUE(child.wait_for_stderr("basladi", 20s)) << (args.empty() ? "(none)" : args[0]);
    child.signal(SIGTERM);
    const auto r = child.wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "talvenor.log"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".talvenor" / "device.json"));
  }
}

}  // namespace
}  // namespace talvenor
