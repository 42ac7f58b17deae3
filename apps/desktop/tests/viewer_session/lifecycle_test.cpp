// The frame bus and the subscriber lifecycle of the viewer sessions, with
// every timer on a manual clock.
#include "viewer_session/frame_bus.h"
#include "viewer_session/handle.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"

#include "talvenor/rt/clock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace talvenor::viewer_session {
namespace {

using namespace std::chrono_literals;

AnnexBFrame frame_of(std::size_t size, std::uint8_t fill, bool keyframe = false) {
  return AnnexBFrame{std::make_shared<const std::vector<std::uint8_t>>(size, fill), 1, keyframe};
}

TEST(FrameBus, ConsumersShareTheBytesAndALaggardLearnsWhatItLost) {
  FrameBus bus;
  bus.send(frame_of(100, 0));  // nobody listens: dropped, but counted
  auto fast = bus.subscribe();
  auto slow = bus.subscribe();
  bus.send(frame_of(10, 1, true));
  auto a = fast.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a->data)[0], 1);
  EXPECT_TRUE(a->keyframe);
  // The slow one has not read yet: it sees the same buffer, not a copy.
  for (int i = 2; i < 2 + 70; ++i) {
    bus.send(frame_of(10, static_cast<std::uint8_t>(i)));
    auto f = fast.try_recv();
    ASSERT_TRUE(f) << i;
    EXPECT_EQ((*f->data)[0], static_cast<std::uint8_t>(i));
  }
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().error, rt::RecvError::lagged);
  EXPECT_EQ(lag.error().skipped, 71u - FrameBus::kCapacity);
  auto oldest = slow.try_recv();
  ASSERT_TRUE(oldest);
  EXPECT_EQ((*oldest->data)[0], static_cast<std::uint8_t>(71 - FrameBus::kCapacity + 1));
  // A late subscriber starts with the next frame.
  auto late = bus.subscribe();
  EXPECT_EQ(late.try_recv().error().error, rt::RecvError::empty);

  // 100 + 71 * 10 bytes over one second.
  EXPECT_EQ(bus.take_kbps(1s), static_cast<std::uint32_t>((100 + 710) * 8000ull / (1000 * 1024)));
  EXPECT_EQ(bus.take_kbps(1s), 0u);
  bus.send(frame_of(5000, 0));
  EXPECT_EQ(bus.take_kbps(999us), 0u) << "under a millisecond";
  EXPECT_EQ(bus.take_kbps(1s), 0u) << "the count was reset all the same";
}

TEST(FrameBus, ZeroCopyForEveryConsumer) {
  FrameBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto c = bus.subscribe();
  auto f = frame_of(1 << 20, 7);
  const auto* bytes = f.data.get();
  bus.send(std::move(f));
  for (auto* r : {&a, &b, &c}) {
    auto got = r->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.get(), bytes);
  }
}

TEST(FrameBus, ClosesWhenTheLastCopyGoes) {
  std::optional<FrameBus> bus(std::in_place);
  auto copy = *bus;
  auto r = bus->subscribe();
  bus.reset();
  EXPECT_EQ(r.try_recv().error().error, rt::RecvError::empty);
  copy = FrameBus();
  EXPECT_EQ(r.try_recv().error().error, rt::RecvError::closed);
}

TEST(Clock, BeforeTheEpochReadsZero) {
  EXPECT_EQ(unix_ms(rt::SystemTimePoint(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(unix_us(rt::SystemTimePoint(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(unix_ms(rt::SystemTimePoint(std::chrono::microseconds(1'234'567))), 1234u);
  EXPECT_EQ(unix_us(rt::SystemTimePoint(std::chrono::microseconds(1'234'567))), 1'234'567u);
}

class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() : clock_(io_), sessions_(ViewerSessions::create(io_.get_executor(), clock_)) {
    sessions_->on_teardown([this](const std::string& t, viewer_session::TeardownBy) { torn_down_.push_back(t); });
  }
  ~Lifecycle() override {
    sessions_.reset();
    clock_.run_until_idle();
  }

  // A session started for `target`: the broker arms the no-subscriber timer.
  std::shared_ptr<ViewerSessionHandle> start(const std::string& target) {
    auto h = sessions_->open(target, {"general"});
    sessions_->arm_no_subscriber_timeout(h);
    clock_.run_until_idle();
    return h;
  }

  boost::asio::io_context io_;
  rt::ManualClock clock_;
  std::shared_ptr<ViewerSessions> sessions_;
  std::vector<std::string> torn_down_;
};

TEST_F(Lifecycle, NeverWatchedSessionGoesAfterTenSeconds) {
  start("host-a");
  clock_.advance(9999ms);
  EXPECT_TRUE(torn_down_.empty());
  clock_.advance(1ms);
  EXPECT_EQ(torn_down_, std::vector<std::string>{"host-a"});
  EXPECT_FALSE(sessions_->find("host-a"));
}

TEST_F(Lifecycle, FirstSubscriberCancelsTheTimersAndIdsOnlyGrow) {
  auto h = start("host-a");
  EXPECT_EQ(sessions_->register_subscriber("nobody", std::nullopt).error(), "session_not_found");
  auto first = sessions_->register_subscriber("host-a", std::string("viewer-host-a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 0u);
  EXPECT_TRUE(h->watched());
  EXPECT_FALSE(h->no_subscriber_pending());
  auto second = sessions_->register_subscriber("host-a", std::nullopt);
  EXPECT_EQ(second->value, 1u);
  ASSERT_TRUE(sessions_->unsubscribe("host-a", *first));
  ASSERT_TRUE(sessions_->unsubscribe("host-a", *second));
  EXPECT_FALSE(h->watched());
  EXPECT_TRUE(h->grace_pending());
  // Within the grace a new subscriber keeps the session, with a fresh id.
  clock_.advance(4s);
  auto third = sessions_->register_subscriber("host-a", std::nullopt);
  EXPECT_EQ(third->value, 2u);
  clock_.advance(20s);
  EXPECT_TRUE(torn_down_.empty());
  EXPECT_FALSE(h->grace_pending());
}

TEST_F(Lifecycle, UnwatchedSessionGoesAfterTheGrace) {
  start("host-a");
  auto id = sessions_->register_subscriber("host-a", std::nullopt).value();
  ASSERT_TRUE(sessions_->unsubscribe("host-a", id));
  clock_.run_until_idle();  // the grace task starts
  clock_.advance(4999ms);
  EXPECT_TRUE(torn_down_.empty());
  clock_.advance(1ms);
  EXPECT_EQ(torn_down_, std::vector<std::string>{"host-a"});
}

TEST_F(Lifecycle, ReaperExpiresSilentSubscribersAfterFiveSeconds) {
  auto h = start("host-a");
  sessions_->start_reaper();
  auto quiet = sessions_->register_subscriber("host-a", std::nullopt).value();
  auto beating = sessions_->register_subscriber("host-a", std::nullopt).value();
  for (int i = 0; i < 3; ++i) {
    clock_.advance(2s);
    ASSERT_TRUE(sessions_->heartbeat("host-a", beating));
  }
  // Six seconds without a heartbeat: the quiet one went on the reaper's pass.
  EXPECT_FALSE(h->subscriber(quiet));
  EXPECT_TRUE(h->subscriber(beating));
  // A heartbeat for a removed id changes nothing.
  ASSERT_TRUE(sessions_->heartbeat("host-a", quiet));
  EXPECT_FALSE(h->subscriber(quiet));
  EXPECT_EQ(sessions_->heartbeat("nobody", beating).error(), "session_not_found");
  // The last one goes silent: expiry, then the 5 s grace.
  clock_.advance(6s);
  EXPECT_EQ(h->subscriber_count(), 0u);
  EXPECT_FALSE(h->watched());
  EXPECT_TRUE(torn_down_.empty());
  clock_.advance(5s);
  EXPECT_EQ(torn_down_, std::vector<std::string>{"host-a"});
}

TEST_F(Lifecycle, ReaperArmsNothingWhileNoSessionIsOpen) {
  sessions_->start_reaper();
  clock_.run_until_idle();
  EXPECT_EQ(clock_.pending_timers(), 0u);
  clock_.advance(60s);
  auto h = start("host-a");
  auto quiet = sessions_->register_subscriber("host-a", std::nullopt).value();
  clock_.advance(6s);
  EXPECT_FALSE(h->subscriber(quiet));
  clock_.advance(5s);  // the grace after the last one
  EXPECT_EQ(torn_down_, std::vector<std::string>{"host-a"});
  clock_.run_until_idle();
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST(Handle, ExpiryBoundaryIsStrict) {
  rt::ManualClock clock;
  ViewerSessionHandle h("t", {}, clock);
  auto id = h.add_subscriber(std::nullopt).id;
  const auto start = now_unix_ms(clock);
  EXPECT_TRUE(h.expire(start + 5000).empty());
  EXPECT_EQ(h.expire(start + 5001).size(), 1u);
  EXPECT_FALSE(h.subscriber(id));
  EXPECT_FALSE(h.host_os());
  h.set_host_os("macos");
  h.set_host_os("windows");
  EXPECT_EQ(h.host_os(), "windows");
  EXPECT_EQ(debug_text(SubscriberId{7}), "SubscriberId(7)");
}

TEST_F(Lifecycle, ClosingAWindowRemovesOnlyItsSubscribers) {
  auto h = start("host-a");
  auto mine = sessions_->register_subscriber("host-a", std::string("viewer-host-a")).value();
  auto unlabelled = sessions_->register_subscriber("host-a", std::nullopt).value();
  auto removed = sessions_->window_closed("host-a", "viewer-host-a");
  EXPECT_EQ(removed, std::vector<SubscriberId>{mine});
  EXPECT_TRUE(h->subscriber(unlabelled));
  EXPECT_FALSE(h->grace_pending());
  ASSERT_TRUE(sessions_->unsubscribe("host-a", unlabelled));
  clock_.run_until_idle();
  clock_.advance(5s);
  EXPECT_EQ(torn_down_.size(), 1u);
}

TEST_F(Lifecycle, AReplacedHandleIsNotTornDownByItsOldTimer) {
  auto old = start("host-a");
  auto fresh = sessions_->open("host-a", {"general"});
  EXPECT_EQ(torn_down_, std::vector<std::string>{"host-a"}) << "the old one was torn down, not dropped";
  (void)sessions_->register_subscriber("host-a", std::nullopt);
  clock_.advance(30s);
  EXPECT_EQ(sessions_->find("host-a"), fresh);
  EXPECT_EQ(torn_down_.size(), 1u);
}

// The signaling side builds a session between the target's open and its
// attach; a close or cancel in that gap means the session is no longer
// wanted.
TEST_F(Lifecycle, ASessionForATargetNoLongerOpenIsClosedAndNotRegistered) {
  const auto build = [&](const std::shared_ptr<ViewerSessionHandle>& handle) {
    auto made = ViewerSession::create(sessions_, "host-a", {}, [](std::string) {}, handle->frame_bus());
    EXPECT_TRUE(made) << made.error().to_string();
    return made.value_or(nullptr);
  };
  // Opened for the tunnel only, then closed: a fresh entry would also have
  // lost its kinds, and with them the rule that spares it the timer.
  auto closed = sessions_->open("host-a", {"vpn"});
  auto unwanted = build(closed);
  ASSERT_TRUE(unwanted);
  sessions_->teardown("host-a");
  EXPECT_FALSE(sessions_->attach("host-a", unwanted, closed.get()));
  // Opened again while the first session was being built: the new handle is
  // not the one it was built for.
  auto first = sessions_->open("host-a", {"general"});
  auto late = build(first);
  auto second = sessions_->open("host-a", {"general"});
  EXPECT_FALSE(sessions_->attach("host-a", late, first.get()));
  EXPECT_EQ(sessions_->find("host-a"), second);
  EXPECT_FALSE(sessions_->session("host-a"));
  EXPECT_EQ(second->session_id.load(), 0u);
  // Without a handle to hold it to, a target with no entry refuses too.
  sessions_->teardown("host-a");
  auto orphan = build(second);
  EXPECT_FALSE(sessions_->attach("host-a", orphan));
  clock_.run_until_idle();
  for (const auto& s : {unwanted, late, orphan}) EXPECT_TRUE(s->closing()) << s->sid();
  EXPECT_FALSE(sessions_->find("host-a"));
  EXPECT_EQ(torn_down_.size(), 3u);
  clock_.advance(30s);
  EXPECT_EQ(torn_down_.size(), 3u) << "no timer was armed for a refused session";

  // The handle it was built for still registered: attached, its sid recorded.
  auto open = sessions_->open("host-a", {"general"});
  auto wanted = build(open);
  EXPECT_TRUE(sessions_->attach("host-a", wanted, open.get()));
  clock_.run_until_idle();
  EXPECT_EQ(sessions_->session("host-a"), wanted);
  EXPECT_EQ(open->session_id.load(), wanted->sid());
  EXPECT_FALSE(wanted->closing());
}

TEST(Registry, OpensRacingForOneTargetTearDownEveryHandleTheyReplace) {
  boost::asio::io_context io;
  rt::ManualClock clock;
  auto sessions = ViewerSessions::create(io.get_executor(), clock);
  std::atomic<int> torn_down{0};
  sessions->on_teardown([&](const std::string&, viewer_session::TeardownBy) { torn_down.fetch_add(1); });
  constexpr int kEach = 300;
  std::vector<std::shared_ptr<ViewerSessionHandle>> opened[2];
  {
    std::vector<std::jthread> threads;
    for (auto& mine : opened) {
      threads.emplace_back([&sessions, &mine] {
        for (int i = 0; i < kEach; ++i) mine.push_back(sessions->open("host-a", {"general"}));
      });
    }
  }
  EXPECT_EQ(torn_down.load(), 2 * kEach - 1) << "every replaced handle went through the teardown";
  const auto kept = sessions->find("host-a");
  EXPECT_TRUE(kept == opened[0].back() || kept == opened[1].back());
}

}  // namespace
}  // namespace talvenor::viewer_session
