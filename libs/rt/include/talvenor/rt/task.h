// Tasks: the Runtime (worker threads and a blocking pool), spawn with JoinHandle, and
// spawn_blocking.
#pragma once

#include "talvenor/rt/detail/source.h"
#include "talvenor/rt/thread.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace talvenor::rt {

// The executor tasks run on.
using Executor = boost::asio::any_io_executor;
// The executor of the blocking pool.
using BlockingExecutor = boost::asio::thread_pool::executor_type;

// Why a join yielded no value (exceptions are rethrown instead).
enum class JoinError { aborted };

namespace detail {

// Shared state of a spawned task apart from its value.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  enum class Outcome { running, value, aborted, error };

  TaskCore(boost::asio::strand<Executor> strand, std::string where);
  virtual ~TaskCore() = default;

  const boost::asio::strand<Executor>& strand() const { return strand_; }
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }

  void abort();
  void detach();
  bool is_finished() const;

  // Called once by the task on its strand when its body has ended (value already stored).
  void complete(Outcome outcome, std::exception_ptr error = nullptr);
  // As complete(), classifying the exception that ended the body.
  void complete_with_exception(std::exception_ptr error);
  // Called once the coroutine frame is gone (its captures destroyed): joiners may go on.
  void publish(std::exception_ptr escaped);

  // Join protocol: pending (w registered), or the outcome (taken once).
  Outcome poll(const WaiterPtr& waiter, std::exception_ptr& error);
  void drop(const WaiterPtr& waiter) noexcept;

 private:
  boost::asio::strand<Executor> strand_;
  std::string where_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};

  mutable std::mutex mutex_;
  bool body_done_ = false;
  Outcome pending_ = Outcome::running;
  Outcome outcome_ = Outcome::running;
  bool detached_ = false;
  bool taken_ = false;
  std::exception_ptr error_;
  WaiterPtr joiner_;
};

template <typename T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<Boxed<T>> value;
};

// The spawned coroutine: runs the body, records how it ended. Owns `make` so that the
// captures of a coroutine lambda outlive the coroutine.
template <typename T, typename Make>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Make make) {
  try {
    if (state->abort_requested()) {
      state->complete(TaskCore::Outcome::aborted);
      co_return;
    }
    if constexpr (std::is_void_v<T>) {
      co_await make();
    } else {
      state->value.emplace(co_await make());
    }
  } catch (...) {
    state->complete_with_exception(std::current_exception());
    co_return;
  }
  state->complete(TaskCore::Outcome::value);
}

std::string describe(const std::source_location& where);

// A fresh strand for a task. A strand passed in is unwrapped, so a task spawned from a task
// is not serialised with its parent; and it never runs inline inside spawn().
boost::asio::strand<Executor> task_strand(const Executor& executor);

template <typename T>
struct AwaitableValue;
template <typename T>
struct AwaitableValue<boost::asio::awaitable<T, Executor>> {
  using type = T;
};

template <typename T, typename Make>
JoinHandle<T> spawn_impl(const Executor& executor, Make make, const std::source_location& where);

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task (it keeps running); an exception
// nobody joined is then reported to the panic handler.
template <typename T>
class JoinHandle {
 public:
  using select_type = std::expected<T, JoinError>;

  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // Cancels the task; it ends at its next suspension point (at once if not yet started).
  void abort() {
    if (state_) state_->abort();
  }
  // Whether the task has ended (with a value, an exception or by abort).
  bool is_finished() const { return state_ && state_->is_finished(); }
  // Whether the handle still refers to a task.
  bool valid() const { return state_ != nullptr; }
  // Lets the task run on without a handle.
  void detach() {
    if (state_) std::exchange(state_, nullptr)->detach();
  }

  // Waits for the task: its value, JoinError::aborted, or its exception rethrown. Once only.
  // Cancelling the wait leaves the outcome in place for a later join.
  boost::asio::awaitable<std::expected<T, JoinError>> join() { return detail::await_source(*this); }

  std::optional<select_type> poll_select(const detail::WaiterPtr& waiter) {
    if (!state_) throw std::logic_error("JoinHandle: no task");
    std::exception_ptr error;
    switch (state_->poll(waiter, error)) {
      case detail::TaskCore::Outcome::running:
        return std::nullopt;
      case detail::TaskCore::Outcome::aborted:
        return select_type(std::unexpect, JoinError::aborted);
      case detail::TaskCore::Outcome::error:
        std::rethrow_exception(error);
      case detail::TaskCore::Outcome::value:
        break;
    }
    if constexpr (std::is_void_v<T>) {
      return std::optional<select_type>(std::in_place);
    } else {
      return std::optional<select_type>(std::in_place, std::move(*state_->value));
    }
  }
  void drop_select(const detail::WaiterPtr& waiter) noexcept {
    if (state_) state_->drop(waiter);
  }

 private:
  template <typename U, typename Make>
  friend JoinHandle<U> detail::spawn_impl(const Executor&, Make, const std::source_location&);

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// Completion of a task's co_spawn. It carries the abort slot but no executor, so co_spawn
// forwards an abort (already on the strand) straight to the coroutine instead of queueing
// it behind wake-ups; and it runs after the coroutine frame is destroyed.
struct TaskCompletion {
  std::shared_ptr<TaskCore> state;

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return state->cancellation_slot(); }
  void operator()(std::exception_ptr escaped) { state->publish(escaped); }
};

template <typename T, typename Make>
JoinHandle<T> spawn_impl(const Executor& executor, Make make, const std::source_location& where) {
  auto state = std::make_shared<TaskState<T>>(task_strand(executor), describe(where));
  boost::asio::co_spawn(state->strand(), run_task<T>(state, std::move(make)),
                        TaskCompletion{state});
  return JoinHandle<T>(std::move(state));
}

}  // namespace detail

// Starts `task` on its own strand of `executor` (a strand is unwrapped first, so
// co_await this_coro::executor is fine). The panic report names the spawn site.
template <typename T>
JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> task,
                    std::source_location where = std::source_location::current()) {
  return detail::spawn_impl<T>(
      executor, [task = std::move(task)]() mutable { return std::move(task); }, where);
}

// Starts the coroutine fn() returns; fn (a lambda's captures) lives as long as the task.
template <typename F>
  requires std::invocable<F&> && requires { typename detail::AwaitableValue<std::invoke_result_t<F&>>::type; }
auto spawn(const Executor& executor, F fn, std::source_location where = std::source_location::current()) {
  using T = typename detail::AwaitableValue<std::invoke_result_t<F&>>::type;
  return detail::spawn_impl<T>(executor, std::move(fn), where);
}

// Runs fn on the blocking pool and completes with its result on the awaiting coroutine's
// executor; fn's exception is rethrown there. Cancelling the wait does not stop fn: its
// result is then dropped.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(BlockingExecutor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  struct Result {
    detail::WaiterPtr waiter;
    std::optional<detail::Boxed<R>> value;
    std::exception_ptr error;
  };
  auto result = std::make_shared<Result>();
  result->waiter = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
  // The waiter's lock orders the writes below before the awaiting side reads them.
  boost::asio::post(pool, [result, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result->value.emplace();
      } else {
        result->value.emplace(fn());
      }
    } catch (...) {
      result->error = std::current_exception();
    }
    result->waiter->wake();
  });
  if (!result->waiter->woken()) co_await result->waiter->async_wait(boost::asio::use_awaitable);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

struct RuntimeOptions {
  // Threads running the io_context; default: hardware concurrency, at least 2. Zero means
  // nobody runs it: the owner drives context() (tests with a ManualClock).
  std::optional<std::size_t> worker_threads;
  // Threads of the blocking pool; default: hardware concurrency, at least 4 (never below 1).
  std::optional<std::size_t> blocking_threads;
  // Names the threads "<prefix>-worker-N" and "<prefix>-blocking-N".
  std::string thread_prefix = "rt";
};

// An io_context run by worker threads ("rt-worker-N") plus a blocking pool ("rt-blocking-N").
// With one worker, each event wakes that thread alone: a pool of many wakes
// further idle workers for the work an event brings.
// Destroy it after every channel and task object its tasks use, never from its own threads.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the worker pool.
  Executor executor() { return context_.get_executor(); }
  // The io_context itself.
  boost::asio::io_context& context() { return context_; }
  // Executor of the blocking pool.
  BlockingExecutor blocking_executor() { return blocking_.get_executor(); }
  std::size_t worker_count() const { return worker_count_; }

  // spawn() on this runtime.
  template <typename T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task,
                      std::source_location where = std::source_location::current()) {
    return rt::spawn(executor(), std::move(task), where);
  }
  // spawn_blocking() on this runtime's pool.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    return rt::spawn_blocking(blocking_executor(), std::move(fn));
  }

  // Asks every thread to return after its current handler; idempotent.
  void stop();
  // Waits for every thread to return; call stop() first (the destructor does both).
  void join();

 private:
  boost::asio::io_context context_;
  boost::asio::thread_pool blocking_{0};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::size_t worker_count_ = 0;
  std::vector<std::jthread> threads_;
  std::mutex join_mutex_;
};

}  // namespace talvenor::rt
