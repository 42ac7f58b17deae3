// Notify: wakes waiting tasks without carrying data.
#pragma once

#include "talvenor/rt/clock.h"
#include "talvenor/rt/detail/source.h"

#include <list>
#include <memory>
#include <mutex>

namespace talvenor::rt {

// notify_one() wakes the oldest waiter or, if none waits, stores one permit for the next
// notified(); notify_waiters() wakes everyone waiting now and stores nothing.
namespace detail {

class NotifyState {
 public:
  using select_type = std::monostate;

  void notify_one();
  void notify_waiters();
  std::optional<std::monostate> poll_select(const WaiterPtr& waiter);
  void drop_select(const WaiterPtr& waiter) noexcept;

 private:
  enum class State { waiting, by_one, by_all };
  struct Entry {
    WaiterPtr waiter;
    State state;
  };

  WaiterPtr notify_one_locked();

  std::mutex mutex_;
  bool permit_ = false;
  std::list<Entry> waiters_;
};

}  // namespace detail

class Notify {
 public:
  using select_type = std::monostate;

  Notify() : state_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter (first come, first served) or stores a single permit.
  void notify_one() { state_->notify_one(); }
  // Wakes every current waiter; later waiters are not affected.
  void notify_waiters() { state_->notify_waiters(); }
  // Waits for a notification. A notify_one() that reached a cancelled wait is passed on.
  boost::asio::awaitable<void> notified();

  std::optional<std::monostate> poll_select(const detail::WaiterPtr& waiter) { return state_->poll_select(waiter); }
  void drop_select(const detail::WaiterPtr& waiter) noexcept { state_->drop_select(waiter); }

 private:
  // Shared with pending waits, so a wait torn down late never reaches a destroyed Notify.
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace talvenor::rt
