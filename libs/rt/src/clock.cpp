/*
 * Supplies time either from the system clocks or from a manual clock that is moved by hand. Both
 * turn a deadline into a wake() on a waiter: the real clock through an Asio timer or a timed
 * thread wait, the manual one through an ordered map that advance() drains. A caller keeps the
 * returned Timer for as long as it waits, since destroying it withdraws the wake-up.
 */
#include "talvenor/rt/clock.h"

#include "talvenor/rt/detail/waiter.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace talvenor::rt {

namespace asio = boost::asio;

// The thread blocks without a limit of its own, and the timer's wake() ends the wait. The timer is
// a local of the whole function so that it stays registered until then.
void Clock::block_until(const detail::WaiterPtr& waiter, std::optional<TimePoint> deadline) {
  Timer timer;
  if (deadline) timer = wake_at(*deadline, waiter);
  waiter->wait_blocking();
}

// ---- RealClock

TimePoint RealClock::now() const { return SteadyClock::now(); }

SystemTimePoint RealClock::system_now() const { return std::chrono::system_clock::now(); }

namespace {

// Destroying it cancels a pending Asio wait, whose handler then gets an error code and leaves the
// waiter alone. The handler owns a reference to the waiter because it can run after this object is
// gone.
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
    // Handlers may post more work, so passes repeat until one runs nothing: passes of 3, 1 and 0
    // handlers return 4.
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

// Timers sort by deadline, then by sequence number, so two for the same instant keep distinct keys
// and fire in the order they were registered.
struct ManualClock::State {
  using Key = std::pair<TimePoint, std::uint64_t>;

  mutable std::mutex mutex;
  TimePoint now{kManualSteadyStart};
  SystemTimePoint system_now{kManualWallStart};
  std::uint64_t next_sequence = 0;
  std::map<Key, detail::WaiterPtr> timers;
};

namespace {

// Refers to the state weakly, so it may outlive the clock. Its entry may also be gone already,
// because advance() erases a timer before waking it.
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
  // Already due: nothing is registered and the Timer is null. The lock is released first because
  // woken code may call back into this clock.
  if (deadline <= state_->now) {
    lock.unlock();
    waiter->wake();
    return nullptr;
  }
  const State::Key key{deadline, state_->next_sequence++};
  state_->timers.emplace(key, std::move(waiter));
  return std::make_unique<ManualTimer>(state_, key);
}

// Steps from deadline to deadline instead of jumping, so woken code sees the time it asked for.
// With timers at +3 s and +7 s, advance(10 s) stops at +3, +7 and then +10. A timer that a handler
// adds for +5 while the clock stands at +3 still fires in the same call, since the map is read
// afresh each round.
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
      // Taken out under the lock but woken after it, as now() and wake_at() lock the same
      // non-recursive mutex.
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

// Moves wall time alone: steady time stays put and no timer fires. Later advances add to the new
// value.
void ManualClock::set_system_time(SystemTimePoint time) {
  std::lock_guard lock(state_->mutex);
  state_->system_now = time;
}

void ManualClock::run_until_idle() {
  // With no driven context, advance() only wakes waiters; running their handlers is left to
  // whoever runs their executor.
  if (driven_) rt::run_until_idle(*driven_);
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

std::size_t ManualClock::pending_timers_at(TimePoint deadline) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [key, waiter] : state_->timers) n += key.first == deadline;
  return n;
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

// Returns the previous pointer, null if the real clock was in use, so passing it back restores the
// earlier choice. The clock is not owned and must outlive its use as the default.
Clock* set_default_clock(Clock* clock) {
  return g_default_clock.exchange(clock, std::memory_order_acq_rel);
}

// ---- parking a thread

void blocking_sleep_until(TimePoint deadline, Clock& clock) {
  auto waiter = std::make_shared<detail::Waiter>();
  // A wake-up alone does not prove the deadline was reached, so the clock is asked again; reset()
  // readies the waiter for another round.
  while (clock.now() < deadline) {
    clock.block_until(waiter, deadline);
    waiter->reset();
  }
}

void blocking_sleep_for(Duration duration, Clock& clock) {
  blocking_sleep_until(clock.now() + duration, clock);
}

}  // namespace talvenor::rt
