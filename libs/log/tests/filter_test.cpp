#include "talvenor/log/filter.h"

#include <gtest/gtest.h>

namespace talvenor::log {
namespace {

struct Case {
  const char* spec;
  const char* target;
  Level expected;
};

TEST(Filter, LevelForTargetFollowsLongestMatchingDirective) {
  const Case cases[] = {
      {"info", "talvenor_desktop::server", Level::Info},
      {"INFO", "anything", Level::Info},
      {"warn,talvenor_desktop::server=debug", "talvenor_desktop::server", Level::Debug},
      {"warn,talvenor_desktop::server=debug", "talvenor_desktop::server::lan", Level::Debug},
      {"warn,talvenor_desktop::server=debug", "talvenor_desktop::settings", Level::Warn},
      {"talvenor_desktop::server=debug", "talvenor_desktop::settings", Level::Off},
      {"talvenor_desktop", "talvenor_desktop::settings", Level::Trace},
      {"debug,talvenor_desktop=off", "talvenor_desktop::settings", Level::Off},
      {"debug,talvenor_desktop=off", "other", Level::Debug},
      {"off", "x", Level::Off},
      {"", "x", Level::Off},
      {" info , a=trace ", "a::b", Level::Trace},
      {"info,a=loud", "a", Level::Info},  // unreadable directive skipped
      {"error,info", "x", Level::Info},   // a later default replaces the earlier one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.expected) << c.spec << " / " << c.target;
  }
}

TEST(Filter, RejectedDirectivesAreReported) {
  std::vector<std::string> rejected;
  Filter::parse("info,a=loud,=debug,b=c=d", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"a=loud", "=debug", "b=c=d"}));
}

TEST(Filter, SetReplacesOnlyTheExactTarget) {
  auto f = Filter::parse(std::string("debug,") + std::string(kSrtpTarget) + "=trace," +
                         std::string(kSrtpTarget) + "::session=trace");
  f.set(kSrtpTarget, Level::Warn);
  f.set(kMuxTarget, Level::Warn);
  EXPECT_EQ(f.level_for(kSrtpTarget), Level::Warn);
  EXPECT_EQ(f.level_for(std::string(kSrtpTarget) + "::session"), Level::Trace);
  EXPECT_EQ(f.level_for(kMuxTarget), Level::Warn);
  EXPECT_EQ(f.level_for("talvenor_desktop"), Level::Debug);
  EXPECT_EQ(f.max_level(), Level::Trace);
}

}  // namespace
}  // namespace talvenor::log
