// End reasons stamped on the events, and the hub's sinks: each in order on
// its own thread, a slow, failing or throwing sink costing the others nothing.
#include "viewer_session/end_reason.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/state.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <numeric>
#include <thread>
#include <stdexcept>

namespace talvenor::viewer_session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Both helpers address the window viewer-h, so the events they build read and change the same
// stored reason. The Connected event further down reaches that window by targetId "h".
ViewerEvent control(json payload) { return ViewerEvent::to_window(ViewerEventKind::Control, "viewer-h", std::move(payload)); }
ViewerEvent disconnected(json payload = json::object()) {
  return ViewerEvent::to_window(ViewerEventKind::Disconnected, "viewer-h", std::move(payload));
}

TEST(EndReasons, SleepWinsAndEveryDisconnectLeavesWithAReason) {
  EndReasons reasons;
  auto sleeping = control({{"type", "hostState"}, {"state", "sleeping"}});
  reasons.apply(sleeping);
  EXPECT_EQ(sleeping.payload["reason"], "host_sleep");
  EXPECT_EQ(sleeping.payload["titleKey"], "viewer.hostSleep.title");
  EXPECT_EQ(sleeping.payload["descKey"], "viewer.hostSleep.desc");
  EXPECT_EQ(sleeping.payload["closeSession"], true);
  // The sleep stored by the control event outranks the reason this disconnect states for itself.
  auto d = disconnected({{"reason", "host_disconnected"}});
  reasons.apply(d);
  EXPECT_EQ(d.payload["reason"], "host_sleep");

  // The same window, reached through "targetId" on an event for all windows.
  auto connected = ViewerEvent::all(ViewerEventKind::Connected, {{"targetId", "h"}});
  // Connecting again clears the stored sleep. Without this step the plain disconnect below would
  // still read host_sleep instead of lost.
  reasons.apply(connected);
  auto plain = disconnected();
  reasons.apply(plain);
  EXPECT_EQ(plain.payload["reason"], "lost");
  EXPECT_EQ(plain.payload["titleKey"], "viewer.disconnect.normal.title");
  EXPECT_EQ(plain.payload["descKey"], "viewer.disconnect.normal.desc");
  auto said = disconnected({{"reason", "host_disconnected"}});
  reasons.apply(said);
  EXPECT_EQ(said.payload["reason"], "host_disconnected") << "a stated reason beats a stored Lost";
  EXPECT_EQ(said.payload["titleKey"], "viewer.disconnect.host.title");
  // The expected host_disconnected is what the previous event left stored, so these two applies
  // must stay in this order.
  auto upper = disconnected({{"reason", "HOST_SLEEP"}});
  reasons.apply(upper);
  EXPECT_EQ(upper.payload["reason"], "host_disconnected") << "another letter case is no reason; the stored one stands";
}

TEST(EndReasons, ScreenShareStoppedAndHostStates) {
  EndReasons reasons;
  auto stopped = control({{"type", "screenShareStopped"}, {"reason", "host_sleep"}});
  reasons.apply(stopped);
  EXPECT_EQ(stopped.payload["closeSession"], true);
  // Sleep outranks a reason stated on a disconnect, but a later screenShareStopped overwrites it.
  // Of the two stops here, host_sleep asks for the session to be closed and lost does not.
  auto lost = control({{"type", "screenShareStopped"}, {"reason", "lost"}});
  reasons.apply(lost);
  EXPECT_EQ(lost.payload["reason"], "lost");
  EXPECT_FALSE(lost.payload.contains("closeSession"));
  auto d = disconnected();
  reasons.apply(d);
  EXPECT_EQ(d.payload["reason"], "lost") << "the stated lost replaced the sleep";

  // "asleep" is not the state word "sleeping". The lost stored for this window by now is not
  // filled into the control event either, as it would be into a disconnect.
  auto asleep = control({{"type", "hostState"}, {"state", "asleep"}});
  reasons.apply(asleep);
  EXPECT_FALSE(asleep.payload.contains("reason"));
  auto unknown = control({{"type", "screenShareStopped"}, {"reason", "bored"}});
  reasons.apply(unknown);
  EXPECT_FALSE(unknown.payload.contains("titleKey"));

  auto nowhere = ViewerEvent::all(ViewerEventKind::Disconnected, json::object());
  reasons.apply(nowhere);
  EXPECT_EQ(nowhere.payload, json::object()) << "no window, no targetId: unchanged";
  EXPECT_EQ(end_reason_from_wire("host_sleep"), EndReason::HostSleep);
  EXPECT_FALSE(end_reason_from_wire("Lost"));
}

// Records what it gets; optionally waits, throws or fails on cue.
class Recorder : public ViewerEventSink {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::expected<void, SinkError> deliver(const ViewerEvent& event) override {
    std::unique_lock lock(mu_);
    // Waiting releases mu_, so the test thread can still call got() and block(false) while a
    // delivery is held here.
    if (blocked_) cv_.wait(lock, [&] { return !blocked_; });
    const auto n = event.payload.value("n", -1);
    // The three cues are checked before anything is recorded, so an event that throws, fails or
    // closes never shows up in got_.
    if (n == throw_on_) throw std::runtime_error("sink broke");
    if (n == fail_on_) return std::unexpected(SinkError::failed("window gone"));
    if (n == close_on_) return std::unexpected(SinkError::closed());
    got_.push_back(n);
    threads_.push_back(std::this_thread::get_id());
    // One condition variable serves both the held delivery and the test's waits, so all waiters
    // are woken and check their own condition.
    cv_.notify_all();
    return {};
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    // Gives up with false after ten seconds, so a lost event fails the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= count; });
  }
  // For tests that cannot know how many events came before: it waits for the newest value instead
  // of a count.
  bool wait_last(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return !got_.empty() && got_.back() == n; });
  }
  std::vector<int> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void block(bool on) {
    std::lock_guard lock(mu_);
    blocked_ = on;
    cv_.notify_all();
  }
  std::size_t distinct_threads() {
    std::lock_guard lock(mu_);
    std::vector<std::thread::id> ids = threads_;
    // std::unique drops only neighbouring duplicates, so the ids are sorted first: A, B, A would
    // otherwise count as three threads, not two.
    std::sort(ids.begin(), ids.end());
    return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  }
  // -2 matches no event here: numbered ones start at -1, and a payload without "n" also reads as
  // -1. Set a cue before add_sink, because the tests write it without taking mu_.
  int throw_on_ = -2, fail_on_ = -2, close_on_ = -2;

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  std::vector<int> got_;
  std::vector<std::thread::id> threads_;
};

ViewerEvent numbered(int n) { return ViewerEvent::to_window(ViewerEventKind::Status, "viewer-h", {{"n", n}}); }

TEST(Hub, EverySinkGetsEveryEventInOrderWhateverTheOthersDo) {
  ViewerEventHub hub;
  hub.publish(numbered(-1));  // no sinks: nothing happens
  auto slow = std::make_shared<Recorder>("slow");
  auto thrower = std::make_shared<Recorder>("thrower");
  auto failer = std::make_shared<Recorder>("failer");
  thrower->throw_on_ = 3;
  failer->fail_on_ = 4;
  slow->block(true);
  hub.add_sink(slow);
  hub.add_sink(thrower);
  hub.add_sink(failer);
  // The thrower misses 3 and the failer misses 4, so both stop at 49 recorded events, while the
  // slow sink is still held in its first delivery.
  for (int i = 0; i < 50; ++i) hub.publish(numbered(i));
  // The blocked sink holds back nobody.
  ASSERT_TRUE(thrower->wait_for(49));
  ASSERT_TRUE(failer->wait_for(49));
  EXPECT_TRUE(slow->got().empty());
  slow->block(false);
  ASSERT_TRUE(slow->wait_for(50));
  std::vector<int> all(50);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(slow->got(), all);
  auto without = [&](int skip) {
    auto v = all;
    // Values equal their positions in the list, so erasing at index 3 removes the number 3.
    v.erase(v.begin() + skip);
    return v;
  };
  EXPECT_EQ(thrower->got(), without(3)) << "the throw cost only its own event";
  EXPECT_EQ(failer->got(), without(4));
  EXPECT_EQ(slow->distinct_threads(), 1u);
}

TEST(Hub, ClosedSinkIsDroppedAtTheNextPublishAndRemovalDrains) {
  ViewerEventHub hub;
  auto closing = std::make_shared<Recorder>("closing");
  // Event 0 is recorded; event 1 is answered with closed and leaves no record, hence the single 0
  // expected below.
  closing->close_on_ = 1;
  hub.add_sink(closing);
  auto twin_a = std::make_shared<Recorder>("twin");
  auto twin_b = std::make_shared<Recorder>("twin");
  hub.add_sink(twin_a);
  hub.add_sink(twin_b);
  hub.publish(numbered(0));
  hub.publish(numbered(1));
  ASSERT_TRUE(twin_a->wait_for(2));
  ASSERT_TRUE(twin_b->wait_for(2));
  // Each sink has its own thread: the closing one may still be behind.
  ASSERT_TRUE(closing->wait_for(1));
  EXPECT_EQ(closing->got(), std::vector<int>{0});
  // Its thread has ended; the next publish finds the queue gone.
  for (int i = 0; i < 100 && hub.sink_count() == 3; ++i) {
    // How many passes this takes depends on thread timing, so the twins receive a varying number
    // of 2s. That is why the checks at the end look only at the last two values.
    hub.publish(numbered(2));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hub.sink_count(), 2u);

  twin_a->block(true);
  hub.publish(numbered(5));
  hub.publish(numbered(6));
  // This has to return while twin_a is still blocked, since the unblocking comes only afterwards
  // on this same thread.
  hub.remove_sink("twin");
  EXPECT_EQ(hub.sink_count(), 0u) << "both entries of the name";
  twin_a->block(false);
  EXPECT_TRUE(twin_a->wait_last(6)) << "what was queued is still delivered";
  auto got = twin_a->got();
  EXPECT_EQ(got[got.size() - 2], 5);
}

// The program's end: close() returns once every sink delivered what was
// queued and its thread is gone; the hub still takes sinks afterwards.
TEST(Hub, CloseDrainsAndJoinsEverySinkThread) {
  ViewerEventHub hub;
  auto slow = std::make_shared<Recorder>("slow");
  hub.add_sink(slow);
  slow->block(true);
  for (int i = 0; i < 3; ++i) hub.publish(numbered(i));
  // close() waits for the blocked sink, so the release must come from another thread. The pause
  // lets close() start waiting first.
  std::jthread release([&] {
    std::this_thread::sleep_for(50ms);
    slow->block(false);
  });
  hub.close();
  // No wait_for is needed here, because close() returns only after the queue has been delivered.
  EXPECT_EQ(slow->got(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(hub.sink_count(), 0u);
  EXPECT_EQ(slow.use_count(), 1) << "the delivery thread let go of its sink";

  auto later = std::make_shared<Recorder>("later");
  hub.add_sink(later);
  hub.publish(numbered(7));
  EXPECT_TRUE(later->wait_last(7));
}

// The hub and the sessions belong to the State in use: a test's own State
// stands in for the program's, the outer one is back once it ends, and its
// end delivers what was queued and lets go of its sinks and sessions.
TEST(State, TheHubAndTheSessionsAreTheStatesInUse) {
  auto orphan = std::make_shared<Recorder>("orphan");
  hub()->add_sink(orphan);
  publish(numbered(0));
  EXPECT_EQ(hub()->sink_count(), 0u) << "without a State nothing keeps a sink";
  EXPECT_EQ(orphan.use_count(), 1);

  // Declared ahead of the States so that it outlives the sessions created on its executor.
  boost::asio::io_context io;
  auto outer_sink = std::make_shared<Recorder>("outer");
  // A weak pointer, so the test does not itself keep the sessions alive and expired() can show
  // that the State let them go.
  std::weak_ptr<ViewerSessions> weak_sessions;
  {
    State outer;
    hub()->add_sink(outer_sink);
    install_sessions(ViewerSessions::create(io.get_executor()));
    weak_sessions = installed_sessions();
    auto inner_sink = std::make_shared<Recorder>("inner");
    {
      State inner;
      EXPECT_EQ(hub()->sink_count(), 0u);
      EXPECT_FALSE(installed_sessions());
      hub()->add_sink(inner_sink);
      // With the inner State in use this reaches only its hub, so 1 must be missing from the outer
      // sink's list.
      publish(numbered(1));
      ASSERT_TRUE(inner_sink->wait_for(1));
    }
    EXPECT_EQ(inner_sink.use_count(), 1) << "the inner State's end let its sink go";
    EXPECT_EQ(installed_sessions(), weak_sessions.lock());
    outer_sink->block(true);
    publish(numbered(2));
    publish(numbered(3));
    // Locals are destroyed in reverse order, so this thread is joined before outer ends. The sink
    // is therefore unblocked by the time the State's end has to deliver 2 and 3; still blocked, it
    // would hold that up for good.
    std::jthread release([&] {
      std::this_thread::sleep_for(50ms);
      outer_sink->block(false);
    });
  }
  EXPECT_EQ(outer_sink->got(), (std::vector<int>{2, 3})) << "the outer sink saw neither the inner event nor lost its own";
  EXPECT_EQ(outer_sink.use_count(), 1);
  EXPECT_TRUE(weak_sessions.expired()) << "the State's end dropped its sessions";
  EXPECT_FALSE(installed_sessions());
}

}  // namespace
}  // namespace talvenor::viewer_session
