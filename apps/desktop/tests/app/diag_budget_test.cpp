#include "app/diag_budget.h"
#include "talvenor/rt/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace talvenor {
namespace {

using namespace std::chrono;
using app::diag_budget::MinuteBudget;

const system_clock::time_point kT0 = sys_days{2026y / 1 / 1} + 10h;

TEST(MinuteBudget, AllowsCapacityLinesPerWallClockMinute) {
  MinuteBudget budget(40);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(budget.take_at(kT0 + seconds(i))) << i;
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(budget.take_at(kT0 + seconds(59)));
  // However often it was refused, the next minute refills it.
  EXPECT_TRUE(budget.take_at(kT0 + seconds(60)));
  for (int i = 1; i < 40; ++i) EXPECT_TRUE(budget.take_at(kT0 + seconds(61)));
  EXPECT_FALSE(budget.take_at(kT0 + seconds(119)));

  MinuteBudget focus(6);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(focus.take_at(kT0));
  EXPECT_FALSE(focus.take_at(kT0));
}

TEST(MinuteBudget, ClockMovedBackRefillsAndBeforeEpochIsMinuteZero) {
  MinuteBudget budget(2);
  EXPECT_TRUE(budget.take_at(kT0));
  EXPECT_TRUE(budget.take_at(kT0));
  EXPECT_FALSE(budget.take_at(kT0));
  EXPECT_TRUE(budget.take_at(kT0 - minutes(5)));

  MinuteBudget early(1);
  const system_clock::time_point before_epoch = system_clock::time_point{} - hours(1);
  // Minute zero is where a fresh budget starts, so this is not a new minute.
  EXPECT_TRUE(early.take_at(before_epoch));
  EXPECT_FALSE(early.take_at(system_clock::time_point{} + seconds(59)));
}

TEST(MinuteBudget, FollowsAnInjectedClock) {
  rt::ManualClock clock;
  clock.set_system_time(kT0 + seconds(30));
  MinuteBudget budget(6);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(budget.take(clock));
  EXPECT_FALSE(budget.take(clock));
  clock.set_system_time(kT0 + seconds(59));
  EXPECT_FALSE(budget.take(clock));
  clock.set_system_time(kT0 + seconds(60));
  EXPECT_TRUE(budget.take(clock));
}

TEST(MinuteBudget, ConcurrentTakersNeverExceedCapacityWithinAMinute) {
  MinuteBudget budget(40);
  // The minute change itself may let a few extra through; start inside the minute.
  ASSERT_TRUE(budget.take_at(kT0));
  std::atomic<int> granted{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) granted += budget.take_at(kT0) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 40);
}

}  // namespace
}  // namespace talvenor
