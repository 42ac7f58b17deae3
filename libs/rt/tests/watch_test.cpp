#include "support.h"

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using testing::ManualRuntime;

TEST(WatchTest, ReceiversBorrowTheCurrentValueAndStartWithItSeen) {
  auto [tx, rx] = watch<std::string>("initial");
  EXPECT_EQ(*rx.borrow(), "initial");
  EXPECT_FALSE(rx.has_changed());
  tx.send("second");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), "second");
  EXPECT_TRUE(rx.has_changed()) << "borrow() leaves the value unseen";
  EXPECT_EQ(rx.borrow_and_update()->size(), 6u);
  EXPECT_FALSE(rx.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(WatchTest, ChangedFoldsSeveralSendsIntoOneWakeUp) {
  ManualRuntime rt;
  auto [tx, rx] = watch<int>(0);
  std::vector<int> seen;
  auto reader = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    while (co_await rx.changed()) seen.push_back(*rx.borrow());
  });
  rt.idle();
  tx.send(1);
  tx.send(2);
  tx.send(3);
  rt.idle();
  tx.send_modify([](int& v) { v *= 10; });
  rt.idle();
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  rt.idle();
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v, true; }));
  rt.idle();
  EXPECT_EQ(seen, (std::vector<int>{3, 30, 31}));
  { auto gone = std::move(tx); }
  rt.idle();
  EXPECT_TRUE(reader.is_finished()) << "changed() ends with an error once the sender is gone";
}

TEST(WatchTest, ClonesTrackWhatTheyHaveSeenOnTheirOwn) {
  ManualRuntime rt;
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  auto clone = rx;  // carries the unseen change with it
  EXPECT_TRUE(rt.run(rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(clone.has_changed());
  EXPECT_TRUE(rt.run(clone.changed()));
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(WatchTest, TheLastValueIsSeenBeforeTheSenderDroppedError) {
  ManualRuntime rt;
  auto [tx, rx] = watch<int>(0);
  tx.send(5);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rt.run(rx.changed()));
  EXPECT_EQ(*rx.borrow(), 5);
  EXPECT_EQ(rt.run(rx.changed()), std::unexpected(RecvError::closed));
}

}  // namespace
}  // namespace talvenor::rt
