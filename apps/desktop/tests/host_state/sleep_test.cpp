// The host's side of a system sleep, driven by the power module's watcher
// against a logind stand-in on a private bus, with the handlers the program
// gives it: viewers hear "sleeping", the shares stop with "host_sleep", and
// the wait ends with their acknowledgement or the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_logind.h"
#include "fake_queries.h"
#include "host_state/host_state.h"
#include "power/sleep.h"
#include "process.h"
#include "talvenor/log/testing.h"

namespace talvenor::host_state {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(SystemSleep, TheHostAnnouncesSleepAndWaitsForItsViewers) {
  power::testing::ScopedFakeQueries queries;
  test::PrivateBus bus;
  test::FakeLogind logind(bus.address());
  std::mutex mutex;
  std::vector<std::string> stopped;
  int wakes = 0;
  power::SleepHandlers handlers;
  handlers.will_sleep = [&] {
    on_system_will_sleep([&](std::string_view reason) {
      std::lock_guard lock(mutex);
      stopped.emplace_back(reason);
    });
  };
  handlers.did_wake = [&] {
    on_did_wake();
    std::lock_guard lock(mutex);
    ++wakes;
  };
  auto viewer = core()->subscribe_as(session_id("viewer-1"), false);
  log::testing::CaptureLogs logs;
  auto watcher = power::SleepWatcher::start(bus.address(), std::move(handlers));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(logind.wait_held(1, 5s));
  auto woken = [&](int n) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return wakes == n;
    });
  };

  // The viewer acknowledges: the system may sleep at once.
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return core()->current().state == PowerState::sleeping; }));
  const std::uint64_t seq = core()->current().seq;
  ack_client("viewer-1", seq);
  EXPECT_TRUE(logind.wait_held(0, 5s));
  EXPECT_TRUE(
      eventually([&] { return logs.contains(fmt::format("uyku haberi sleeping (sira {}): 1 alici, 1 aldim", seq)); }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(stopped, (std::vector<std::string>{"host_sleep"}));
  }

  logind.prepare_for_sleep(false);
  EXPECT_TRUE(woken(1));
  EXPECT_EQ(core()->current().state, PowerState::awake);
  ASSERT_TRUE(logind.wait_held(1, 5s));

  // Nobody answers: the inhibitor goes after the 1.5 s bound all the same.
  logind.prepare_for_sleep(true);
  EXPECT_TRUE(logind.wait_held(0, 5s));
  EXPECT_TRUE(eventually([&] { return logs.contains("1 alici, 0 aldim"); }));
  logind.prepare_for_sleep(false);
  EXPECT_TRUE(woken(2));
}

}  // namespace
}  // namespace talvenor::host_state
