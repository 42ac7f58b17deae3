// Time for everything in the tree: an injectable clock (real or manual), sleeps, deadlines
// as select sources, periodic intervals and a timeout helper.
#pragma once

#include "talvenor/rt/detail/waiter.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace talvenor::rt {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;
using SystemTimePoint = std::chrono::system_clock::time_point;

// A timer armed by Clock::wake_at; destroying it disarms the timer.
class TimerRegistration {
 public:
  virtual ~TimerRegistration() = default;
};
using Timer = std::unique_ptr<TimerRegistration>;

// Source of time. Code takes a Clock& (or uses default_clock()) so tests can drive time.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time for deadlines and periods.
  virtual TimePoint now() const = 0;
  // Wall-clock time for timestamps shown to people or peers.
  virtual SystemTimePoint system_now() const = 0;

  // Suspends the calling coroutine until `deadline`; cancellable.
  virtual asio::awaitable<void> sleep_until(TimePoint deadline);
  // Suspends the calling coroutine for `duration`; cancellable.
  asio::awaitable<void> sleep_for(Duration duration);

  // Low-level hook for rt's sources: wakes `waiter` once `deadline` is reached.
  virtual Timer wake_at(TimePoint deadline, detail::WaiterPtr waiter) = 0;
  // Low-level hook for blocking calls: parks the thread until `waiter` wakes or `deadline`.
  virtual void block_until(const detail::WaiterPtr& waiter, std::optional<TimePoint> deadline);
};

// Steady and system clocks of the machine; timers are Asio steady timers.
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  SystemTimePoint system_now() const override;
  asio::awaitable<void> sleep_until(TimePoint deadline) override;
  Timer wake_at(TimePoint deadline, detail::WaiterPtr waiter) override;
  void block_until(const detail::WaiterPtr& waiter, std::optional<TimePoint> deadline) override;
};

// Runs every handler of `context` that is ready, including ones they post, until none is
// left; returns how many ran. For contexts that only the calling thread runs.
std::size_t run_until_idle(asio::io_context& context);

// A clock for tests: time stands still until advance(). It may drive one io_context (run by
// the test thread only), so that coroutines woken by advance() run before it returns.
class ManualClock final : public Clock {
 public:
  // Steady time starts at an arbitrary fixed point; wall time at 2024-01-01T00:00:00Z.
  ManualClock();
  // As above, and advance() runs `driven` until idle after each timer it fires.
  explicit ManualClock(asio::io_context& driven);
  ~ManualClock() override;

  TimePoint now() const override;
  SystemTimePoint system_now() const override;
  Timer wake_at(TimePoint deadline, detail::WaiterPtr waiter) override;

  // Moves time forward by `by`, firing each timer due on the way in deadline order (ties
  // in registration order), running the driven context until idle after each one, so
  // timers armed by woken coroutines fire too if they fall due. Wall time moves along.
  // Call it from the test thread, never from a coroutine on the driven context.
  void advance(Duration by);
  // Sets the wall clock only; steady time and timers are untouched.
  void set_system_time(SystemTimePoint time);
  // Runs the driven context until idle (nothing if there is none).
  void run_until_idle();
  // Timers armed and not yet fired or disarmed.
  std::size_t pending_timers() const;
  // The earliest armed deadline, if any.
  std::optional<TimePoint> next_deadline() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  asio::io_context* driven_ = nullptr;
};

// The process-wide RealClock.
RealClock& real_clock();
// The clock for code that is not handed one: real_clock() unless a test installed another.
Clock& default_clock();
// Installs `clock` as the default (nullptr restores the real clock); returns the previous one.
Clock* set_default_clock(Clock* clock);

// Installs a default clock for one scope (a test) and restores the previous one after.
class ScopedDefaultClock {
 public:
  explicit ScopedDefaultClock(Clock& clock) : previous_(set_default_clock(&clock)) {}
  ~ScopedDefaultClock() { set_default_clock(previous_); }
  ScopedDefaultClock(const ScopedDefaultClock&) = delete;
  ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

 private:
  Clock* previous_;
};

namespace detail {

// A source is anything select can wait on. It offers:
//   using select_type = ...;                       what it yields when chosen
//   std::optional<select_type> poll_select(w);     take a ready value now, or register w
//                                                  (idempotently) to be woken later
//   void drop_select(w) noexcept;                  forget w; a wake-up it was handed but
//                                                  did not use is passed on
template <typename S>
concept Source = requires(S& s, const WaiterPtr& w) {
  typename S::select_type;
  { s.poll_select(w) } -> std::same_as<std::optional<typename S::select_type>>;
  { s.drop_select(w) } noexcept;
};

inline void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

template <typename S>
struct DropGuard {
  S& source;
  const WaiterPtr& waiter;
  ~DropGuard() { source.drop_select(waiter); }
};

// Awaits one source. A cancelled wait leaves the source's value in place.
template <Source S>
asio::awaitable<typename S::select_type> await_source(S& source) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  DropGuard<S> guard{source, waiter};
  for (;;) {
    if (auto value = source.poll_select(waiter)) co_return std::move(*value);
    if (!waiter->woken()) co_await waiter->async_wait(asio::use_awaitable);
    waiter->reset();
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  }
}

// Blocks the calling thread on one source until it yields or `deadline` (on `clock`) passes.
template <Source S>
std::optional<typename S::select_type> block_on_source(S& source, std::optional<TimePoint> deadline,
                                                       Clock& clock) {
  auto waiter = std::make_shared<Waiter>();
  DropGuard<S> guard{source, waiter};
  for (;;) {
    if (auto value = source.poll_select(waiter)) return value;
    if (deadline && clock.now() >= *deadline) return std::nullopt;
    clock.block_until(waiter, deadline);
    waiter->reset();
  }
}

inline std::optional<TimePoint> deadline_after(std::optional<Duration> timeout, Clock& clock) {
  if (!timeout) return std::nullopt;
  return clock.now() + *timeout;
}

}  // namespace detail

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
  asio::awaitable<void> wait();

  std::optional<std::monostate> poll_select(const detail::WaiterPtr& waiter);
  void drop_select(const detail::WaiterPtr& waiter) noexcept;

 private:
  Sleep(Clock& clock, TimePoint deadline) : clock_(&clock), deadline_(deadline) {}

  Clock* clock_;
  TimePoint deadline_;
  Timer timer_;
};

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
  asio::awaitable<TimePoint> tick();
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

template <typename T>
using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// co_spawn needs a default-constructible result; this boxes any T.
template <typename T>
asio::awaitable<std::optional<Boxed<T>>> boxed(asio::awaitable<T> task) {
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
// An exception it raises before the deadline propagates. Run it in a task started by rt::spawn, whose strand
// keeps the race with the timer orderly.
template <typename T>
asio::awaitable<std::expected<T, TimeoutError>> timeout(Duration limit, asio::awaitable<T> task,
                                                         Clock& clock = default_clock()) {
  auto executor = co_await asio::this_coro::executor;
  const TimePoint deadline = clock.now() + limit;
  auto [order, task_error, value, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::boxed(std::move(task)), asio::deferred),
          asio::co_spawn(executor, clock.sleep_until(deadline), asio::deferred))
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
