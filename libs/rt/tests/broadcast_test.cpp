/*
 * Checks a broadcast channel by its results: which messages each receiver gets, what a slow one
 * loses, when stored values are freed and when the channel reports closed. Most checks use
 * try_recv, which needs no runtime. Where a coroutine reads, idle lets it run until it parks
 * before the results are compared.
 */
#include "support.h"

#include <memory>

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using testing::ManualRuntime;

TEST(BroadcastTest, EverySubscriberGetsEverythingSentAfterItSubscribed) {
  ManualRuntime rt;
  auto [tx, first] = broadcast<int>(8);
  // send returns the number of receivers it reached: 1 here, and 2 once second has subscribed.
  // second never sees this message.
  EXPECT_EQ(tx.send(1).value(), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.send(2).value(), 2u);
  std::vector<int> got_second;
  auto reader = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await second.recv();
      if (!m) co_return;
      got_second.push_back(*m);
    }
  });
  rt.idle();
  tx.send(3);
  rt.idle();
  EXPECT_EQ(got_second, (std::vector<int>{2, 3}));
  EXPECT_EQ(first.try_recv().value(), 1);
  EXPECT_EQ(first.try_recv().value(), 2);
  EXPECT_EQ(first.try_recv().value(), 3);
  EXPECT_EQ(first.try_recv().error().error, RecvError::empty);
  { auto gone = std::move(tx); }
  rt.idle();
  EXPECT_TRUE(reader.is_finished());
  // The same call gave empty while the sender lived.
  EXPECT_EQ(first.try_recv().error().error, RecvError::closed);
}

TEST(BroadcastTest, ASlowReceiverLearnsHowManyItLostAndResumesAtTheOldestKept) {
  // A frame bus keeps 64; a receiver 70 behind loses the 6 oldest.
  auto [tx, rx] = broadcast<int>(64);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.try_recv(), std::unexpected(BroadcastRecvError{RecvError::lagged, 6}));
  // The loss is reported once; the next call goes on with 6, since 70 - 64 = 6 messages were
  // dropped.
  for (int i = 6; i < 70; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error().error, RecvError::empty);
}

TEST(BroadcastTest, SendWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = broadcast<std::string>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send("nobody").error(), "nobody");
  // A send that failed for want of receivers does not close the channel, so a later subscriber
  // gets messages again.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send("someone").value(), 1u);
  EXPECT_EQ(late.try_recv().value(), "someone");
}

TEST(BroadcastTest, AMessageIsFreedOnceEveryReceiverHasIt) {
  auto [tx, a] = broadcast<std::shared_ptr<int>>(4);
  auto b = a.resubscribe();
  auto c = a.resubscribe();
  auto payload = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(payload));
  // One count is payload itself, the other the single copy the channel keeps for all three
  // receivers.
  EXPECT_EQ(payload.use_count(), 2);
  ASSERT_TRUE(a.try_recv());
  ASSERT_TRUE(b.try_recv());
  EXPECT_EQ(payload.use_count(), 2) << "c has not read it";
  { auto gone = std::move(c); }
  EXPECT_EQ(payload.use_count(), 1) << "a receiver leaving counts as having read it";
}

TEST(BroadcastTest, BlockingReceiveOnAThread) {
  ManualRuntime rt;
  auto [tx, rx] = broadcast<int>(4);
  std::vector<int> got;
  auto reader = spawn_thread("bus-reader", [&, rx = std::move(rx)]() mutable {
    for (;;) {
      auto m = rx.blocking_recv();
      if (!m) return;
      got.push_back(*m);
    }
  });
  ASSERT_TRUE(testing::wait_until([&] { return tx.receiver_count() == 1; }));
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  // The reader gets 1 and 2 before it sees the channel closed, however late its thread starts, so
  // the join returns and got is complete.
  reader.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace talvenor::rt
