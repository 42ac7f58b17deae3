/*
 * Checks the manual clock, the sleeps, timeouts and intervals that run on it, and the real clock.
 * On a ManualRuntime a test parks its tasks with idle and then calls advance, which goes from one
 * deadline to the next and lets woken tasks run before it moves on, so exact times can be
 * compared. Tests on the real clock check that at least the requested time has passed.
 */
#include "support.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::ManualRuntime;

TEST(ManualClockTest, ASleepEndsOnlyWhenTimeIsAdvancedPastIt) {
  ManualRuntime rt;
  const TimePoint start = rt.clock.now();
  std::optional<TimePoint> woke;
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await sleep_for(50ms, rt.clock);
    woke = rt.clock.now();
  });
  // The task has to reach its sleep before the clock moves, because the deadline is counted from
  // the time at that call.
  rt.idle();
  EXPECT_EQ(rt.clock.next_deadline(), start + 50ms);
  rt.clock.advance(49ms);
  EXPECT_FALSE(woke);
  // This goes to 59 ms in all, past the deadline: the clock stops at 50 ms while the task runs and
  // then moves on.
  rt.clock.advance(10ms);
  EXPECT_EQ(woke, start + 50ms) << "a woken coroutine sees its own deadline";
  EXPECT_EQ(rt.clock.now(), start + 59ms);
  EXPECT_THROW(rt.clock.advance(-1ms), std::invalid_argument);
}

TEST(ManualClockTest, TimersFireInDeadlineOrderWithTiesInRegistrationOrder) {
  ManualRuntime rt;
  std::vector<std::string> fired;
  auto sleeper = [&](std::string name, Duration d) {
    // name and d are copied, since sleeper's parameters are gone when the coroutine resumes.
    return spawn(rt.executor(), [&fired, &rt, name, d]() -> asio::awaitable<void> {
      co_await sleep_for(d, rt.clock);
      fired.push_back(name);
    });
  };
  std::vector<JoinHandle<void>> tasks;
  for (auto [name, d] : {std::pair{"c", 30ms}, {"a1", 10ms}, {"b", 20ms}, {"a2", 10ms}}) {
    tasks.push_back(sleeper(name, d));
    // Running each task up to its sleep fixes the order of registration, which decides the tie
    // between a1 and a2.
    rt.idle();
  }
  const auto start = rt.clock.now();
  EXPECT_EQ(rt.clock.pending_timers_at(start + 10ms), 2u);
  EXPECT_EQ(rt.clock.pending_timers_at(start + 20ms), 1u);
  // Only timers due at exactly this time are counted, so a moment between two deadlines gives 0.
  EXPECT_EQ(rt.clock.pending_timers_at(start + 15ms), 0u);
  rt.clock.advance(30ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

TEST(ManualClockTest, TimersArmedByWokenCoroutinesFireWithinTheSameAdvance) {
  ManualRuntime rt;
  std::vector<Duration> wakes;
  const TimePoint start = rt.clock.now();
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    for (auto d : {10ms, 10ms, 20ms}) {
      co_await sleep_for(d, rt.clock);
      wakes.push_back(rt.clock.now() - start);
    }
  });
  rt.idle();
  // Waking at 10 ms arms a sleep for 20 ms, which this same advance still reaches; the next is due
  // at 20 + 20 = 40 ms.
  rt.clock.advance(25ms);
  EXPECT_EQ(wakes, (std::vector<Duration>{10ms, 20ms})) << "the third sleep is due at 40 ms";
  rt.clock.advance(15ms);
  EXPECT_EQ(wakes.back(), 40ms);
}

TEST(ManualClockTest, WallTimeMovesWithAdvanceAndCanBeSet) {
  ManualRuntime rt;
  const SystemTimePoint start = rt.clock.system_now();
  // The manual wall clock starts at a fixed time, so results do not depend on when the test runs.
  EXPECT_EQ(start.time_since_epoch(), std::chrono::seconds(1704067200));
  const TimePoint steady = rt.clock.now();
  rt.clock.advance(90s);
  EXPECT_EQ(rt.clock.system_now(), start + 90s);
  rt.clock.set_system_time(start - 24h);
  EXPECT_EQ(rt.clock.system_now(), start - 24h);
  EXPECT_EQ(rt.clock.now(), steady + 90s) << "steady time ignores wall-clock changes";
}

TEST(TimeoutTest, YieldsTheValueElapsedOrTheException) {
  ManualRuntime rt;
  // Yields v after d, or throws for a negative v, so one helper serves all three outcomes.
  auto after = [&](Duration d, int v) -> asio::awaitable<int> {
    co_await sleep_for(d, rt.clock);
    if (v < 0) throw std::runtime_error("failed");
    co_return v;
  };
  std::optional<std::expected<int, TimeoutError>> fast, slow;
  std::exception_ptr failure;
  std::vector<JoinHandle<void>> tasks;
  tasks.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<void> { fast = co_await timeout(10ms, after(5ms, 1)); }));
  tasks.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<void> { slow = co_await timeout(10ms, after(20ms, 2)); }));
  tasks.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await timeout(1h, after(1ms, -1));
    } catch (...) {
      failure = std::current_exception();
    }
  }));
  rt.idle();
  rt.clock.advance(1ms);
  EXPECT_TRUE(failure) << "an exception ends the timeout at once, not at the deadline";
  // At 10 ms in all, fast has finished at 5 ms and slow meets its limit with 10 ms of its sleep
  // left. That sleep's timer must then be gone.
  rt.clock.advance(9ms);
  EXPECT_EQ(fast, (std::expected<int, TimeoutError>(1)));
  EXPECT_EQ(slow, (std::expected<int, TimeoutError>(std::unexpect, TimeoutError::elapsed)));
  EXPECT_EQ(rt.clock.pending_timers(), 0u) << "the losing sleeps were cancelled";
}

TEST(IntervalTest, MissedTicksFollowTheChosenBehaviour) {
  struct Case {
    MissedTicks missed;
    std::vector<Duration> expected;  // scheduled times after the first, from the start
  };
  // The second tick is due at 10 ms but polled at 35 ms, and each mode returns 10 ms for it. Then
  // burst works through 20 and 30 ms, delay counts 35 + 10 = 45 ms, and skip takes the first slot
  // after 35 ms, which is 40 ms.
  const std::vector<Case> cases = {
      {MissedTicks::burst, {10ms, 20ms, 30ms, 40ms, 50ms}},
      {MissedTicks::delay, {10ms, 45ms, 55ms, 65ms, 75ms}},
      {MissedTicks::skip, {10ms, 40ms, 50ms, 60ms, 70ms}},
  };
  for (const auto& c : cases) {
    ManualRuntime rt;
    const TimePoint start = rt.clock.now();
    // No clock is passed, yet the ticks are compared with rt.clock, so the default clock has to be
    // that one here.
    Interval interval(10ms, c.missed);
    std::vector<Duration> ticks;
    auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await interval.tick(), start) << "the first tick is immediate";
      co_await sleep_for(35ms, rt.clock);  // busy: ticks at 10, 20 and 30 ms are missed
      while (ticks.size() < c.expected.size()) ticks.push_back(co_await interval.tick() - start);
    });
    rt.idle();
    // 20 steps of 5 ms make 100 ms, past the latest expected tick at 75 ms.
    for (int i = 0; i < 20; ++i) rt.clock.advance(5ms);
    EXPECT_EQ(ticks, c.expected) << static_cast<int>(c.missed);
  }
}

TEST(IntervalTest, ResetMovesTheNextTickOnePeriodFromNow) {
  ManualRuntime rt;
  Interval interval(rt.clock.now() + 10ms, 10ms);
  rt.clock.advance(7ms);
  // The tick due at 10 ms moves to 7 + 10 = 17 ms.
  interval.reset();
  EXPECT_EQ(interval.next_tick(), rt.clock.now() + 10ms);
  EXPECT_THROW(Interval(0ms), std::invalid_argument);
}

TEST(DefaultClockTest, IsRealUnlessATestInstallsAnother) {
  EXPECT_EQ(&default_clock(), &real_clock());
  {
    // Installs nest like a stack: the end of a scope brings back the clock that was in place
    // before it.
    ManualClock outer;
    ScopedDefaultClock install_outer(outer);
    EXPECT_EQ(&default_clock(), &outer);
    {
      ManualClock inner;
      ScopedDefaultClock install_inner(inner);
      EXPECT_EQ(&default_clock(), &inner);
    }
    EXPECT_EQ(&default_clock(), &outer);
  }
  EXPECT_EQ(&default_clock(), &real_clock());
}

TEST(RealClockTest, SleepsAndDeadlinesUseRealTime) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  // tx stays alive and sends nothing. Without it the channel would be closed, and rx could win the
  // select in place of the sleep at index 1.
  auto [tx, rx] = unbounded<int>();
  const TimePoint start = real_clock().now();
  auto winner = testing::block_on(runtime.executor(), [&]() -> asio::awaitable<std::size_t> {
    co_await sleep_for(2ms, real_clock());
    auto r = co_await select(rx, Sleep(2ms, real_clock()));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_GE(real_clock().now() - start, 4ms);
  // The two clocks are read one after the other, so they are compared with a margin and not for
  // equality.
  const auto wall = real_clock().system_now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(wall), 1s);
}

TEST(BlockingSleepTest, AThreadParksUntilTheClockPassesItsDeadline) {
  ManualClock clock;
  const TimePoint start = clock.now();
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    blocking_sleep_for(50ms, clock);
    woke = true;
  });
  // The thread starts in its own time; moving the clock before its timer exists would push its
  // deadline past start + 50 ms.
  ASSERT_TRUE(testing::wait_until([&] { return clock.pending_timers() == 1; }));
  EXPECT_EQ(clock.next_deadline(), start + 50ms);
  clock.advance(49ms);
  EXPECT_EQ(clock.pending_timers(), 1u) << "still parked short of its deadline";
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  // The advance makes the timer due, but the thread may not have run on yet, so woke is read after
  // the join.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.pending_timers(), 0u);

  // A deadline already reached parks nothing.
  blocking_sleep_until(start, clock);
  // A deadline equal to now counts as reached, just like the one above, which is 50 ms in the
  // past.
  blocking_sleep_for(Duration::zero(), clock);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(BlockingSleepTest, OnTheRealClockWaitsRealTime) {
  const TimePoint start = real_clock().now();
  blocking_sleep_for(3ms, real_clock());
  EXPECT_GE(real_clock().now() - start, 3ms);
}

}  // namespace
}  // namespace talvenor::rt
