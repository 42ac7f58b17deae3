// Waiting on a clock from coroutines: sleeps, deadlines as select sources, periodic intervals
// and a timeout helper.
#pragma once

#include "talvenor/rt/clock.h"
#include "talvenor/rt/detail/source.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>

namespace talvenor::rt {

// A deadline as a select source: yields once the clock reaches it.
class Sleep {
 public:
  using select_type = std::monostate;

  // Due `duration` from now.
  explicit Sleep(Duration duration, Clock& clock = default_clock());
  // Due at `deadline`.
  static Sleep until(TimePoint deadline, Clock& clock = default_clock());

  TimePoint deadline() const { return deadline_; }
  // Waits for the deadline; cancellable.
  boost::asio::awaitable<void> wait();

  std::optional<std::monostate> poll_select(const detail::WaiterPtr& waiter);
  void drop_select(const detail::WaiterPtr& waiter) noexcept;

 private:
  Sleep(Clock& clock, TimePoint deadline) : clock_(&clock), deadline_(deadline) {}

  Clock* clock_;
  TimePoint deadline_;
  Timer timer_;
};

// Suspends the calling coroutine until `clock` reaches `deadline`; cancellable.
boost::asio::awaitable<void> sleep_until(TimePoint deadline, Clock& clock = default_clock());
// Suspends the calling coroutine for `duration` on `clock`; cancellable.
boost::asio::awaitable<void> sleep_for(Duration duration, Clock& clock = default_clock());

// What an Interval does when ticks were missed because the consumer was late.
enum class MissedTicks {
  burst,  // fire the missed ticks back to back, then keep the original schedule
  delay,  // next tick one period after the late one was taken (the default)
  skip,   // drop the missed ticks and keep the original phase
};

// Periodic ticks. The first tick is due at once (or at `start`), then one period apart.
// A tick taken within 5 ms of its time counts as on time.
class Interval {
 public:
  using select_type = TimePoint;  // the scheduled time of the tick taken

  explicit Interval(Duration period, MissedTicks missed = MissedTicks::delay,
                    Clock& clock = default_clock());
  Interval(TimePoint start, Duration period, MissedTicks missed = MissedTicks::delay,
           Clock& clock = default_clock());

  // Waits for the next tick and returns its scheduled time; cancellable without losing it.
  boost::asio::awaitable<TimePoint> tick();
  // Makes the next tick due one period from now.
  void reset();
  Duration period() const { return period_; }
  TimePoint next_tick() const { return next_; }

  std::optional<TimePoint> poll_select(const detail::WaiterPtr& waiter);
  void drop_select(const detail::WaiterPtr& waiter) noexcept;

 private:
  Clock* clock_;
  Duration period_;
  MissedTicks missed_;
  TimePoint next_;
  Timer timer_;
};

enum class TimeoutError { elapsed };

namespace detail {

// co_spawn needs a default-constructible result; this boxes any T.
template <typename T>
boost::asio::awaitable<std::optional<Boxed<T>>> boxed(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace detail

// Runs `task` with a time limit: its value, or TimeoutError::elapsed once `limit` has passed
// on `clock` (the task is then cancelled and awaited; a value it still produced wins).
// An exception it raises before the deadline propagates. Run it in a task started by
// rt::spawn, whose strand keeps the race with the timer orderly.
template <typename T>
boost::asio::awaitable<std::expected<T, TimeoutError>> timeout(Duration limit,
                                                                boost::asio::awaitable<T> task,
                                                                Clock& clock = default_clock()) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  const TimePoint deadline = clock.now() + limit;
  auto [order, task_error, value, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::boxed(std::move(task)), asio::deferred),
          asio::co_spawn(executor, sleep_until(deadline, clock), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && task_error) std::rethrow_exception(task_error);
  if (!task_error && value) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<T, TimeoutError>{};
    } else {
      co_return std::move(*value);
    }
  }
  if (sleep_error) std::rethrow_exception(sleep_error);
  co_return std::unexpected(TimeoutError::elapsed);
}

}  // namespace talvenor::rt
