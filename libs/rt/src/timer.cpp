/*
 * Implements one-time sleeps and repeating ticks as sources that can be polled. poll_select
 * returns a value once the time is reached and otherwise arms a clock timer for the waiter;
 * drop_select lets that timer go when the wait is given up. Both types read time from the clock
 * they were given.
 */
#include "talvenor/rt/timer.h"

#include <boost/asio/steady_timer.hpp>

#include <stdexcept>

namespace talvenor::rt {

namespace asio = boost::asio;

// ---- Sleep

Sleep::Sleep(Duration duration, Clock& clock) : Sleep(clock, clock.now() + duration) {}

Sleep Sleep::until(TimePoint deadline, Clock& clock) { return Sleep(clock, deadline); }

asio::awaitable<void> Sleep::wait() { co_await detail::await_source(*this); }

std::optional<std::monostate> Sleep::poll_select(const detail::WaiterPtr& waiter) {
  if (clock_->now() >= deadline_) {
    timer_.reset();
    return std::monostate{};
  }
  if (!timer_) timer_ = clock_->wake_at(deadline_, waiter);
  return std::nullopt;
}

void Sleep::drop_select(const detail::WaiterPtr&) noexcept { timer_.reset(); }

// ---- sleeps

asio::awaitable<void> sleep_until(TimePoint deadline, Clock& clock) {
  if (dynamic_cast<RealClock*>(&clock)) {
    // The machine's clock needs no wake-up plumbing: an Asio timer is the sleep.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  Sleep sleep = Sleep::until(deadline, clock);
  co_await detail::await_source(sleep);
}

asio::awaitable<void> sleep_for(Duration duration, Clock& clock) {
  // This is not a coroutine, so the deadline is counted from the call, not from the later
  // co_await.
  return sleep_until(clock.now() + duration, clock);
}

// ---- Interval

namespace {
constexpr Duration kOnTimeTolerance = std::chrono::milliseconds(5);
}

Interval::Interval(Duration period, MissedTicks missed, Clock& clock)
    : Interval(clock.now(), period, missed, clock) {}

Interval::Interval(TimePoint start, Duration period, MissedTicks missed, Clock& clock)
    : clock_(&clock), period_(period), missed_(missed), next_(start) {
  // The skip case divides by period_, so zero has to be refused here.
  if (period <= Duration::zero()) throw std::invalid_argument("Interval: period must be positive");
}

asio::awaitable<TimePoint> Interval::tick() { co_return co_await detail::await_source(*this); }

void Interval::reset() {
  // poll_select arms a timer only when none is held; an old one left here would wake for the old
  // time.
  timer_.reset();
  next_ = clock_->now() + period_;
}

std::optional<TimePoint> Interval::poll_select(const detail::WaiterPtr& waiter) {
  const TimePoint now = clock_->now();
  if (now < next_) {
    if (!timer_) timer_ = clock_->wake_at(next_, waiter);
    return std::nullopt;
  }
  timer_.reset();
  const TimePoint scheduled = next_;
  // Up to 5 ms late still counts as on time in all modes: a tick due at 100 ms and polled at 105
  // ms keeps the schedule.
  if (now <= scheduled + kOnTimeTolerance) {
    next_ = scheduled + period_;
  } else {
    switch (missed_) {
      case MissedTicks::burst:
        next_ = scheduled + period_;
        break;
      case MissedTicks::delay:
        next_ = now + period_;
        break;
      case MissedTicks::skip:
        // Gives the first scheduled time after now. With a tick due at 10 ms, a period of 10 ms
        // and now at 35 ms, 25 / 10 + 1 = 3 periods lead to 40 ms.
        next_ = scheduled + period_ * ((now - scheduled) / period_ + 1);
        break;
    }
  }
  return scheduled;
}

void Interval::drop_select(const detail::WaiterPtr&) noexcept { timer_.reset(); }

}  // namespace talvenor::rt
