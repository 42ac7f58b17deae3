#include "talvenor/rt/clock.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace talvenor::rt {

asio::awaitable<void> Clock::sleep_until(TimePoint deadline) {
  Sleep sleep = Sleep::until(deadline, *this);
  co_await detail::await_source(sleep);
}

asio::awaitable<void> Clock::sleep_for(Duration duration) {
  return sleep_until(now() + duration);
}

void Clock::block_until(const detail::WaiterPtr& waiter, std::optional<TimePoint> deadline) {
  Timer timer;
  if (deadline) timer = wake_at(*deadline, waiter);
  waiter->wait_blocking();
}

// ---- RealClock

TimePoint RealClock::now() const { return SteadyClock::now(); }

SystemTimePoint RealClock::system_now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> RealClock::sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class RealTimer final : public TimerRegistration {
 public:
  RealTimer(const asio::any_io_executor& executor, TimePoint deadline, detail::WaiterPtr waiter)
      : timer_(executor, deadline) {
    timer_.async_wait([waiter = std::move(waiter)](boost::system::error_code ec) {
      if (!ec) waiter->wake();
    });
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace

Timer RealClock::wake_at(TimePoint deadline, detail::WaiterPtr waiter) {
  if (!waiter->executor()) {
    throw std::logic_error("RealClock::wake_at needs a coroutine waiter; threads use block_until");
  }
  const asio::any_io_executor executor = waiter->executor();
  return std::make_unique<RealTimer>(executor, deadline, std::move(waiter));
}

void RealClock::block_until(const detail::WaiterPtr& waiter, std::optional<TimePoint> deadline) {
  waiter->wait_blocking(deadline);
}

// ---- run_until_idle

std::size_t run_until_idle(asio::io_context& context) {
  std::size_t total = 0;
  for (;;) {
    // A context that ran out of work stays stopped until restarted.
    if (context.stopped()) context.restart();
    const std::size_t ran = context.poll();
    if (ran == 0) return total;
    total += ran;
  }
}

// ---- ManualClock

namespace {

// 2024-01-01T00:00:00Z.
constexpr std::chrono::seconds kManualWallStart{1704067200};
// Far enough from zero that code subtracting a few hours stays positive.
constexpr std::chrono::hours kManualSteadyStart{24};

}  // namespace

struct ManualClock::State {
  using Key = std::pair<TimePoint, std::uint64_t>;

  mutable std::mutex mutex;
  TimePoint now{kManualSteadyStart};
  SystemTimePoint system_now{kManualWallStart};
  std::uint64_t next_sequence = 0;
  std::map<Key, detail::WaiterPtr> timers;
};

namespace {

class ManualTimer final : public TimerRegistration {
 public:
  ManualTimer(std::weak_ptr<ManualClock::State> state, ManualClock::State::Key key)
      : state_(std::move(state)), key_(key) {}

  ~ManualTimer() override {
    detail::WaiterPtr waiter;  // released outside the lock
    if (auto state = state_.lock()) {
      std::lock_guard lock(state->mutex);
      auto it = state->timers.find(key_);
      if (it != state->timers.end()) {
        waiter = std::move(it->second);
        state->timers.erase(it);
      }
    }
  }

 private:
  std::weak_ptr<ManualClock::State> state_;
  ManualClock::State::Key key_;
};

}  // namespace

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ManualClock::ManualClock(asio::io_context& driven) : ManualClock() { driven_ = &driven; }

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

SystemTimePoint ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system_now;
}

Timer ManualClock::wake_at(TimePoint deadline, detail::WaiterPtr waiter) {
  std::unique_lock lock(state_->mutex);
  if (deadline <= state_->now) {
    lock.unlock();
    waiter->wake();
    return nullptr;
  }
  const State::Key key{deadline, state_->next_sequence++};
  state_->timers.emplace(key, std::move(waiter));
  return std::make_unique<ManualTimer>(state_, key);
}

void ManualClock::advance(Duration by) {
  if (by < Duration::zero()) throw std::invalid_argument("ManualClock::advance: negative duration");
  TimePoint target;
  {
    std::lock_guard lock(state_->mutex);
    target = state_->now + by;
  }
  for (;;) {
    detail::WaiterPtr due;
    {
      std::lock_guard lock(state_->mutex);
      auto first = state_->timers.begin();
      if (first == state_->timers.end() || first->first.first > target) break;
      const TimePoint deadline = first->first.first;
      if (deadline > state_->now) {
        state_->system_now += deadline - state_->now;
        state_->now = deadline;
      }
      due = std::move(first->second);
      state_->timers.erase(first);
    }
    due->wake();
    run_until_idle();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->system_now += target - state_->now;
    state_->now = target;
  }
  run_until_idle();
}

void ManualClock::set_system_time(SystemTimePoint time) {
  std::lock_guard lock(state_->mutex);
  state_->system_now = time;
}

void ManualClock::run_until_idle() {
  if (driven_) rt::run_until_idle(*driven_);
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

std::optional<TimePoint> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.begin()->first.first;
}

// ---- default clock

RealClock& real_clock() {
  static RealClock clock;
  return clock;
}

namespace {
std::atomic<Clock*> g_default_clock{nullptr};
}

Clock& default_clock() {
  Clock* clock = g_default_clock.load(std::memory_order_acquire);
  return clock ? *clock : real_clock();
}

Clock* set_default_clock(Clock* clock) {
  return g_default_clock.exchange(clock, std::memory_order_acq_rel);
}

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

// ---- Interval

namespace {
constexpr Duration kOnTimeTolerance = std::chrono::milliseconds(5);
}

Interval::Interval(Duration period, MissedTicks missed, Clock& clock)
    : Interval(clock.now(), period, missed, clock) {}

Interval::Interval(TimePoint start, Duration period, MissedTicks missed, Clock& clock)
    : clock_(&clock), period_(period), missed_(missed), next_(start) {
  if (period <= Duration::zero()) throw std::invalid_argument("Interval: period must be positive");
}

asio::awaitable<TimePoint> Interval::tick() { co_return co_await detail::await_source(*this); }

void Interval::reset() {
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
        next_ = scheduled + period_ * ((now - scheduled) / period_ + 1);
        break;
    }
  }
  return scheduled;
}

void Interval::drop_select(const detail::WaiterPtr&) noexcept { timer_.reset(); }

}  // namespace talvenor::rt
