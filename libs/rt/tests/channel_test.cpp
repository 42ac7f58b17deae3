/*
 * Exercises bounded and unbounded channels: order, waiting for room, closing from either end,
 * timeouts, cancellation and many producers at once. Coroutine tests spawn a task, call idle so
 * that it runs until it parks, change something and let it run again before checking. Tests that
 * advance rt.clock pass their deadlines without real waiting. To drop one end of a channel, they
 * move it into a variable in its own block, whose closing brace destroys it.
 */
#include "support.h"

#include <map>
#include <memory>
#include <thread>

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::ManualRuntime;

TEST(ChannelTest, DeliversInOrderAndEndsAfterTheLastSenderIsGone) {
  ManualRuntime rt;
  auto [tx, rx] = unbounded<std::unique_ptr<int>>();
  auto tx2 = tx;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(i)));
  ASSERT_TRUE(tx2.try_send(std::make_unique<int>(3)));
  tx = Sender<std::unique_ptr<int>>(std::move(tx2));  // drops one copy; the other lives on
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(tx); }
  std::vector<int> got;
  // The senders are gone before the first receive, so this also shows that queued messages outlive
  // them; the empty result comes after the fourth.
  for (;;) {
    auto v = rt.run(rx.recv());
    if (!v) break;
    got.push_back(**v);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(ChannelTest, TryOperationsReportFullEmptyAndClosed) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // A refused value comes back inside the error, so the caller can send it again.
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().error, SendError::full);
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_THROW(bounded<int>(0), std::invalid_argument);
}

TEST(ChannelTest, BoundedSendWaitsForRoomAndKeepsOrder) {
  ManualRuntime rt;
  auto [tx, rx] = bounded<int>(1);
  int sent = 0;
  auto producer = spawn(rt.executor(), [&, tx = tx]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      ++sent;
    }
  });
  rt.idle();
  EXPECT_EQ(sent, 1) << "the second send waits for room";
  EXPECT_EQ(rx.try_recv().value(), 0);
  // Taking 0 frees the only slot: the parked send puts 1 in, and the loop parks again with 2.
  rt.idle();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(rt.run(rx.recv()), 1);
  rt.idle();
  EXPECT_EQ(rt.run(rx.recv()), 2);
  EXPECT_TRUE(producer.is_finished());
}

TEST(ChannelTest, SendsFailAndHandTheValueBackOnceTheReceiverIsGone) {
  ManualRuntime rt;
  auto [tx, rx] = bounded<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued"));
  // Stays empty while the send is parked, which tells a waiting send from one that has failed.
  std::optional<Sender<std::string>::Result> blocked;
  auto waiting = spawn(rt.executor(), [&, tx = tx]() mutable -> asio::awaitable<void> {
    blocked = co_await tx.send("waiting");
  });
  rt.idle();
  ASSERT_FALSE(blocked);
  { auto gone = std::move(rx); }
  rt.idle();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->error().error, SendError::closed);
  EXPECT_EQ(blocked->error().value, "waiting");
  EXPECT_TRUE(tx.is_closed());
  // Each way of sending must fail at once on a closed channel; one that waited for room would hang
  // the test.
  EXPECT_EQ(tx.try_send("x").error().error, SendError::closed);
  EXPECT_EQ(tx.blocking_send("y").error().value, "y");
  EXPECT_EQ(rt.run(tx.send("z")).error().error, SendError::closed);
}

TEST(ChannelTest, DroppingTheReceiverReleasesQueuedMessages) {
  auto [tx, rx] = unbounded<std::shared_ptr<int>>();
  auto payload = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(payload));
  EXPECT_EQ(payload.use_count(), 2);
  { auto gone = std::move(rx); }
  // tx is still alive, so it is the receiver's end that frees the queue.
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(ChannelTest, CloseStopsSendsButLetsTheReceiverDrain) {
  // Whichever end closes, the parked 2 is refused and the queued 1 still arrives.
  for (bool from_receiver : {true, false}) {
    ManualRuntime rt;
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::optional<Sender<int>::Result> blocked;
    auto waiting = spawn(rt.executor(), [&, tx = tx]() mutable -> asio::awaitable<void> {
      blocked = co_await tx.send(2);
    });
    rt.idle();
    if (from_receiver) {
      rx.close();
    } else {
      tx.close();
    }
    rt.idle();
    ASSERT_TRUE(blocked) << from_receiver;
    EXPECT_EQ(blocked->error().error, SendError::closed);
    EXPECT_EQ(tx.try_send(3).error().error, SendError::closed);
    EXPECT_EQ(rt.run(rx.recv()), std::optional<int>(1));
    EXPECT_EQ(rt.run(rx.recv()), std::nullopt) << "closed and drained while a sender still lives";
  }
}

TEST(ChannelTest, ACancelledReceiveLeavesTheMessageInTheChannel) {
  // The sender's timer and the receive's deadline fall due together, in both orders.
  for (bool sender_first : {true, false}) {
    ManualRuntime rt;
    auto [tx, rx] = unbounded<int>();
    // Three layers: unset until the task ends, then either the timeout error or the receive's own
    // result, which is empty for a closed channel.
    std::optional<std::expected<std::optional<int>, TimeoutError>> outcome;
    auto send_later = [&, tx = tx]() mutable -> asio::awaitable<void> {
      co_await sleep_for(10ms, rt.clock);
      tx.try_send(42);
    };
    auto recv_with_deadline = [&]() -> asio::awaitable<void> { outcome = co_await timeout(10ms, rx.recv()); };
    // Both timers are due at 10 ms, and ties fire in the order of registration. The idle after
    // this spawn lets the first task arm its timer before the second one starts.
    auto a = sender_first ? spawn(rt.executor(), send_later) : spawn(rt.executor(), recv_with_deadline);
    rt.idle();
    auto b = sender_first ? spawn(rt.executor(), recv_with_deadline) : spawn(rt.executor(), send_later);
    rt.idle();
    rt.clock.advance(10ms);
    ASSERT_TRUE(outcome);
    if (sender_first) {
      ASSERT_TRUE(*outcome) << "the message came first, so the receive wins";
      EXPECT_EQ(**outcome, std::optional<int>(42));
      EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
    } else {
      ASSERT_FALSE(*outcome) << "the deadline came first";
      EXPECT_EQ(rx.try_recv().value(), 42) << "the timed-out receive must not have eaten it";
    }
  }
}

TEST(ChannelTest, SendTimeoutHandsTheValueBackOrSendsWhenRoomComes) {
  ManualRuntime rt;
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::optional<Sender<int>::Result> first;
  std::optional<Sender<int>::Result> second;
  auto a = spawn(rt.executor(), [&]() -> asio::awaitable<void> { first = co_await tx.send_timeout(1, 5ms); });
  rt.idle();
  // advance also runs the task it wakes, so first can be checked without another idle.
  rt.clock.advance(5ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error().error, SendError::timed_out);
  EXPECT_EQ(first->error().value, 1);
  auto b = spawn(rt.executor(), [&]() -> asio::awaitable<void> { second = co_await tx.send_timeout(2, 5ms); });
  rt.idle();
  // At 4 of 5 ms the send is still parked. Room then comes before the deadline, the send succeeds,
  // and its unused timer has to be gone at the end.
  rt.clock.advance(4ms);
  EXPECT_EQ(rx.try_recv().value(), 0);
  rt.idle();
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rt.clock.pending_timers(), 0u);
}

TEST(ChannelTest, BlockingReceiveTimesOutOnTheInjectedClock) {
  ManualRuntime rt;
  auto [tx, rx] = unbounded<int>();
  std::optional<std::expected<int, RecvError>> got;
  auto reader = spawn_thread("reader", [&] { got = rx.blocking_recv(100ms); });
  // The deadline is counted from the moment the reader blocks. If the clock moved before that, the
  // two advances would fall short of it and the join would hang.
  ASSERT_TRUE(testing::wait_until([&] { return rt.clock.pending_timers() == 1; }));
  rt.clock.advance(99ms);
  EXPECT_FALSE(got);
  rt.clock.advance(1ms);
  // After the join, the reader's write to got can be read here.
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), RecvError::timed_out);
  // With a message waiting, and when the channel closes while blocked.
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.blocking_recv(100ms).value(), 5);
  auto closer = spawn_thread("closer", [&, tx = std::move(tx)]() mutable {
    // Waiting for the timer makes sure that the receive below is already blocked when the sender
    // goes. Nobody advances the clock, so the hour never passes and only the close can end it.
    ASSERT_TRUE(testing::wait_until([&] { return rt.clock.pending_timers() == 1; }));
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.blocking_recv(1h).error(), RecvError::closed);
}

TEST(ChannelTest, BlockingReceiveTimesOutOnTheRealClock) {
  auto [tx, rx] = unbounded<int>();
  const auto start = SteadyClock::now();
  EXPECT_EQ(rx.blocking_recv(2ms, real_clock()).error(), RecvError::timed_out);
  // Real time gives only a lower bound; a loaded machine may take much longer than 2 ms.
  EXPECT_GE(SteadyClock::now() - start, 2ms);
}

// Producers on plain threads and on runtime tasks feed one consumer; every message must
// arrive once, in each producer's order.
TEST(ChannelTest, ConcurrentProducersLoseAndDuplicateNothing) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 4;
  constexpr int kEach = 3000;
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  // Eight slots for 8 * 3000 = 24000 messages keep the producers competing for room, so both the
  // blocking and the awaiting send paths have to wait and be woken.
  auto [tx, rx] = bounded<std::pair<int, int>>(8);
  std::vector<std::jthread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.push_back(spawn_thread("producer", [p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
    }));
  }
  for (int p = kThreads; p < kThreads + kTasks; ++p) {
    // Nothing joins these tasks; the totals at the end show whether they sent everything.
    spawn(runtime.executor(), [p, tx = tx]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
    }).detach();
  }
  { auto gone = std::move(tx); }
  // The index expected next from each producer; a producer not seen yet starts at 0.
  std::map<int, int> next;
  int total = 0;
  auto consumer = spawn_thread("consumer", [&] {
    for (;;) {
      auto m = rx.blocking_recv(testing::kRealWaitLimit, real_clock());
      if (!m) {
        // The loop has to end because the last producer's sender is gone. A timeout here would
        // mean that a message or a wake-up went missing.
        EXPECT_EQ(m.error(), RecvError::closed);
        return;
      }
      EXPECT_EQ(m->second, next[m->first]) << "producer " << m->first;
      // Set from the message, not counted up, so one gap gives one failure and not a failure for
      // each message after it.
      next[m->first] = m->second + 1;
      ++total;
    }
  });
  consumer.join();
  EXPECT_EQ(total, (kThreads + kTasks) * kEach);
  // The last index from each producer is 2999, which leaves 3000 here.
  for (int p = 0; p < kThreads + kTasks; ++p) EXPECT_EQ(next[p], kEach);
}

}  // namespace
}  // namespace talvenor::rt
