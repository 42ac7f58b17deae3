#include "support.h"

#include "talvenor/rt/thread_set.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <stdexcept>

namespace talvenor::rt {
namespace {

using testing::kRealWaitLimit;
using testing::PanicRecorder;

// Polls until `done()` holds or the real-wait limit passes.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kRealWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadSetTest, DestructionStopsAndJoinsEveryWorker) {
  std::atomic<int> ended{0};
  {
    ThreadSet set;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(set.spawn("waiter", [&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        (void)cv.wait(lock, stop, [] { return false; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a join that returned early shows here
        ++ended;
      }));
    }
    EXPECT_EQ(set.size(), 3u);
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(ThreadSetTest, FinishedWorkersAreReapedAsNewOnesStart) {
  ThreadSet set;
  std::atomic<bool> release{false};
  ASSERT_TRUE(set.spawn("long", [&] { ASSERT_TRUE(eventually([&] { return release.load(); })); }));
  std::atomic<int> quick_done{0};
  constexpr int kQuick = 20;
  for (int i = 0; i < kQuick; ++i) {
    ASSERT_TRUE(set.spawn("quick", [&] { ++quick_done; }));
    ASSERT_TRUE(eventually([&] { return quick_done.load() == i + 1; }));
  }
  // Unreaped, all 21 would be held; a quick one may still be between its end and its mark.
  EXPECT_LE(set.size(), 3u);
  EXPECT_GE(set.size(), 1u);  // the long one is never reaped while it runs
  release = true;
}

// A worker blocked in a system call ends only if its stop callback wakes it.
TEST(ThreadSetTest, StopReachesAWorkerBlockedInASystemCall) {
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::atomic<bool> blocked{false};
  std::atomic<bool> returned{false};
  ThreadSet set;
  ASSERT_TRUE(set.spawn("reader", [&](std::stop_token stop) {
    std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof(one));
    });
    blocked = true;
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(wake, &value, sizeof(value));
    returned = true;
  }));
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  set.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(set.size(), 0u);
  ::close(wake);
}

TEST(ThreadSetTest, NothingStartsOnceTheSetIsStopping) {
  ThreadSet set;
  set.request_stop();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(set.spawn("late", [&] { ran = true; }));
  set.join();
  EXPECT_FALSE(set.spawn("later", [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadSetTest, AThrowingWorkerIsReportedAndStillReaped) {
  PanicRecorder recorder;
  ThreadSet set;
  ASSERT_TRUE(set.spawn("thrower", [] { throw std::runtime_error("probe failed"); }));
  ASSERT_TRUE(eventually([&] { return recorder.panics().size() == 1; }));
  set.join();
  const auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "probe failed");
  EXPECT_EQ(panics[0].where, "thrower");
}

// The owner of a set may be dropped by one of the set's own workers (a session
// that ends on its last worker): the others are joined, that one is not waited for.
TEST(ThreadSetTest, AWorkerMayDropTheLastOwnerOfItsSet) {
  struct Owner {
    ThreadSet threads;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> other_ended{false};
  std::atomic<bool> dropped{false};
  ASSERT_TRUE(owner->threads.spawn("other", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    other_ended = true;
  }));
  std::weak_ptr<Owner> weak = owner;
  std::atomic<bool> go{false};
  ASSERT_TRUE(owner->threads.spawn("last", [&, keep = owner]() mutable {
    ASSERT_TRUE(eventually([&] { return go.load(); }));
    keep.reset();  // the set is destroyed on this thread
    dropped = true;
  }));
  owner.reset();
  go = true;
  ASSERT_TRUE(eventually([&] { return dropped.load(); }));
  EXPECT_TRUE(other_ended);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace talvenor::rt
