// "Fully awake" on Linux: logind's PreparingForSleep, asked on a private bus
// where a stand-in for logind answers.
#include <gtest/gtest.h>

#include "fake_logind.h"
#include "power/power.h"
#include "process.h"

namespace talvenor::power {
namespace {

TEST(LinuxPowerQueries, FullyAwakeUnlessLogindPreparesForSleep) {
  test::PrivateBus bus;
  const std::string& address = bus.address();
  auto queries = linux_queries(address);
  // Nobody owns logind's name yet.
  EXPECT_EQ(queries->fully_awake(), Awake::unknown);

  test::FakeLogind logind(address);
  EXPECT_EQ(queries->fully_awake(), Awake::yes);
  logind.preparing = true;
  EXPECT_EQ(queries->fully_awake(), Awake::no);
}

}  // namespace
}  // namespace talvenor::power
