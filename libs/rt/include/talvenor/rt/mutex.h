// An async mutex: held across co_await without blocking a thread; waiters are served in order.
#pragma once

#include "talvenor/rt/clock.h"
#include "talvenor/rt/detail/source.h"

#include <list>
#include <memory>
#include <mutex>

namespace talvenor::rt {

namespace detail {

class MutexState {
 public:
  bool try_acquire();
  void release();
  // Acquired (true), or `waiter` queued to be handed the lock.
  bool poll(const WaiterPtr& waiter);
  // Leaves the queue; a hand-over that reached the waiter unused goes to the next one.
  void drop(const WaiterPtr& waiter) noexcept;

 private:
  struct Entry {
    WaiterPtr waiter;
    bool granted;
  };

  std::mutex mutex_;
  bool locked_ = false;
  std::list<Entry> waiters_;
};

}  // namespace detail

// Ownership of a Mutex; releases it when destroyed (or at unlock()).
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
  MutexGuard& operator=(MutexGuard other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MutexGuard() { unlock(); }

  // Releases early; later calls do nothing.
  void unlock() {
    if (state_) std::exchange(state_, nullptr)->release();
  }
  bool owns_lock() const { return state_ != nullptr; }

 private:
  friend class Mutex;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::MutexState> state_;
};

class Mutex {
 public:
  using select_type = MutexGuard;

  Mutex() : state_(std::make_shared<detail::MutexState>()) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock (first come, first served); cancelling the wait gives nothing up.
  boost::asio::awaitable<MutexGuard> lock();
  // The lock now if it is free and nobody queues for it.
  std::optional<MutexGuard> try_lock();

  std::optional<MutexGuard> poll_select(const detail::WaiterPtr& waiter);
  void drop_select(const detail::WaiterPtr& waiter) noexcept { state_->drop(waiter); }

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace talvenor::rt
