/*
 * Delivers notifications to queued waiters, either to the oldest one or to all present, and
 * remembers at most one when nobody is waiting. Notifying marks a waiter's entry under the lock
 * and wakes it afterwards; the waiter's next poll_select() consumes the mark.
 */
#include "talvenor/rt/notify.h"

#include <algorithm>
#include <vector>

namespace talvenor::rt {

namespace asio = boost::asio;
namespace detail {

WaiterPtr NotifyState::notify_one_locked() {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [](const Entry& e) { return e.state == State::waiting; });
  if (it == waiters_.end()) {
    // The permit is a flag, not a count: three calls with nobody waiting let just one later poll
    // through.
    permit_ = true;
    return nullptr;
  }
  it->state = State::by_one;
  return it->waiter;
}

void NotifyState::notify_one() {
  WaiterPtr wake;
  {
    std::lock_guard lock(mutex_);
    wake = notify_one_locked();
  }
  if (wake) wake->wake();
}

// Reaches only those queued now and leaves no permit behind. Entries already marked by_one keep
// that mark, so drop_select() can still forward them.
void NotifyState::notify_waiters() {
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : waiters_) {
      if (entry.state != State::waiting) continue;
      entry.state = State::by_all;
      wake.push_back(entry.waiter);
    }
  }
  wake_all(wake);
}


std::optional<std::monostate> NotifyState::poll_select(const WaiterPtr& waiter) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const Entry& e) { return e.waiter == waiter; });
  if (it != waiters_.end()) {
    if (it->state == State::waiting) return std::nullopt;
    waiters_.erase(it);
    return std::monostate{};
  }
  if (permit_) {
    permit_ = false;
    return std::monostate{};
  }
  waiters_.push_back(Entry{waiter, State::waiting});
  return std::nullopt;
}

// If notify_one() picked A and A leaves before polling, the notification goes to the next waiting
// entry, or becomes the permit if there is none. A by_all mark is simply discarded, as it was
// meant for that waiter alone.
void NotifyState::drop_select(const WaiterPtr& waiter) noexcept {
  WaiterPtr forward;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Entry& e) { return e.waiter == waiter; });
    if (it == waiters_.end()) return;
    const bool unused_permit = it->state == State::by_one;
    waiters_.erase(it);
    if (unused_permit) forward = notify_one_locked();
  }
  if (forward) forward->wake();
}

}  // namespace detail

asio::awaitable<void> Notify::notified() {
  auto state = state_;
  co_await detail::await_source(*state);
}

}  // namespace talvenor::rt
