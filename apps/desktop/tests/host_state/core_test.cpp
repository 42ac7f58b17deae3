// The coordinator on its own: transitions, subscriptions, acknowledgements
// and waits on real threads.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "host_state/host_state.h"

namespace talvenor::host_state {
namespace {

using namespace std::chrono_literals;
using power::Awake;

struct Step {
  enum Kind { will_sleep, did_wake, activity, query, exit } kind;
  bool slept = false;
  Awake awake = Awake::unknown;
  ExitReason reason = ExitReason::quit;
};
Step will_sleep() { return {Step::will_sleep}; }
Step did_wake() { return {Step::did_wake}; }
Step activity(bool slept) { return {Step::activity, slept}; }
Step query(Awake a, bool slept) { return {Step::query, slept, a}; }
Step exit_with(ExitReason r) { return {Step::exit, false, Awake::unknown, r}; }

Announce apply(Core& c, const Step& s) {
  switch (s.kind) {
    case Step::will_sleep: return c.on_will_sleep();
    case Step::did_wake: return c.on_did_wake();
    case Step::activity: return c.on_activity(s.slept);
    case Step::query: return c.apply_query(s.awake, s.slept);
    case Step::exit: return c.on_exit(s.reason);
  }
  return c.current();
}

TEST(HostStateCore, Transitions) {
  using P = PowerState;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Announce expect;
  };
  const Case cases[] = {
      {"sleep announced", {will_sleep()}, {2, P::sleeping}},
      {"a second announcement changes nothing", {will_sleep(), will_sleep()}, {2, P::sleeping}},
      {"wake", {will_sleep(), did_wake()}, {3, P::awake}},
      {"activity before the machine slept", {will_sleep(), activity(false)}, {2, P::sleeping}},
      {"activity after it slept", {will_sleep(), activity(true)}, {3, P::awake}},
      {"activity with no sleep pending", {query(Awake::no, false), activity(false)}, {3, P::awake}},
      {"query: not fully awake", {query(Awake::no, false)}, {2, P::sleeping}},
      {"query: unknown changes nothing", {will_sleep(), query(Awake::unknown, true)}, {2, P::sleeping}},
      {"query: awake while pending, not slept", {will_sleep(), query(Awake::yes, false)}, {2, P::sleeping}},
      {"query: awake while pending, slept", {will_sleep(), query(Awake::yes, true)}, {3, P::awake}},
      {"query clears the pending sleep", {will_sleep(), query(Awake::yes, true), query(Awake::no, false),
                                          activity(false)}, {5, P::awake}},
      {"wake clears the pending sleep", {will_sleep(), did_wake(), query(Awake::no, false), activity(false)},
       {5, P::awake}},
      {"exit reasons", {exit_with(ExitReason::restart)}, {2, P::restarting}},
      {"shutdown after quit stays quit", {exit_with(ExitReason::quit), exit_with(ExitReason::shutdown)},
       {2, P::quit}},
      {"exit from sleep", {will_sleep(), exit_with(ExitReason::shutdown)}, {3, P::shutting_down}},
      {"nothing leaves an exit state", {exit_with(ExitReason::shutdown), will_sleep(), did_wake(),
                                        query(Awake::no, false), activity(true)}, {2, P::shutting_down}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = Core::create();
    for (const auto& s : c.steps) (void)apply(*core, s);
    EXPECT_EQ(core->current(), c.expect);
  }
}

TEST(HostStateCore, ChangesReachSubscribersAndNoOpsPublishNothing) {
  auto core = Core::create();
  auto sub = core->subscribe_as("signaling", false);
  EXPECT_FALSE(sub.changes().has_changed());
  EXPECT_EQ(sub.current(), (Announce{1, PowerState::awake}));

  (void)core->on_exit(ExitReason::shutdown);
  EXPECT_TRUE(sub.changes().has_changed());
  EXPECT_EQ(sub.current(), (Announce{2, PowerState::shutting_down}));
  EXPECT_FALSE(sub.changes().has_changed());
  // A sleep announced during shutdown is noted but not published.
  EXPECT_EQ(core->on_will_sleep(), (Announce{2, PowerState::shutting_down}));
  EXPECT_FALSE(sub.changes().has_changed());
}

TEST(HostStateCore, AcknowledgementsAndSubscriptions) {
  auto core = Core::create();
  auto a = core->subscribe_as("session:phone:1", false);
  auto b = core->subscribe_as("session:phone:2", false);
  auto other = core->subscribe_as("session:phone2:3", false);
  const auto seq = core->on_will_sleep().seq;

  core->ack_client("phone", seq);
  EXPECT_EQ(core->wait(seq, 0ms, false), (WaitStats{3, 2, 0, 0}));
  // Stale and unknown acknowledgements change nothing.
  core->ack("session:phone:1", 1);
  core->ack("nobody", seq);
  core->ack_client("tablet", seq);
  EXPECT_EQ(core->wait(seq, 0ms, false).acked, 2u);
  // A newer seq than the awaited one satisfies the wait.
  core->ack("session:phone2:3", seq + 5);
  EXPECT_EQ(core->wait(seq, 5s, false), (WaitStats{3, 3, 0, 0}));

  // Renewing a name forgets its acknowledgement; dropping any subscription
  // under a name removes the name.
  auto renewed = core->subscribe_as("session:phone:1", false);
  EXPECT_EQ(core->wait(seq, 0ms, false), (WaitStats{3, 2, 0, 0}));
  a = Subscription(std::move(renewed));
  EXPECT_EQ(core->wait(seq, 0ms, false), (WaitStats{2, 2, 0, 0}));
  {
    auto gone = std::move(b);
  }
  EXPECT_EQ(core->wait(seq, 0ms, false), (WaitStats{1, 1, 0, 0}));
}

TEST(HostStateCore, WaitsWithoutSubscribersReturnAtOnce) {
  auto core = Core::create();
  EXPECT_EQ(core->wait(7, 5s, false), (WaitStats{0, 0, 0, 0}));
  EXPECT_EQ(core->wait(7, 5s, true), (WaitStats{0, 0, 0, 0}));
}

TEST(HostStateCore, AnAckOnAnotherThreadEndsTheWait) {
  auto core = Core::create();
  auto sub = core->subscribe_as("signaling", false);
  const auto seq = core->on_will_sleep().seq;
  auto waited = std::async(std::launch::async, [&] { return core->wait(seq, 5s, false); });
  core->ack("signaling", seq);
  const auto stats = waited.get();
  EXPECT_EQ(stats.acked, 1u);
  EXPECT_LT(stats.waited_ms, 5000u);
}

TEST(HostStateCore, SleepWaitsForCloseBeforeSleepSubscribersToLeave) {
  auto core = Core::create();
  std::optional<Subscription> closing = core->subscribe_as("session:laptop:1", true);
  auto plain = core->subscribe_as("signaling", false);
  const auto seq = core->on_will_sleep().seq;
  core->ack_client("laptop", seq);
  core->ack("signaling", seq);

  // Acknowledged but still connected: the sleep wait runs to its deadline,
  // while an exit wait is satisfied.
  const auto timed_out = core->wait(seq, 60ms, true);
  EXPECT_EQ(timed_out.subscribers, 2u);
  EXPECT_EQ(timed_out.acked, 2u);
  EXPECT_EQ(timed_out.unclosed, 1u);
  EXPECT_GE(timed_out.waited_ms, 60u);
  EXPECT_EQ(core->wait(seq, 5s, false), (WaitStats{2, 2, 0, 0}));

  // Leaving ends a waiting sleep at once.
  auto waited = std::async(std::launch::async, [&] { return core->wait(seq, 5s, true); });
  closing.reset();
  const auto stats = waited.get();
  EXPECT_EQ(stats.subscribers, 1u);
  EXPECT_EQ(stats.unclosed, 0u);
  EXPECT_LT(stats.waited_ms, 5000u);
}

TEST(HostStateCore, SessionIdsShareTheDevicePrefixAndNeverRepeat) {
  const auto a = session_id("dev-1");
  const auto b = session_id("dev-1");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("session:dev-1:"));
  EXPECT_TRUE(b.starts_with("session:dev-1:"));
  EXPECT_EQ(std::stoull(b.substr(14)), std::stoull(a.substr(14)) + 1);
}

}  // namespace
}  // namespace talvenor::host_state
