/*
 * Pins down the life of a task from spawn to outcome, and the runtime that tasks run on. A task
 * ends with a value, an exception or an abort; a join takes that outcome once, and an exception
 * nobody joins goes to the panic handler. The task tests step one context and a manual clock by
 * hand, so each line sees a known state. The runtime tests use real threads and therefore
 * synchronise through futures, atomics and bounded waits.
 */
#include "support.h"

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>

namespace talvenor::rt {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::ManualRuntime;
using testing::PanicRecorder;

// Yields T from a join that must not be aborted.
template <typename T>
asio::awaitable<T> joined_value(JoinHandle<T>& handle) {
  // An exception thrown by the task itself leaves through this await; only an abort comes back as
  // an error value, which is turned into an exception so that callers can compare plain values.
  auto joined = co_await handle.join();
  if (!joined) throw std::runtime_error("aborted");
  if constexpr (!std::is_void_v<T>) co_return std::move(*joined);
}

TEST(TaskTest, JoinYieldsTheValueOnceTheTaskEnds) {
  ManualRuntime rt;
  auto handle = spawn(rt.executor(), [&]() -> asio::awaitable<int> {
    co_await sleep_for(10ms, rt.clock);
    co_return 7;
  });
  rt.idle();
  EXPECT_FALSE(handle.is_finished());
  // Stops 1 ms short of the deadline to show that the task does not end early: 9 ms leaves it
  // parked and the tenth completes it.
  rt.clock.advance(9ms);
  EXPECT_FALSE(handle.is_finished());
  rt.clock.advance(1ms);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(rt.run(joined_value(handle)), 7);
}

TEST(TaskTest, JoinRethrowsTheTaskException) {
  ManualRuntime rt;
  auto handle = spawn(rt.executor(), []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Unreachable, but it makes the lambda a coroutine. The throw then happens when the task runs,
    // not when the lambda is called.
    co_return 0;
  });
  EXPECT_THROW(
      {
        try {
          rt.run(handle.join());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
          // Rethrown so that the outer check sees the exception type after the message was
          // compared.
          throw;
        }
      },
      std::runtime_error);
}

TEST(TaskTest, AbortEndsTheTaskAtItsNextSuspensionPoint) {
  ManualRuntime rt;
  int step = 0;
  auto handle = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    step = 1;
    co_await sleep_for(1s, rt.clock);
    step = 2;
  });
  rt.idle();
  ASSERT_EQ(step, 1);
  EXPECT_EQ(rt.clock.pending_timers(), 1u);
  handle.abort();
  rt.idle();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(rt.clock.pending_timers(), 0u) << "the aborted sleep must disarm its timer";
  rt.clock.advance(2s);
  EXPECT_EQ(step, 1);
  // An abort is reported as an error value, so this run returns normally instead of throwing.
  auto joined = rt.run(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), JoinError::aborted);
}

TEST(TaskTest, AbortBeforeTheTaskStartsMeansItNeverRuns) {
  ManualRuntime rt;
  bool ran = false;
  auto handle = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  // Nothing has run on the context yet, so the abort is in place before the first line of the
  // body.
  handle.abort();
  rt.idle();
  EXPECT_FALSE(ran);
  EXPECT_EQ(rt.run(handle.join()), std::unexpected(JoinError::aborted));
}

TEST(TaskTest, AValueProducedDespiteAbortIsKept) {
  ManualRuntime rt;
  // Finished before the abort, and finishing by catching the cancellation.
  auto finished = spawn(rt.executor(), []() -> asio::awaitable<int> { co_return 1; });
  auto catches = spawn(rt.executor(), [&]() -> asio::awaitable<int> {
    try {
      co_await sleep_for(1s, rt.clock);
    } catch (const boost::system::system_error&) {
      co_return 2;
    }
    // Reached only if the sleep ended without being cancelled.
    co_return 0;
  });
  // Brings the two tasks to different states before the aborts: the first has finished, the second
  // is parked inside its `try`.
  rt.idle();
  finished.abort();
  catches.abort();
  rt.idle();
  EXPECT_EQ(rt.run(finished.join()), 1);
  EXPECT_EQ(rt.run(catches.join()), 2);
}

TEST(TaskTest, DroppingTheHandleDetachesWithoutAborting) {
  ManualRuntime rt;
  bool done = false;
  {
    auto handle = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms, rt.clock);
      done = true;
    });
    // Parks the task in its sleep before the handle goes out of scope, so the drop hits a task
    // that is under way.
    rt.idle();
  }
  rt.clock.advance(5ms);
  EXPECT_TRUE(done);
}

TEST(TaskTest, UnjoinedExceptionsReachThePanicHandlerExactlyOnce) {
  // Declared before the runtime and so destroyed after it, which keeps the handler installed while
  // the runtime is torn down.
  PanicRecorder recorder;
  ManualRuntime rt;
  auto thrower = [&](std::string text) {
    // Captures its own copy of the text, because the parameter is gone by the time the task
    // throws.
    return [&rt, text]() -> asio::awaitable<void> {
      co_await sleep_for(1ms, rt.clock);
      throw std::runtime_error(text);
    };
  };
  // Detached before failing: reported when it fails.
  spawn(rt.executor(), thrower("detached")).detach();
  // Failing while its handle lives: reported when the handle is dropped.
  auto late = spawn(rt.executor(), thrower("dropped later"));
  // Joined: the joiner sees it, the panic handler does not.
  auto joined = spawn(rt.executor(), thrower("joined"));
  rt.idle();
  rt.clock.advance(1ms);
  // All three tasks have failed by now, but two still have a handle that could be joined, so only
  // the detached one is reported.
  ASSERT_EQ(recorder.panics().size(), 1u);
  EXPECT_EQ(recorder.panics()[0].message, "detached");
  EXPECT_THAT(recorder.panics()[0].where, ::testing::StartsWith("task spawned at task_test.cpp:"));
  EXPECT_THROW(rt.run(joined.join()), std::runtime_error);
  // Assigning an empty handle drops the old one. This one was never joined, so its exception is
  // reported now; the joined one adds nothing, which leaves two reports in total.
  late = {};
  joined = {};
  ASSERT_EQ(recorder.panics().size(), 2u);
  EXPECT_EQ(recorder.panics()[1].message, "dropped later");
}

TEST(TaskTest, ACancelledJoinLeavesTheOutcomeForALaterJoin) {
  ManualRuntime rt;
  auto handle = spawn(rt.executor(), [&]() -> asio::awaitable<std::string> {
    co_await sleep_for(10ms, rt.clock);
    co_return std::string("late");
  });
  // The timeout cancels the join after 1 ms, not the task being joined, which sleeps on until 10
  // ms.
  auto first = spawn(rt.executor(), timeout(1ms, handle.join()));
  rt.idle();
  rt.clock.advance(1ms);
  // Two layers: `value()` strips the outcome of joining the wrapper task, leaving the result of
  // the timeout.
  EXPECT_EQ(rt.run(first.join()).value(), std::unexpected(TimeoutError::elapsed));
  // 1 ms has passed already, so 9 ms more reaches the sleep's 10 ms.
  rt.clock.advance(9ms);
  EXPECT_EQ(rt.run(joined_value(handle)), "late");
  EXPECT_THROW(rt.run(handle.join()), std::logic_error) << "a task is joined once";
}

TEST(TaskTest, ACoroutineLambdaKeepsItsCapturesWhileItRuns) {
  ManualRuntime rt;
  // The lambda is a temporary that is gone after this statement, yet its body reads `text` after a
  // suspension. That works only if the spawned task keeps the closure alive; the long string makes
  // a dangling read more likely to show.
  auto handle = spawn(rt.executor(), [&rt, text = std::string(100, 'x')]() -> asio::awaitable<std::size_t> {
    co_await sleep_for(1ms, rt.clock);
    co_return text.size();
  });
  rt.idle();
  rt.clock.advance(1ms);
  EXPECT_EQ(rt.run(joined_value(handle)), 100u);
}

// Has no default constructor, so it passes through `spawn_blocking` only if the result is never
// default-constructed while waiting.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(RuntimeTest, WorkersAndBlockingPoolRunOnNamedThreads) {
  Runtime runtime;
  EXPECT_GE(runtime.worker_count(), 2u);
  auto names = testing::block_on(runtime.executor(), [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // Read before the await, while the coroutine is on a worker; the second name is read inside
    // the function handed to the blocking pool.
    std::string worker = current_thread_name();
    std::string blocking = co_await runtime.spawn_blocking([] { return current_thread_name(); });
    co_return std::pair{worker, blocking};
  }());
  EXPECT_THAT(names.first, ::testing::StartsWith("rt-worker-"));
  EXPECT_THAT(names.second, ::testing::StartsWith("rt-blocking-"));
}

TEST(RuntimeTest, SpawnBlockingYieldsValuesAndPropagatesExceptions) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto value = testing::block_on(runtime.executor(), [&]() -> asio::awaitable<int> {
    NoDefault made = co_await runtime.spawn_blocking([] { return NoDefault(41); });
    co_return made.value + 1;
  }());
  EXPECT_EQ(value, 42);
  // The exception crosses two hand-overs: from the pool thread to the awaiting coroutine, then
  // through the future to this thread.
  EXPECT_THROW(testing::block_on(runtime.executor(),
                                 runtime.spawn_blocking([]() -> int { throw std::invalid_argument("bad"); })),
               std::invalid_argument);
}

TEST(RuntimeTest, ManyTasksOnManyWorkersAllFinish) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  // Tasks on four workers update these at once, hence the atomic and the mutex around the set.
  std::atomic<int> sum{0};
  std::set<std::string> threads;
  std::mutex threads_mutex;
  auto total = testing::block_on(runtime.executor(), [&]() -> asio::awaitable<int> {
    std::vector<JoinHandle<int>> handles;
    for (int i = 1; i <= 500; ++i) {
      handles.push_back(spawn(runtime.executor(), [&, i]() -> asio::awaitable<int> {
        {
          std::lock_guard lock(threads_mutex);
          threads.insert(current_thread_name());
        }
        sum += i;
        co_return i;
      }));
    }
    int joined = 0;
    // The joins run one after another in a single coroutine, so this total needs no locking.
    for (auto& h : handles) joined += *co_await h.join();
    co_return joined;
  }());
  EXPECT_EQ(total, 500 * 501 / 2);
  EXPECT_EQ(sum.load(), total);
  for (const auto& name : threads) EXPECT_THAT(name, ::testing::StartsWith("rt-worker-"));
}

TEST(RuntimeTest, TasksSpawnedFromATaskRunInParallel) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  std::atomic<int> arrived{0};
  // Each child waits (boundedly) for the other to arrive, which only works if they run at
  // the same time: a child strand nested in the parent's would serialise them.
  auto meet = [&]() -> asio::awaitable<bool> {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + testing::kRealWaitLimit;
    while (arrived.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      std::this_thread::yield();
    }
    co_return true;
  };
  auto both = testing::block_on(runtime.executor(), [&]() -> asio::awaitable<bool> {
    auto here = co_await asio::this_coro::executor;
    // Both children get the parent's own executor, the case in which they could end up serialised.
    // They spin without suspending and so occupy both workers; that works because the parent gives
    // up its thread while it waits in `join`.
    auto a = spawn(here, meet());
    auto b = spawn(here, meet());
    co_return *co_await a.join() && *co_await b.join();
  }());
  EXPECT_TRUE(both);
}

TEST(RuntimeTest, AbortFromAnotherThreadReachesATaskParkedOnAChannel) {
  Runtime runtime({.worker_threads = 3, .blocking_threads = 1});
  auto [tx, rx] = unbounded<int>();
  std::atomic<bool> parked{false};
  // The task owns the receiver, so the channel closes when the task's closure is destroyed. The
  // last check relies on this.
  auto handle = spawn(runtime.executor(), [&, rx = std::move(rx)]() mutable -> asio::awaitable<int> {
    parked = true;
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  });
  // Abort lands whether the task already parked or not; both must end as aborted.
  handle.abort();
  auto joined = testing::block_on(runtime.executor(), handle.join());
  EXPECT_EQ(joined, std::unexpected(JoinError::aborted));
  EXPECT_TRUE(tx.is_closed()) << "the aborted task's frame, and its receiver, must be gone";
}

TEST(RuntimeTest, AThrowingHandlerIsReportedAndTheWorkerRunsOn) {
  PanicRecorder recorder;
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  asio::post(runtime.executor(), [] { throw std::runtime_error("raw handler"); });
  // The handler throws on the worker thread, so the test has to wait for the report before reading
  // it.
  ASSERT_TRUE(recorder.wait_for(1));
  EXPECT_EQ(recorder.panics()[0].message, "raw handler");
  EXPECT_EQ(recorder.panics()[0].where, "rt-worker-0");
  // With a single worker, this coroutine can finish only if the thread outlived the exception.
  EXPECT_EQ(testing::block_on(runtime.executor(), []() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(RuntimeTest, ShutdownDestroysTasksStillParked) {
  auto [tx, rx] = unbounded<int>();
  auto alive = std::make_shared<int>(0);
  // Watches the closure without keeping it alive. The only strong reference moves into the task,
  // so this expires exactly when the closure is destroyed.
  std::weak_ptr<int> watch = alive;
  {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
    std::promise<void> parked;
    spawn(runtime.executor(), [&parked, rx = std::move(rx), alive = std::move(alive)]() mutable -> asio::awaitable<void> {
      parked.set_value();
      co_await rx.recv();
    }).detach();
    // Makes sure that the task has started before the runtime is destroyed; otherwise the test
    // could pass without a running task. Nothing is ever sent, so only the shutdown can end its
    // wait.
    ASSERT_EQ(parked.get_future().wait_for(testing::kRealWaitLimit), std::future_status::ready);
  }
  EXPECT_TRUE(watch.expired()) << "the parked coroutine frame must be destroyed with the runtime";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(1)) << "sending after shutdown must fail, not touch the dead runtime";
}

}  // namespace
}  // namespace talvenor::rt
