/*
 * Exercises waiting on several sources at once, where one source yields its result and the rest
 * must lose nothing. The result is a variant whose index is the position of the winning argument.
 * Most tests park a select with `rt.idle()`, make sources ready and idle again, so the order of
 * events is fixed; which of several ready sources wins is left to chance, and the checks allow for
 * that. The last test runs real producer threads against one consumer and checks that each message
 * arrives, in order per producer.
 */
#include "support.h"

#include <algorithm>
#include <map>

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::ManualRuntime;

TEST(SelectTest, TheFirstReadySourceWinsAndTheOthersAreDisarmed) {
  ManualRuntime rt;
  auto [tx_int, rx_int] = unbounded<int>();
  auto [tx_str, rx_str] = unbounded<std::string>();
  // One alternative per source, in argument order: an optional for each channel, empty once it is
  // closed, and `monostate` for the timer.
  std::optional<std::variant<std::optional<int>, std::optional<std::string>, std::monostate>> got;
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    got = co_await select(rx_int, rx_str, Sleep(10ms));
  });
  rt.idle();
  EXPECT_FALSE(got);
  tx_str.try_send("hello");
  rt.idle();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got), std::optional<std::string>("hello"));
  // The losing sleep must not leave its 10 ms timer on the clock.
  EXPECT_EQ(rt.clock.pending_timers(), 0u);

  got.reset();
  auto timed = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    got = co_await select(rx_int, rx_str, Sleep(10ms));
  });
  rt.idle();
  rt.clock.advance(10ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->index(), 2u);
}

TEST(SelectTest, SourcesThatDidNotWinKeepTheirMessagesInOrder) {
  ManualRuntime rt;
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = unbounded<int>();
  for (int i = 0; i < 50; ++i) {
    tx_a.try_send(i);
    tx_b.try_send(100 + i);
  }
  std::vector<int> from_a;
  std::vector<int> from_b;
  for (int n = 0; n < 100; ++n) {
    // Each round is a new select that takes one message. The 100 rounds match the 2 * 50 messages
    // queued, so both channels still hold or have just yielded a value and the dereferences below
    // never meet an empty optional.
    auto r = rt.run(select(rx_a, rx_b));
    (r.index() == 0 ? from_a : from_b).push_back(r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r));
  }
  ASSERT_EQ(from_a.size(), 50u);
  ASSERT_EQ(from_b.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(from_a[i], i);
    EXPECT_EQ(from_b[i], 100 + i);
  }
}

TEST(SelectTest, ABusySourceDoesNotStarveTheOthers) {
  ManualRuntime rt;
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = unbounded<int>();
  for (int i = 0; i < 1000; ++i) {
    tx_a.try_send(i);
    tx_b.try_send(i);
  }
  int wins_a = 0;
  // Both channels hold 1000 messages, so even a source that won each round would not run dry and
  // both stay ready throughout.
  for (int n = 0; n < 1000; ++n) wins_a += rt.run(select(rx_a, rx_b)).index() == 0;
  // A fair start gives about 500 (σ ≈ 16); a fixed order would give 1000 or 0.
  EXPECT_GT(wins_a, 350);
  EXPECT_LT(wins_a, 650);

  // A deadline that is due competes with a channel that is never empty.
  bool deadline_won = false;
  // One win is enough. With an even chance per round, the deadline would lose all 64 rounds with
  // probability 2^-64, so a failure means it is being starved.
  for (int n = 0; n < 64 && !deadline_won; ++n) {
    deadline_won = rt.run(select(rx_a, Sleep(0ms))).index() == 1;
  }
  EXPECT_TRUE(deadline_won);
}

TEST(SelectTest, ACancelledSelectConsumesNothing) {
  ManualRuntime rt;
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = unbounded<int>();
  Notify notify;
  bool returned = false;
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await select(rx_a, rx_b, notify);
    returned = true;
  });
  // Parks the select on all three sources first; otherwise the abort would hit a task that had not
  // started and prove nothing about waiting.
  rt.idle();
  // The abort is queued before the wake-ups, so the select is woken and then cancelled.
  task.abort();
  tx_a.try_send(1);
  tx_b.try_send(2);
  notify.notify_one();
  rt.idle();
  EXPECT_FALSE(returned);
  EXPECT_TRUE(task.is_finished());
  // Both messages must still be in their channels although each send woke the select.
  EXPECT_EQ(rx_a.try_recv().value(), 1);
  EXPECT_EQ(rx_b.try_recv().value(), 2);
  EXPECT_NO_THROW(rt.run(notify.notified())) << "the notification was kept as a permit";
}

TEST(SelectTest, ANotificationNotChosenIsKeptForTheNextWait) {
  ManualRuntime rt;
  auto [tx, rx] = unbounded<int>();
  Notify notify;
  std::vector<std::size_t> winners;
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    // Both sources become ready during the first wait. Whichever loses must still be ready for the
    // second, so the two rounds yield one index each, in either order; hence the sort below.
    for (int i = 0; i < 2; ++i) winners.push_back((co_await select(notify, rx)).index());
  });
  rt.idle();
  notify.notify_one();
  tx.try_send(1);
  rt.idle();
  std::sort(winners.begin(), winners.end());
  EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1}));
}

// Parks a select over `source` and a channel that never delivers, makes the source ready
// and returns what the source yielded (nullopt if it did not win).
template <typename S, typename F>
std::optional<typename S::select_type> wins_when_ready(ManualRuntime& rt, S& source, F make_ready) {
  // The sender is kept in a named variable so that the channel stays open. Were it dropped, the
  // closed channel would itself become ready and could win.
  auto [never_tx, never] = unbounded<int>();
  std::optional<std::variant<std::optional<int>, typename S::select_type>> got;
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> { got = co_await select(never, source); });
  rt.idle();
  EXPECT_FALSE(got) << "ready before it was made ready";
  make_ready();
  rt.idle();
  // Index 1 is `source`, the second argument of the select.
  if (!got || got->index() != 1) return std::nullopt;
  return std::get<1>(std::move(*got));
}

TEST(SelectTest, EveryKindOfSourceCanWin) {
  ManualRuntime rt;
  auto [once_tx, once_rx] = oneshot<int>();
  EXPECT_EQ(wins_when_ready(rt, once_rx, [&] { once_tx.send(1); }), (std::expected<int, RecvError>(1)));

  auto [watch_tx, watch_rx] = watch<int>(0);
  EXPECT_TRUE(wins_when_ready(rt, watch_rx, [&] { watch_tx.send(2); }));
  EXPECT_FALSE(watch_rx.has_changed()) << "winning marks the change seen";

  auto [bus_tx, bus_rx] = broadcast<int>(4);
  EXPECT_EQ(wins_when_ready(rt, bus_rx, [&] { bus_tx.send(3); }), (std::expected<int, BroadcastRecvError>(3)));

  Notify notify;
  EXPECT_TRUE(wins_when_ready(rt, notify, [&] { notify.notify_one(); }));

  // A join handle is a source too: it becomes ready when its task ends, here after 1 s on the
  // manual clock.
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<int> {
    co_await sleep_for(1s, rt.clock);
    co_return 5;
  });
  EXPECT_EQ(wins_when_ready(rt, task, [&] { rt.clock.advance(1s); }), (std::expected<int, JoinError>(5)));

  // Read after the case above moved the clock by 1 s, so advancing by 1 h lands exactly on the
  // first tick, and the interval yields that due time.
  const TimePoint due = rt.clock.now() + 1h;
  Interval interval(due, 1h);
  EXPECT_EQ(wins_when_ready(rt, interval, [&] { rt.clock.advance(1h); }), std::optional<TimePoint>(due));
}

// Threads feed two channels while one task selects over both until both are closed.
TEST(SelectTest, ConcurrentSendersIntoTwoChannelsLoseNothing) {
  constexpr int kEach = 5000;
  Runtime runtime({.worker_threads = 3, .blocking_threads = 1});
  // A capacity of 4 against 10000 messages per channel makes the producers block over and over, so
  // sends and receives keep racing with the parking and waking of the select.
  auto [tx_a, rx_a] = bounded<int>(4);
  auto [tx_b, rx_b] = bounded<int>(4);
  std::vector<std::jthread> producers;
  for (auto* tx : {&tx_a, &tx_b}) {
    for (int p = 0; p < 2; ++p) {
      // Each thread owns a copy of the sender, and a channel closes when its last copy is gone.
      // The originals are therefore dropped after the loop; if they lived on, the consumer would
      // wait forever for the close.
      producers.push_back(spawn_thread("producer", [p, tx = *tx]() mutable {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send(p * kEach + i));
      }));
    }
  }
  { auto a = std::move(tx_a), b = std::move(tx_b); }
  auto counts = testing::block_on(runtime.executor(), [&]() -> asio::awaitable<std::map<int, int>> {
    std::map<int, int> seen;
    std::map<int, int> last{{0, -1}, {1, -1}, {2, -1}, {3, -1}};
    bool open_a = true;
    bool open_b = true;
    auto record = [&](int channel, int v) {
      ++seen[v];
      // Recovers the sending thread from channel and value: 7000 on channel 1 gives 1 * 2 + 7000 /
      // 5000 = 3. Values from one producer must rise, while those of different producers may
      // interleave freely.
      const int producer = channel * 2 + v / kEach;
      EXPECT_GT(v, last[producer]);
      last[producer] = v;
    };
    while (open_a || open_b) {
      // Selects only while both are open. A closed channel is ready at once with an empty
      // optional, so keeping it in the select would let it win again and again.
      if (open_a && open_b) {
        auto r = co_await select(rx_a, rx_b);
        auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
        if (v) {
          record(static_cast<int>(r.index()), *v);
        } else {
          (r.index() == 0 ? open_a : open_b) = false;
        }
      } else {
        auto& rx = open_a ? rx_a : rx_b;
        auto v = co_await rx.recv();
        if (v) {
          record(open_a ? 0 : 1, *v);
        } else {
          // Only one channel was still open here, so clearing both flags ends the loop.
          open_a = open_b = false;
        }
      }
    }
    co_return seen;
  }());
  // Each channel carries values 0..2*kEach-1 once.
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(2 * kEach));
  // Both channels carry the same range, so each value is seen twice, once per channel.
  for (const auto& [value, n] : counts) ASSERT_EQ(n, 2) << value;
}

}  // namespace
}  // namespace talvenor::rt
