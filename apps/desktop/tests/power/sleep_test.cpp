// Display-sleep guards, and the sleep watch against a logind stand-in on a
// private bus: the delay inhibitor, the bounded wait before sleep and the
// wake.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_logind.h"
#include "power/sleep.h"
#include "power/state.h"
#include "process.h"
#include "talvenor/log/testing.h"
#include "x_fixture.h"

namespace talvenor::power {
namespace {

using namespace std::chrono_literals;

class FakeAssertions final : public DisplayAssertions {
 public:
  bool fail = false;
  int created = 0;
  std::vector<std::uint32_t> released;

  std::expected<std::uint32_t, int> create() override {
    ++created;
    if (fail) return std::unexpected(7);
    return 40 + static_cast<std::uint32_t>(created);
  }
  void release(std::uint32_t id) override { released.push_back(id); }
};

class SleepGuards : public ::testing::Test {
 protected:
  void SetUp() override { install_display_assertions(fake_); }
  State state_;  // the guards' count and assertion, fresh for each test
  std::shared_ptr<FakeAssertions> fake_ = std::make_shared<FakeAssertions>();
};

TEST_F(SleepGuards, TheFirstGuardCreatesAndTheLastReleases) {
  {
    auto first = SleepGuard::acquire();
    {
      auto second = SleepGuard::acquire();
      auto moved = std::move(second);  // a moved guard counts once
      EXPECT_EQ(active_guards(), 2u);
    }
    EXPECT_EQ(fake_->created, 1);
    EXPECT_TRUE(fake_->released.empty());
    EXPECT_EQ(assertion_id(), 41u);
  }
  EXPECT_EQ(active_guards(), 0u);
  EXPECT_EQ(fake_->released, (std::vector<std::uint32_t>{41}));
  EXPECT_EQ(assertion_id(), 0u);
}

TEST_F(SleepGuards, AFailedAssertionStillCountsAndIsNeverReleased) {
  fake_->fail = true;
  log::testing::CaptureLogs logs;
  {
    auto guard = SleepGuard::acquire();
    EXPECT_EQ(active_guards(), 1u);
    EXPECT_EQ(assertion_id(), 0u);
  }
  EXPECT_EQ(logs.count("[Power] XScreenSaverSuspend basarisiz: ret=7"), 1u);
  EXPECT_TRUE(fake_->released.empty());
}

// A guard that outlives the state it came from, or drops while another is in
// use, counts down and releases where it was acquired.
TEST_F(SleepGuards, AGuardDropsInTheStateItWasAcquiredFrom) {
  std::optional<SleepGuard> guard = SleepGuard::acquire();
  {
    State other;
    auto other_fake = std::make_shared<FakeAssertions>();
    install_display_assertions(other_fake);
    EXPECT_EQ(active_guards(), 0u);
    auto own = SleepGuard::acquire();
    EXPECT_EQ(assertion_id(), 41u);  // other's first id
    guard.reset();
    EXPECT_EQ(active_guards(), 1u);
    EXPECT_TRUE(other_fake->released.empty());
  }
  EXPECT_EQ(active_guards(), 0u);
  EXPECT_EQ(fake_->released, (std::vector<std::uint32_t>{41}));

  // The state may end before its last guard.
  std::optional<State> brief(std::in_place);
  auto brief_fake = std::make_shared<FakeAssertions>();
  install_display_assertions(brief_fake);
  guard = SleepGuard::acquire();
  brief.reset();
  guard.reset();
  EXPECT_EQ(brief_fake->released, (std::vector<std::uint32_t>{41}));
  EXPECT_EQ(active_guards(), 0u);
}

TEST(X11DisplayAssertions, SuspendAndResumeOnARealServer) {
  test::Xvfb x;
  auto assertions = x11_display_assertions(x.name());
  auto id = assertions->create();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_NE(*id, 0u);
  assertions->release(*id);
  // A display that cannot be opened is a failure with a code, not a crash.
  auto missing = x11_display_assertions(":999");
  EXPECT_FALSE(missing->create().has_value());
}

// Signals from the watcher's handlers, waited for with a deadline.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  int will_sleep = 0;
  int did_wake = 0;

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, done);
  }
  SleepHandlers handlers(std::function<void()> during_sleep = {}) {
    return SleepHandlers{[this, during_sleep] {
                           if (during_sleep) during_sleep();
                           std::lock_guard lock(mutex);
                           ++will_sleep;
                           changed.notify_all();
                         },
                         [this] {
                           std::lock_guard lock(mutex);
                           ++did_wake;
                           changed.notify_all();
                         }};
  }
};

TEST(SleepWatcher, HoldsADelayInhibitorAndLetsItGoAfterTheWork) {
  test::PrivateBus bus;
  test::FakeLogind logind(bus.address());
  Events events;
  auto watcher = SleepWatcher::start(bus.address(), events.handlers());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(logind.wait_held(1, 5s));
  EXPECT_EQ(logind.last_inhibit(), "sleep:delay");

  logind.prepare_for_sleep(true);
  EXPECT_TRUE(events.wait([&] { return events.will_sleep == 1; }));
  EXPECT_TRUE(logind.wait_held(0, 5s));

  // Awake again: the next sleep is covered by a new inhibitor.
  logind.prepare_for_sleep(false);
  EXPECT_TRUE(events.wait([&] { return events.did_wake == 1; }));
  EXPECT_TRUE(logind.wait_held(1, 5s));
  EXPECT_EQ(logind.taken(), 2);
}

TEST(SleepWatcher, SlowWorkDelaysTheSleepOnlyUpToTheBound) {
  test::PrivateBus bus;
  test::FakeLogind logind(bus.address());
  std::promise<void> let_finish;
  std::shared_future<void> finish = let_finish.get_future().share();
  Events events;
  auto watcher = SleepWatcher::start(bus.address(), events.handlers([finish] { finish.wait(); }), 100);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(logind.wait_held(1, 5s));
  logind.prepare_for_sleep(true);
  // Released while the work is still running.
  EXPECT_TRUE(logind.wait_held(0, 5s));
  EXPECT_EQ(events.will_sleep, 0);
  let_finish.set_value();
  EXPECT_TRUE(events.wait([&] { return events.will_sleep == 1; }));
}

TEST(SleepWatcher, OnlyLogindMayAnnounceASleep) {
  test::PrivateBus bus;
  test::FakeLogind logind(bus.address());
  test::FakeLogind impostor(bus.address(), "org.example.Impostor");
  Events events;
  auto watcher = SleepWatcher::start(bus.address(), events.handlers());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(logind.wait_held(1, 5s));
  impostor.prepare_for_sleep(true);
  logind.prepare_for_sleep(true);
  EXPECT_TRUE(events.wait([&] { return events.will_sleep > 0; }));
  EXPECT_TRUE(logind.wait_held(0, 5s));
  logind.prepare_for_sleep(false);
  EXPECT_TRUE(events.wait([&] { return events.did_wake == 1; }));
  // The impostor's announcement, which came first, ran no work.
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.will_sleep, 1);
}

TEST(SleepWatcher, NoBusNoWatcher) {
  log::testing::CaptureLogs logs;
  test::TempDir dir;
  Events events;
  EXPECT_FALSE(SleepWatcher::start("unix:path=" + (dir.path() / "none").string(), events.handlers()));
  EXPECT_TRUE(logs.contains("[Power] uyku bildirimi kaydi basarisiz"));
}

}  // namespace
}  // namespace talvenor::power
