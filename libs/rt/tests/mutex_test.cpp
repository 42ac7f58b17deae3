/*
 * Checks that the mutex has one holder at a time, hands over in arrival order and skips an aborted
 * waiter. The first two tests drive one context by hand, so a queued task makes progress only
 * inside `rt.idle()`, and the checks between idles see exact intermediate states. The third uses
 * four real worker threads to show that exclusion holds while a guard lives across a suspension.
 */
#include "support.h"

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using testing::ManualRuntime;

TEST(MutexTest, TryLockFailsWhileHeldAndWhileOthersQueue) {
  ManualRuntime rt;
  Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  bool got = false;
  auto waiter = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    got = true;
  });
  rt.idle();
  EXPECT_FALSE(got);
  held->unlock();
  EXPECT_FALSE(mutex.try_lock()) << "handed to the queued waiter, not free for the taking";
  rt.idle();
  EXPECT_TRUE(got);
  EXPECT_TRUE(mutex.try_lock()) << "free again once the waiter's guard is gone";
}

TEST(MutexTest, WaitersAreServedInOrderAndACancelledOnePassesItOn) {
  ManualRuntime rt;
  Mutex mutex;
  auto held = mutex.try_lock();
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
    }));
    // Idling inside the loop parks each task on the lock before the next is spawned, which fixes
    // the queue as 0, 1, 2.
    rt.idle();
  }
  // The abort is queued before the hand-over reaches the first waiter.
  tasks[0].abort();
  held.reset();
  rt.idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(MutexTest, GuardsACriticalSectionAcrossSuspensionsOnManyThreads) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  Mutex mutex;
  int counter = 0;  // deliberately not atomic: the mutex must serialise access
  auto total = testing::block_on(runtime.executor(), [&]() -> asio::awaitable<int> {
    std::vector<JoinHandle<void>> workers;
    for (int w = 0; w < 4; ++w) {
      workers.push_back(spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 500; ++i) {
          auto guard = co_await mutex.lock();
          const int seen = counter;
          // Suspends between the read and the write with the guard held. If two tasks could
          // overlap here, both would store the same value and the total would fall below 4 * 500 =
          // 2000.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = seen + 1;
        }
      }));
    }
    for (auto& w : workers) co_await w.join();
    co_return counter;
  }());
  EXPECT_EQ(total, 2000);
}

}  // namespace
}  // namespace talvenor::rt
