#include "app/os_release.h"
#include "app/relative_time.h"
#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace talvenor::app {
namespace {

TEST(OsRelease, VersionIdIsTheVersionText) {
  EXPECT_EQ(os_release_version("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian\"\nVERSION_ID=\"12\"\n"),
            "12");
  EXPECT_EQ(os_release_version("VERSION_ID=22.04"), "22.04");
  EXPECT_EQ(os_release_version("# VERSION_ID=1\nVERSION_ID='3.19'\r\n"), "3.19");
  EXPECT_EQ(os_release_version("VERSION_ID=\"a\\\"b\""), "a\"b");
  EXPECT_EQ(os_release_version("NAME=Arch\nBUILD_ID=rolling\n"), "");
  EXPECT_EQ(os_release_version(""), "");

  const auto dir = std::filesystem::temp_directory_path() / ("ipc-os-release-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "usr") << "VERSION_ID=7\n";
  EXPECT_EQ(read_os_version(dir / "missing", dir / "usr"), "7");
  EXPECT_EQ(read_os_version(dir / "missing", dir / "also-missing"), "");
  std::filesystem::remove_all(dir);
}

TEST(FormatTimestamp, TokensByAge) {
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    std::uint64_t at;
    const char* token;
  };
  const Case cases[] = {
      {0, "__unknown__"},
      {now + 1000, "__just_now__"},
      {now, "__just_now__"},
      {now - 59'999, "__just_now__"},
      {now - 60'000, "__min__:1"},
      {now - 3'599'999, "__min__:59"},
      {now - 3'600'000, "__hour__:1"},
      {now - 86'399'999, "__hour__:23"},
      {now - 86'400'000, "__day__:1"},
      {now - 400 * 86'400'000ull, "__day__:400"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.at, now), c.token) << c.at;
}

TEST(FormatTimestamp, ReadsTheClocksWallTime) {
  rt::ManualClock clock;
  clock.set_system_time(rt::SystemTimePoint(std::chrono::milliseconds(1'700'000'000'000)));
  EXPECT_EQ(format_timestamp(1'700'000'000'000 - 7'200'000, clock), "__hour__:2");
  rt::ScopedDefaultClock scoped(clock);
  EXPECT_EQ(format_timestamp(1'700'000'000'000 - 120'000), "__min__:2");
}

}  // namespace
}  // namespace talvenor::app
