// Watch channel: one sender publishes the latest value; receivers read it and wait for
// changes, several quick changes folding into one wake-up.
#pragma once

#include "talvenor/rt/channel.h"

#include <cstdint>
#include <shared_mutex>
#include <vector>

namespace talvenor::rt {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  // Call with the lock held; the caller wakes the returned waiters after unlocking.
  std::vector<WaiterPtr> bump_locked() {
    ++version;
    return std::exchange(waiters, {});
  }

  mutable std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  std::vector<WaiterPtr> waiters;
};

}  // namespace detail

// A read lock on the current value. Keep it short: never across a co_await or a send.
template <typename T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T& get() const { return *value_; }

 private:
  friend class WatchSender<T>;
  friend class WatchReceiver<T>;
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T& value)
      : lock_(std::move(lock)), value_(&value) {}

  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

// Publishes values. Move-only; dropping it ends receivers' changed() with `closed`.
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every receiver (kept even when none exists).
  void send(T value) {
    send_modify([&](T& current) { current = std::move(value); });
  }
  // Changes the value in place under the write lock, then wakes every receiver.
  template <typename F>
  void send_modify(F&& modify) {
    send_if_modified([&](T& current) {
      std::forward<F>(modify)(current);
      return true;
    });
  }
  // As send_modify, but receivers hear of it only if `modify` returns true.
  template <typename F>
  bool send_if_modified(F&& modify) {
    std::vector<detail::WaiterPtr> wake;
    bool modified;
    {
      std::unique_lock lock(state_->mutex);
      modified = std::forward<F>(modify)(state_->value);
      if (modified) wake = state_->bump_locked();
    }
    detail::wake_all(wake);
    return modified;
  }

  // The current value.
  WatchRef<T> borrow() const { return WatchRef<T>(std::shared_lock(state_->mutex), state_->value); }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::shared_lock lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    std::vector<detail::WaiterPtr> wake;
    {
      std::unique_lock lock(state_->mutex);
      state_->sender_alive = false;
      wake.swap(state_->waiters);
    }
    detail::wake_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Reads the value and waits for changes. Copying it clones the receiver, which then keeps
// its own record of what it has seen.
template <typename T>
class WatchReceiver {
 public:
  using select_type = std::expected<void, RecvError>;

  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::unique_lock lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    --state_->receivers;
  }

  // The current value, without marking it seen.
  WatchRef<T> borrow() const { return WatchRef<T>(std::shared_lock(state_->mutex), state_->value); }
  // The current value, marking it seen.
  WatchRef<T> borrow_and_update() {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
    return WatchRef<T>(std::move(lock), state_->value);
  }
  // Whether a value this receiver has not seen was sent.
  bool has_changed() const {
    std::shared_lock lock(state_->mutex);
    return state_->version != seen_;
  }
  // Waits for a value not yet seen and marks it seen; `closed` once the sender is gone and
  // every value was seen.
  boost::asio::awaitable<select_type> changed() { return detail::await_source(*this); }

  std::optional<select_type> poll_select(const detail::WaiterPtr& waiter) {
    std::unique_lock lock(state_->mutex);
    auto& s = *state_;
    if (s.version != seen_) {
      seen_ = s.version;
      return std::optional<select_type>(std::in_place);
    }
    if (!s.sender_alive) return select_type(std::unexpect, RecvError::closed);
    if (std::find(s.waiters.begin(), s.waiters.end(), waiter) == s.waiters.end()) s.waiters.push_back(waiter);
    return std::nullopt;
  }
  void drop_select(const detail::WaiterPtr& waiter) noexcept {
    std::unique_lock lock(state_->mutex);
    std::erase(state_->waiters, waiter);
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::unique_lock lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// A watch channel holding `initial`, which the first receiver counts as seen.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace talvenor::rt
