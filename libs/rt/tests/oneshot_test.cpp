/*
 * Covers the single-value channel from both ends: a value arrives once, and losing either end is
 * reported to the other. Receivers are tested as parked coroutines, stepped by `rt.idle()`, and as
 * blocked threads whose timeout runs on the manual clock. The error kinds tell apart nothing sent
 * yet, closed and timed out.
 */
#include "support.h"

#include <memory>

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::ManualRuntime;

TEST(OneshotTest, DeliversTheValueToAWaitingReceiver) {
  ManualRuntime rt;
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  std::optional<std::expected<std::unique_ptr<int>, RecvError>> got;
  auto waiter = spawn(rt.executor(), [&]() -> asio::awaitable<void> { got = co_await rx.recv(); });
  rt.idle();
  EXPECT_FALSE(got);
  EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
  rt.idle();
  ASSERT_TRUE(got && *got);
  // Three layers to unwrap: the optional set by the task, the expected from `recv`, and the
  // pointer sent.
  EXPECT_EQ(***got, 9);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed) << "the one value was taken";
}

TEST(OneshotTest, ADroppedSenderClosesTheReceiver) {
  ManualRuntime rt;
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  std::optional<std::expected<int, RecvError>> got;
  auto waiter = spawn(rt.executor(), [&]() -> asio::awaitable<void> { got = co_await rx.recv(); });
  rt.idle();
  { auto gone = std::move(tx); }
  rt.idle();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), RecvError::closed);
}

TEST(OneshotTest, SendHandsTheValueBackWhenTheReceiverIsGoneOrClosed) {
  for (bool drop : {true, false}) {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    if (drop) {
      // Moving the receiver into a block-local object destroys it at the closing brace.
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send("kept");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "kept");
  }
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(tx.send(2).error(), 2) << "a oneshot sends once";
}

TEST(OneshotTest, BlockingReceiveWaitsForTheValueOrTimesOut) {
  ManualRuntime rt;
  {
    auto [tx, rx] = oneshot<int>();
    std::optional<std::expected<int, RecvError>> got;
    auto reader = spawn_thread("oneshot-reader", [&, rx = std::move(rx)]() mutable { got = rx.blocking_recv(3s); });
    // The armed timer shows that the reader is blocked. Advancing earlier would not count towards
    // its 3 s, and the join below would hang.
    ASSERT_TRUE(testing::wait_until([&] { return rt.clock.pending_timers() == 1; }));
    rt.clock.advance(3s);
    reader.join();
    EXPECT_EQ(got->error(), RecvError::timed_out);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto writer = spawn_thread("oneshot-writer", [&, tx = std::move(tx)]() mutable {
      ASSERT_TRUE(testing::wait_until([&] { return rt.clock.pending_timers() == 1; }));
      tx.send(77);
    });
    // The clock is not advanced here, so only the send can end this wait.
    EXPECT_EQ(rx.blocking_recv(3s).value(), 77);
  }
}

}  // namespace
}  // namespace talvenor::rt
