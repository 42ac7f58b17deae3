// The page subscription's frame pump and the control operations, with an
// in-memory page channel and the command queue read by the test.
#include "viewer_session/control.h"
#include "viewer_session/events.h"
#include "viewer_session/pump.h"
#include "viewer_session/registry.h"
#include "viewer_session/state.h"

#include "talvenor/rt/clock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace talvenor::viewer_session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Feeds frames into a session's bus and checks what the pump behind a subscription writes,
// withholds or loses. The fixture opens session "h", MemoryChannel collects what the pump sends to
// the page, Flushes picks the flush events off the hub, and the command queue shows what was meant
// for the host. Pumps work beside the test thread, so the recorders lock their data and the tests
// wait or poll before they look. Frame ages come from a manual clock, while those waits run on
// real time. The Control tests build their own sessions and need no pump.
class MemoryChannel : public FrameChannel {
 public:
  std::expected<void, std::string> send(std::vector<std::uint8_t> message) override {
    std::lock_guard lock(mu_);
    // Once fail() was called the message is dropped, and this error is how the pump learns that
    // its page is gone.
    if (failing_) return std::unexpected(std::string("channel closed"));
    messages_.push_back(std::move(message));
    cv_.notify_all();
    return {};
  }
  // Counts all messages since the channel was made, not new ones, so callers pass a running total.
  // Gives false after 10 s of real time.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return messages_.size() >= n; });
  }
  // Returns a copy, because a pump may append to the list while the test reads the result.
  std::vector<std::vector<std::uint8_t>> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Wakes nobody: the pump meets the error at its next send, so a test has to push one more frame
  // after this call.
  void fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool failing_ = false;
  std::vector<std::vector<std::uint8_t>> messages_;
};

class Flushes : public ViewerEventSink {
 public:
  std::string name() const override { return "test-flushes"; }
  std::expected<void, SinkError> deliver(const ViewerEvent& e) override {
    std::lock_guard lock(mu_);
    // The kind is tested first because value() throws on a payload that is not an object. Other
    // control events are dropped, so wait_first() can't return one of them by mistake.
    if (e.kind == ViewerEventKind::Control && e.payload.value("type", "") == "viewerDecoderFlush") got_.push_back(e);
    cv_.notify_all();
    return {};
  }
  std::optional<ViewerEvent> wait_first() {
    std::unique_lock lock(mu_);
    // The predicate is needed since deliver() notifies for events it did not keep, too.
    if (!cv_.wait_for(lock, 10s, [&] { return !got_.empty(); })) return std::nullopt;
    return got_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ViewerEvent> got_;
};

// Reads a little-endian number by starting at its highest byte: 2, 0, 0, 0 gives 2. The caller
// must make sure that at + bytes lies within the message, as nothing is checked here.
std::uint64_t le(const std::vector<std::uint8_t>& m, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | m[at + static_cast<std::size_t>(i)];
  return v;
}

// Polls every 5 ms for up to 30 s on the steady clock, so it works while the manual clock stands
// still. The condition is tried before the first sleep, and may run many times, so it should have
// no lasting effect.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Pumps : public ::testing::Test {
 protected:
  State viewer_state;  // the hub and the adapters' registry; outlives the pumps
  // Members are built in the order of their declaration, so io_ and clock_ must stay above
  // sessions_, which is created from them. Nothing in this fixture runs io_; what the tests wait
  // for has to happen on other threads.
  Pumps() : sessions_(ViewerSessions::create(io_.get_executor(), clock_)) {
    auto [tx, rx] = rt::unbounded<ViewerCommand>();
    commands_.emplace(std::move(rx));
    sessions_->set_command_sender(std::move(tx));
    handle_ = sessions_->open("h", {"general"});
    hub()->add_sink(flushes_);
  }
  // Takes the sink out by the name Flushes reports, while viewer_state is still there; the two
  // strings have to match.
  ~Pumps() override { hub()->remove_sink("test-flushes"); }

  // Sends one frame of equal bytes; fill marks it, so a test can tell which frame arrived. age_us
  // sets the receive time back, which makes a frame late without moving the clock.
  void send(std::size_t size, std::uint8_t fill, bool keyframe, std::uint64_t age_us = 0) {
    AnnexBFrame f;
    f.data = std::make_shared<const std::vector<std::uint8_t>>(size, fill);
    f.recv_us = now_unix_us(clock_) - age_us;
    f.keyframe = keyframe;
    handle_->frame_bus().send(std::move(f));
  }
  // Empties the queue, so a second call gives just what came in between. std::get throws if a
  // command of another kind is waiting.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto c = commands_->try_recv()) out.push_back(std::get<SendInputCommand>(*c).message);
    return out;
  }

  boost::asio::io_context io_;
  rt::ManualClock clock_;
  std::shared_ptr<ViewerSessions> sessions_;
  std::optional<rt::Receiver<ViewerCommand>> commands_;
  std::shared_ptr<ViewerSessionHandle> handle_;
  std::shared_ptr<Flushes> flushes_ = std::make_shared<Flushes>();
};

TEST_F(Pumps, WritesHeaderedFramesAndCatchesUpToAKeyframe) {
  EXPECT_EQ(subscribe_frames(sessions_, "nobody", std::make_shared<MemoryChannel>()).error(), "session_not_found");
  // A refused subscription must not leave an adapter registered.
  EXPECT_FALSE(html_adapter("nobody"));
  auto channel = std::make_shared<MemoryChannel>();
  auto sub = subscribe_frames(sessions_, "h", channel, {.window_label = std::string("viewer-h")});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->id.value, 0u);
  EXPECT_EQ(html_adapter("h"), sub->adapter);
  EXPECT_TRUE(handle_->watched());

  send(100, 1, true);
  send(50, 2, false);
  ASSERT_TRUE(channel->wait_for(2));
  auto m = channel->messages();
  // The header holds the frame number in bytes 0 to 3, the keyframe flag in 4 to 7 and the receive
  // time in 8 to 15. The time can be compared exactly because the manual clock has not moved.
  EXPECT_EQ(le(m[0], 0, 4), 1u);
  EXPECT_EQ(le(m[0], 4, 4), 1u);
  EXPECT_EQ(le(m[0], 8, 8), now_unix_us(clock_));
  EXPECT_EQ(m[0].size(), kFrameHeaderBytes + 100);
  EXPECT_EQ(m[0][kFrameHeaderBytes], 1);
  EXPECT_EQ(le(m[1], 0, 4), 2u);
  EXPECT_EQ(le(m[1], 4, 4), 0u);

  // 260 ms late, no keyframe: withheld, a keyframe asked for, the page told to flush.
  send(50, 3, false, 260'000);
  auto flush = flushes_->wait_first();
  ASSERT_TRUE(flush);
  EXPECT_EQ(flush->window, "viewer-h");
  // 2 is the number of the last frame written, so the page knows from where to flush.
  EXPECT_EQ(flush->payload["afterSeq"], 2);
  // The counter is polled because the flush event may be seen before the pump has counted the
  // frame.
  ASSERT_TRUE(eventually([&] { return sub->status->withheld.load() == 1; }));
  EXPECT_EQ(queued(), std::vector<std::string>{R"({"type":"requestKeyframe"})"});
  send(50, 4, false, 260'000);
  // Just as late as the two before it, but a keyframe, so it ends the catch-up and is written.
  send(80, 5, true, 260'000);
  ASSERT_TRUE(channel->wait_for(3));
  m = channel->messages();
  EXPECT_EQ(le(m[2], 0, 4), 3u) << "withheld frames take no number";
  EXPECT_EQ(m[2][kFrameHeaderBytes], 5);
  EXPECT_EQ(sub->status->withheld.load(), 2u);

  // The page's channel goes: the pump ends and gives up its adapter.
  channel->fail();
  send(10, 6, false);
  ASSERT_TRUE(eventually([&] { return sub->status->finished.load(); }));
  // Checked without waiting, so a pump has to give up its adapter before it sets finished.
  EXPECT_FALSE(html_adapter("h"));
}

TEST_F(Pumps, APumpEndsWithItsChannelOrItsSessionAndKeepsTheNewerAdapter) {
  auto first_channel = std::make_shared<MemoryChannel>();
  auto first = subscribe_frames(sessions_, "h", first_channel);
  auto second_channel = std::make_shared<MemoryChannel>();
  auto second = subscribe_frames(sessions_, "h", second_channel);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->id.value, 1u);
  EXPECT_EQ(html_adapter("h"), second->adapter);
  // The page reloaded: its old channel is gone, and so is that pump.
  first_channel->fail();
  // Both pumps get this frame. The first one fails on it and ends, the second one accounts for it.
  send(10, 0, false);
  ASSERT_TRUE(eventually([&] { return first->status->finished.load(); }));
  EXPECT_EQ(html_adapter("h"), second->adapter) << "the older pump left the newer adapter";

  // A laggard counts what it lost.
  const auto accounted = [&] {
    // Each frame taken off the bus ends in one of these three counters, so their sum is stable
    // even though the split depends on timing.
    return second->status->written.load() + second->status->lagged.load() + second->status->withheld.load();
  };
  // Settles the frame sent above first, so that the total after the burst is 1 + 200 = 201.
  ASSERT_TRUE(eventually([&] { return accounted() == 1u; }));
  for (int i = 0; i < 200; ++i) send(10, static_cast<std::uint8_t>(i), false);
  ASSERT_TRUE(second_channel->wait_for(2));
  ASSERT_TRUE(eventually([&] { return accounted() == 201u; })) << accounted();
  // The session goes: its bus closes and the pump ends.
  sessions_->teardown("h");
  // The fixture's own handle would otherwise keep the old bus alive after the teardown.
  handle_.reset();
  ASSERT_TRUE(eventually([&] { return second->status->finished.load(); }));
  // Ending the pump must not count as a lost frame.
  EXPECT_EQ(accounted(), 201u);
}

// A page whose heartbeat lapsed once loses its subscriber entry, not its
// frames: the pump goes on until the session ends.
TEST_F(Pumps, ThePumpOfAnExpiredSubscriberRunsUntilTheSessionEnds) {
  auto channel = std::make_shared<MemoryChannel>();
  auto sub = subscribe_frames(sessions_, "h", channel);
  ASSERT_TRUE(sub);
  // Just past 5 s without a heartbeat; reap() is called by hand as no reaper runs here.
  clock_.advance(5001ms);
  sessions_->reap();
  EXPECT_EQ(handle_->subscriber_count(), 0u);
  send(10, 1, true);
  ASSERT_TRUE(channel->wait_for(1));
  EXPECT_FALSE(sub->status->finished.load());
  // A subscription the page gives up ends its pump.
  auto given_up = subscribe_frames(sessions_, "h", std::make_shared<MemoryChannel>());
  ASSERT_TRUE(given_up);
  ASSERT_TRUE(sessions_->unsubscribe("h", given_up->id));
  ASSERT_TRUE(eventually([&] { return given_up->status->finished.load(); }));
  // Giving up one subscription must leave the other pump of the same session running.
  EXPECT_FALSE(sub->status->finished.load());
  sessions_->teardown("h");
  ASSERT_TRUE(eventually([&] { return sub->status->finished.load(); }));
  // No wait here: the pump must have let go of its bus receiver by the time finished is set.
  EXPECT_EQ(handle_->frame_bus().receiver_count(), 0u);
}

TEST_F(Pumps, AReplacedSessionsPumpEndsWhileItsOldHandleIsStillHeld) {
  auto channel = std::make_shared<MemoryChannel>();
  auto sub = subscribe_frames(sessions_, "h", channel);
  ASSERT_TRUE(sub);
  auto fresh = sessions_->open("h", {"general"});
  // Opening a target that is already open makes a new session and does not hand back the old
  // handle.
  ASSERT_NE(fresh, handle_);
  // handle_ still holds the old bus open: only the teardown's clean-up ends the pump.
  ASSERT_TRUE(eventually([&] { return sub->status->finished.load(); }));
  EXPECT_EQ(handle_->subscriber_count(), 0u);
  EXPECT_FALSE(handle_->watched());
  EXPECT_EQ(handle_->frame_bus().receiver_count(), 0u);
}

TEST(Control, InputIsTranslatedAndQueuedInOrder) {
  boost::asio::io_context io;
  rt::ManualClock clock;
  auto sessions = ViewerSessions::create(io.get_executor(), clock);
  // Without a command sender the input is refused, not stored for later.
  EXPECT_EQ(viewer_control::send(*sessions, "h", R"({"type":"keyPress"})").error(), "signaling_not_connected");
  auto [tx, rx] = rt::unbounded<ViewerCommand>();
  sessions->set_command_sender(tx);
  // No session yet: queued all the same, unswapped.
  ASSERT_TRUE(viewer_control::send(*sessions, "h", R"({"type":"keyPress","ctrl":true})"));
  sessions->open("h", {})->set_host_os("macos");
  ASSERT_TRUE(viewer_control::send(*sessions, "h", R"({"type":"keyPress","ctrl":true})"));
  ASSERT_TRUE(viewer_control::send(*sessions, "h", R"({"type":"typedText","text":"abc"})"));
  std::vector<std::string> got;
  while (auto c = rx.try_recv()) got.push_back(std::get<SendInputCommand>(*c).message);
  // One key press before the host's system was known, one after it, and three for the letters of
  // "abc".
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], R"({"ctrl":true,"type":"keyPress"})");
  EXPECT_EQ(got[1], R"({"ctrl":false,"meta":true,"type":"keyPress"})");
  EXPECT_NE(got[2].find(R"("key":"a")"), std::string::npos);
  EXPECT_NE(got[4].find(R"("key":"c")"), std::string::npos);
  {
    // Moving the receiver into this block destroys it at the closing brace, which leaves the
    // sender without a reader.
    auto dropped = std::move(rx);
  }
  EXPECT_EQ(viewer_control::send(*sessions, "h", R"({"type":"typedText","text":"abc"})").error(), "channel_error");

  std::string line;
  for (int i = 0; i < 1000; ++i) line.push_back(i % 50 == 0 ? '\n' : 'x');
  const auto logged = viewer_control::lat_line(line);
  // The 1000 characters are cut to 300, and the line breaks at every 50th become spaces, so the
  // log entry stays on one line.
  EXPECT_EQ(logged.size(), 300u);
  EXPECT_EQ(logged.find('\n'), std::string::npos);
  // Each line-break character turns into one space, and the two-byte letter survives whole.
  EXPECT_EQ(viewer_control::lat_line("é\r\n"), "é  ");
}

TEST(Control, ExitWaitsForConfirmationsAtMostTheTimeout) {
  boost::asio::io_context io;
  auto sessions = ViewerSessions::create(io.get_executor(), rt::real_clock());
  viewer_control::disconnect_all_blocking(*sessions, 500ms);  // none: returns at once
  sessions->open("a", {});
  sessions->open("b", {});
  viewer_control::disconnect_all_blocking(*sessions, 500ms);  // no owner: nothing sent
  auto [tx, rx] = rt::unbounded<ViewerCommand>();
  sessions->set_command_sender(tx);
  // An owner that carries the commands out answers at once.
  std::thread owner([&, rx = std::move(rx)]() mutable {
    // Two rounds, one for each open target; a third would block until its own 10 s limit.
    for (int i = 0; i < 2; ++i) {
      auto c = rx.blocking_recv(10s, rt::real_clock());
      if (c) apply_command(*sessions, std::move(*c));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  viewer_control::disconnect_all_blocking(*sessions, 5000ms);
  owner.join();
  // Coming back early shows that the call noticed the confirmations and did not sit out its
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
  EXPECT_TRUE(sessions->targets().empty());

  // One that never answers: the call comes back after the timeout.
  sessions->open("c", {});
  // rx2 stays alive but unread: sending succeeds, and no confirmation can come.
  auto [tx2, rx2] = rt::unbounded<ViewerCommand>();
  sessions->set_command_sender(tx2);
  const auto again = std::chrono::steady_clock::now();
  viewer_control::disconnect_all_blocking(*sessions, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - again, 100ms);
  EXPECT_TRUE(rx2.try_recv()) << "the command was queued";
}

}  // namespace
}  // namespace talvenor::viewer_session
