/*
 * Implements a first-come, first-served lock for coroutines, in which release() hands ownership
 * straight to the oldest waiter not yet granted it. The short internal std::mutex guards only the
 * flag and the queue, and wake-ups happen outside it. A waiter polls, sleeps, and polls again to
 * collect its grant.
 */
#include "talvenor/rt/mutex.h"

#include <algorithm>

namespace talvenor::rt {

namespace asio = boost::asio;
namespace detail {

bool MutexState::try_acquire() {
  std::lock_guard lock(mutex_);
  // A free lock with a queue is refused too, so newcomers cannot overtake.
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

void MutexState::release() {
  WaiterPtr next;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [](const Entry& e) { return !e.granted; });
    if (it == waiters_.end()) {
      locked_ = false;
      return;
    }
    // Handed over directly: the lock stays taken, so nobody can cut in.
    it->granted = true;
    next = it->waiter;
  }
  next->wake();
}

bool MutexState::poll(const WaiterPtr& waiter) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Entry& e) { return e.waiter == waiter; });
  // A waiter keeps one entry however often it polls. Collecting a grant leaves locked_ alone,
  // since release() never cleared it.
  if (it != waiters_.end()) {
    if (!it->granted) return false;
    waiters_.erase(it);
    return true;
  }
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    return true;
  }
  waiters_.push_back(Entry{waiter, false});
  return false;
}

void MutexState::drop(const WaiterPtr& waiter) noexcept {
  bool pass_on = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Entry& e) { return e.waiter == waiter; });
    if (it == waiters_.end()) return;
    pass_on = it->granted;
    waiters_.erase(it);
  }
  // A grant nobody collected must move on, or the lock would stay taken for good. This waits until
  // the block ends because release() takes the same mutex.
  if (pass_on) release();
}

}  // namespace detail

asio::awaitable<MutexGuard> Mutex::lock() {
  auto state = state_;
  if (state->try_acquire()) co_return MutexGuard(state);
  auto waiter = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
  struct Leave {
    detail::MutexState& state;
    const detail::WaiterPtr& waiter;
    // After a successful poll the entry is gone and this does nothing; on cancellation it leaves
    // the queue or passes on a grant that came too late.
    ~Leave() { state.drop(waiter); }
  } leave{*state, waiter};
  while (!state->poll(waiter)) {
    // A wake-up may arrive between the poll and this line, in which case suspending is skipped.
    if (!waiter->woken()) co_await waiter->async_wait(asio::use_awaitable);
    waiter->reset();
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  }
  co_return MutexGuard(state);
}

std::optional<MutexGuard> Mutex::try_lock() {
  if (!state_->try_acquire()) return std::nullopt;
  return MutexGuard(state_);
}

std::optional<MutexGuard> Mutex::poll_select(const detail::WaiterPtr& waiter) {
  if (!state_->poll(waiter)) return std::nullopt;
  return MutexGuard(state_);
}

}  // namespace talvenor::rt
