#include "support.h"

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::ManualRuntime;

// Counts wake-ups of `n` tasks waiting on `notify`.
struct Waiters {
  std::vector<int> woken;
  std::vector<JoinHandle<void>> tasks;
  Waiters(ManualRuntime& rt, Notify& notify, int n) {
    woken.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      tasks.push_back(spawn(rt.executor(), [this, &notify, i]() -> asio::awaitable<void> {
        co_await notify.notified();
        ++woken[i];
      }));
      rt.idle();  // parks in order
    }
  }
};

TEST(NotifyTest, NotifyOneStoresASinglePermitWhenNobodyWaits) {
  ManualRuntime rt;
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  Waiters w(rt, notify, 2);
  EXPECT_EQ(w.woken, (std::vector<int>{1, 0})) << "two notifications, one permit";
}

TEST(NotifyTest, NotifyOneWakesTheOldestWaiter) {
  ManualRuntime rt;
  Notify notify;
  Waiters w(rt, notify, 3);
  notify.notify_one();
  rt.idle();
  EXPECT_EQ(w.woken, (std::vector<int>{1, 0, 0}));
  notify.notify_one();
  rt.idle();
  EXPECT_EQ(w.woken, (std::vector<int>{1, 1, 0}));
}

TEST(NotifyTest, NotifyWaitersWakesEveryoneWaitingAndStoresNothing) {
  ManualRuntime rt;
  Notify notify;
  Waiters w(rt, notify, 3);
  notify.notify_waiters();
  rt.idle();
  EXPECT_EQ(w.woken, (std::vector<int>{1, 1, 1}));
  Waiters later(rt, notify, 1);
  EXPECT_EQ(later.woken, (std::vector<int>{0}));
}

TEST(NotifyTest, ANotificationThatReachedACancelledWaiterIsPassedOn) {
  ManualRuntime rt;
  Notify notify;
  Waiters w(rt, notify, 2);
  // The abort is queued before the wake-up, so the first waiter is cancelled after being
  // picked: the notification must move on to the second.
  w.tasks[0].abort();
  notify.notify_one();
  rt.idle();
  EXPECT_EQ(w.woken, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace talvenor::rt
