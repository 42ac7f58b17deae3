// The one suspension primitive every rt type is built on: a Waiter is a wake-up flag that
// either a coroutine (async_wait) or a plain thread (wait_blocking) sleeps on. Sources keep
// their state under their own lock and merely wake waiters, so a waiter that is cancelled or
// not chosen by a select never takes anything: values stay where they were.
#pragma once

#include "talvenor/rt/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace talvenor::rt {

namespace detail {

class WaitRegistry;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // A waiter for a plain thread (wait_blocking only).
  Waiter() = default;
  // A waiter for a coroutine running on `executor` (timers are armed there).
  explicit Waiter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // The executor of the waiting coroutine; empty for thread waiters.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Sets the flag and resumes whoever waits. Any thread; later calls do nothing.
  void wake();
  bool woken() const;
  // Clears the flag; only the owner calls it, between waits.
  void reset();

  // Blocks the calling thread until woken or until `deadline` (steady time) passes.
  bool wait_blocking(std::optional<std::chrono::steady_clock::time_point> deadline = {});

  // Completes with success once woken, or with operation_aborted when the handler's
  // cancellation slot fires first. Completion always goes through a post.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) mutable { self->initiate(std::move(handler)); },
        token);
  }

 private:
  using Completion = std::move_only_function<void(boost::system::error_code)>;

  template <typename Handler>
  void initiate(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler, executor_),
                                        boost::asio::execution::outstanding_work.tracked);
    boost::asio::execution_context& context =
        boost::asio::query(executor, boost::asio::execution::context);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    arm(
        [handler = std::move(handler),
         executor = std::move(executor)](boost::system::error_code ec) mutable {
          boost::asio::post(executor, [handler = std::move(handler), ec]() mutable {
            // Cleared here, on the handler's own executor, so it never races an emit.
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec);
          });
        },
        context);
  }

  void arm(Completion completion, boost::asio::execution_context& context);
  void cancel();
  Completion take_locked();

  friend class WaitRegistry;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  Completion completion_;
  std::shared_ptr<WaitRegistry> registry_;
  boost::asio::any_io_executor executor_;
};

// Wakes each waiter of a list copied out under a source's lock.
template <typename Range>
void wake_all(const Range& waiters) {
  for (const auto& w : waiters) w->wake();
}

// Index of the first source a select tries; random so that no source is always first.
std::size_t select_start(std::size_t count) noexcept;

}  // namespace detail
}  // namespace talvenor::rt
