// The injectable clock (real or manual) that every time-out and period in the tree reads.
// Free of Asio so that code which only reads the time stays cheap to compile; sleeps,
// deadlines as select sources, intervals and the timeout helper are in timer.h.
#pragma once

#include "talvenor/rt/fwd.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace talvenor::rt {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;
using SystemTimePoint = std::chrono::system_clock::time_point;

namespace detail {
class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;
}  // namespace detail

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
  Timer wake_at(TimePoint deadline, detail::WaiterPtr waiter) override;
  void block_until(const detail::WaiterPtr& waiter, std::optional<TimePoint> deadline) override;
};

// Runs every handler of `context` that is ready, including ones they post, until none is
// left; returns how many ran. For contexts that only the calling thread runs.
std::size_t run_until_idle(boost::asio::io_context& context);

// A clock for tests: time stands still until advance(). It may drive one io_context (run by
// the test thread only), so that coroutines woken by advance() run before it returns.
class ManualClock final : public Clock {
 public:
  // Steady time starts at an arbitrary fixed point; wall time at 2024-01-01T00:00:00Z.
  ManualClock();
  // As above, and advance() runs `driven` until idle after each timer it fires.
  explicit ManualClock(boost::asio::io_context& driven);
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
  // Of those, the ones due exactly at `deadline`.
  std::size_t pending_timers_at(TimePoint deadline) const;
  // The earliest armed deadline, if any.
  std::optional<TimePoint> next_deadline() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context* driven_ = nullptr;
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

// For plain threads (never in a coroutine): parks the calling thread until `clock` reaches
// `deadline`; on a ManualClock that is when advance() passes it.
void blocking_sleep_until(TimePoint deadline, Clock& clock = default_clock());
// As blocking_sleep_until(), for `duration` from now.
void blocking_sleep_for(Duration duration, Clock& clock = default_clock());

}  // namespace talvenor::rt
