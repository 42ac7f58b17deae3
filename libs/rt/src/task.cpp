/*
 * Keeps the shared state of a spawned task and the threads that tasks run on. A result is set in
 * two steps: complete stores it as pending when the body ends, then publish makes it visible,
 * wakes the joiner and reports an error that a detached task leaves behind. One mutex guards these
 * fields, and wake-ups and reports happen after it is released. Runtime runs worker threads on the
 * io_context and blocking threads on a second pool; stop lets them return and join waits for them.
 */
#include "talvenor/rt/task.h"

#include <fmt/format.h>

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>

#include <algorithm>

namespace talvenor::rt {

namespace asio = boost::asio;

namespace detail {

TaskCore::TaskCore(asio::strand<Executor> strand, std::string where)
    : strand_(std::move(strand)), where_(std::move(where)) {}

void TaskCore::abort() {
  // Repeated calls post one signal. The flag stays set, and complete_with_exception reads it to
  // tell an abort from an operation cancelled for another reason.
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  // Cancellation signals are not thread-safe: emit on the task's strand, and only while
  // the task still runs, so that no emit outlives the operations it would reach.
  asio::post(strand_, [self = shared_from_this()] {
    bool running;
    {
      std::lock_guard lock(self->mutex_);
      running = !self->body_done_;
    }
    // emit calls cancellation handlers in place, so it runs after the mutex is released.
    if (running) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskCore::detach() {
  std::exception_ptr unobserved;
  {
    std::lock_guard lock(mutex_);
    detached_ = true;
    // The task has already failed and nobody joined it, so its error is taken and reported here.
    // If it is still running, detached_ makes publish do this instead.
    if (outcome_ == Outcome::error && !taken_) {
      taken_ = true;
      unobserved = std::exchange(error_, nullptr);
    }
  }
  if (unobserved) report_exception(unobserved, where_);
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return outcome_ != Outcome::running;
}

void TaskCore::complete(Outcome outcome, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  // outcome_ is left at running, so a joiner sees nothing before publish.
  body_done_ = true;
  pending_ = outcome;
  error_ = std::move(error);
}

void TaskCore::complete_with_exception(std::exception_ptr error) {
  // operation_aborted counts as an abort only after a request. Without one, or with another
  // exception, the error is kept for the joiner.
  if (abort_requested()) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        complete(Outcome::aborted);
        return;
      }
    } catch (...) {
    }
  }
  complete(Outcome::error, std::move(error));
}

void TaskCore::publish(std::exception_ptr escaped) {
  WaiterPtr joiner;
  std::exception_ptr unobserved;
  {
    std::lock_guard lock(mutex_);
    // An escaped exception replaces a pending result. A body that ended without reaching complete
    // is published as aborted.
    if (!body_done_ || escaped) {
      body_done_ = true;
      pending_ = escaped ? Outcome::error : Outcome::aborted;
      error_ = escaped;
    }
    outcome_ = pending_;
    if (outcome_ == Outcome::error && detached_) {
      taken_ = true;
      unobserved = std::exchange(error_, nullptr);
    }
    joiner = std::move(joiner_);
  }
  // wake runs the joiner's completion in place, and that may call poll, which locks mutex_ again.
  if (joiner) joiner->wake();
  if (unobserved) report_exception(unobserved, where_);
}

TaskCore::Outcome TaskCore::poll(const WaiterPtr& waiter, std::exception_ptr& error) {
  std::lock_guard lock(mutex_);
  // A result is handed out once; taken_ is also set when a detached task's error was reported.
  if (taken_) throw std::logic_error("JoinHandle: the task was already joined");
  if (outcome_ == Outcome::running) {
    // Registered under the same lock as the check, so publish cannot finish the task in between
    // and miss this waiter.
    joiner_ = waiter;
    return outcome_;
  }
  taken_ = true;
  joiner_.reset();
  error = std::exchange(error_, nullptr);
  return outcome_;
}

void TaskCore::drop(const WaiterPtr& waiter) noexcept {
  std::lock_guard lock(mutex_);
  // Another waiter may have registered since; its entry is left alone.
  if (joiner_ == waiter) joiner_.reset();
}

std::string describe(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("task spawned at {}:{}", file, where.line());
}

asio::strand<Executor> task_strand(const Executor& executor) {
  Executor inner = executor;
  // Take the executor beneath a strand, or a task spawned from another task would be serialised
  // with its parent.
  if (auto* strand = executor.target<asio::strand<Executor>>()) {
    inner = strand->get_inner_executor();
  } else if (auto* io_strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    inner = io_strand->get_inner_executor();
  }
  // A task's next step, posted from a worker, is that worker's to run next
  // unless others are queued: otherwise every resumption would wake another
  // idle worker while this one goes to sleep.
  return asio::make_strand(Executor(asio::prefer(asio::require(inner, asio::execution::blocking.never),
                                                 asio::execution::relationship.continuation)));
}

}  // namespace detail

namespace {

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : context_(options.worker_threads == std::optional<std::size_t>(1) ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
  // Without a given count, one core gets 2 workers and eight cores get 8.
  worker_count_ = options.worker_threads.value_or(std::max<std::size_t>(2, hardware_threads()));
  const std::size_t blocking =
      std::max<std::size_t>(1, options.blocking_threads.value_or(std::max<std::size_t>(4, hardware_threads())));
  // Keeps run from returning while the context has nothing to do, until stop resets it.
  work_.emplace(context_.get_executor());
  threads_.reserve(worker_count_ + blocking);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    threads_.push_back(spawn_thread(fmt::format("{}-worker-{}", options.thread_prefix, i), [this] {
      // A handler that throws must not take the worker down: report it and run on.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
          report_exception(std::current_exception(), current_thread_name());
        }
      }
    }));
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    threads_.push_back(spawn_thread(fmt::format("{}-blocking-{}", options.thread_prefix, i), [this] {
      for (;;) {
        try {
          blocking_.attach();
          return;
        } catch (...) {
          report_exception(std::current_exception(), current_thread_name());
        }
      }
    }));
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::stop() {
  std::lock_guard lock(join_mutex_);
  work_.reset();
  context_.stop();
  blocking_.stop();
}

void Runtime::join() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(join_mutex_);
    // Swapped out under the lock, so each thread is joined by one caller, and stop can take the
    // lock while this one waits.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace talvenor::rt
