// Shared helpers of the rt tests.
#pragma once

#include <gtest/gtest.h>

#include "talvenor/rt/rt.h"

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::rt::testing {

// Upper bound for any real wait in a test; reaching it fails the test.
inline constexpr auto kRealWaitLimit = std::chrono::seconds(10);

// A single-threaded io_context driven by a ManualClock that is also the default clock.
// Declared first in a test, so it outlives the channels the test makes.
struct ManualRuntime {
  boost::asio::io_context context;
  ManualClock clock{context};
  ScopedDefaultClock scoped{clock};

  Executor executor() { return context.get_executor(); }
  void idle() { clock.run_until_idle(); }

  // Spawns `task`, runs until idle and returns its value (or rethrows); throws if the task
  // is still waiting then (after aborting it).
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<detail::Boxed<T>> out;
    std::exception_ptr error;
    auto handle = spawn(executor(), [&, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          out.emplace();
        } else {
          out.emplace(co_await std::move(task));
        }
      } catch (...) {
        error = std::current_exception();
      }
    });
    idle();
    if (!handle.is_finished()) {
      handle.abort();
      idle();
      throw std::runtime_error("task did not finish while idle");
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }
};

// Spins (yielding) until `condition` holds; false if that takes longer than the limit.
template <typename F>
bool wait_until(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kRealWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `task` on `executor` and waits (boundedly) for its result from a plain thread.
template <typename T>
T block_on(const Executor& executor, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  if (future.wait_for(kRealWaitLimit) != std::future_status::ready) {
    throw std::runtime_error("timed out waiting for a task");
  }
  return future.get();
}

// Records panics reported while it lives.
class PanicRecorder {
 public:
  struct Panic {
    std::string message;
    std::string where;
  };

  PanicRecorder() {
    set_panic_handler([this](std::string_view message, std::string_view where) {
      std::lock_guard lock(mutex_);
      panics_.push_back({std::string(message), std::string(where)});
      cv_.notify_all();
    });
  }
  ~PanicRecorder() { set_panic_handler(nullptr); }

  std::vector<Panic> panics() const {
    std::lock_guard lock(mutex_);
    return panics_;
  }
  // Waits (boundedly) until `count` panics were reported.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kRealWaitLimit, [&] { return panics_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Panic> panics_;
};

}  // namespace talvenor::rt::testing
