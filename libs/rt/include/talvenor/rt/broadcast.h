// Broadcast channel: every receiver gets every message sent after it subscribed, from a
// ring of `capacity` messages; a receiver that falls further behind learns how many it lost.
#pragma once

#include "talvenor/rt/channel.h"

#include <cstdint>
#include <vector>

namespace talvenor::rt {

// `lagged` carries how many messages were skipped; the next receive gets the oldest kept one.
struct BroadcastRecvError {
  RecvError error;
  std::uint64_t skipped = 0;
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

template <typename T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers yet to read it; freed at zero
  };

  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}
  Slot& slot(std::uint64_t sequence) { return ring[sequence % ring.size()]; }

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t head = 0;  // oldest kept
  std::uint64_t tail = 0;  // next to send
  std::size_t receivers = 0;
  std::size_t senders = 1;
  bool closed = false;
  std::vector<WaiterPtr> waiters;
};

template <typename T>
struct BroadcastFactory;

}  // namespace detail

// Sends to every receiver. Copyable; receivers see `closed` once the last copy is gone.
template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends to the receivers subscribed now and returns how many; with none, hands the value
  // back (nothing is kept for later subscribers). Never waits: the oldest message gives way.
  std::expected<std::size_t, T> send(T value) {
    std::optional<T> evicted;  // destroyed outside the lock
    std::vector<detail::WaiterPtr> wake;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      receivers = s.receivers;
      if (receivers == 0) return std::unexpected(std::move(value));
      if (s.tail - s.head == s.ring.size()) {
        evicted.swap(s.slot(s.head).value);
        ++s.head;
      }
      auto& slot = s.slot(s.tail);
      slot.value.emplace(std::move(value));
      slot.unread = receivers;
      ++s.tail;
      wake.swap(s.waiters);
    }
    detail::wake_all(wake);
    return receivers;
  }

  // A receiver for the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  friend struct detail::BroadcastFactory<T>;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    std::vector<detail::WaiterPtr> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        wake.swap(state_->waiters);
      }
    }
    detail::wake_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Receives copies of the broadcast messages (the last reader of a message gets it moved).
template <typename T>
class BroadcastReceiver {
 public:
  using select_type = std::expected<T, BroadcastRecvError>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next message, `lagged` (with the count lost) or `closed` once drained.
  boost::asio::awaitable<select_type> recv() { return detail::await_source(*this); }
  // As recv() without waiting: `empty` when nothing is there.
  select_type try_recv() {
    if (auto taken = take(nullptr)) return std::move(*taken);
    return std::unexpected(BroadcastRecvError{RecvError::empty});
  }
  // For plain threads: waits at most `timeout` on `clock` (`timed_out` then).
  select_type blocking_recv(std::optional<Duration> timeout = std::nullopt, Clock& clock = default_clock()) {
    if (auto taken = detail::block_on_source(*this, detail::deadline_after(timeout, clock), clock)) {
      return std::move(*taken);
    }
    return std::unexpected(BroadcastRecvError{RecvError::timed_out});
  }
  // A new receiver on the same channel starting with the next message sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

  std::optional<select_type> poll_select(const detail::WaiterPtr& waiter) { return take(&waiter); }
  void drop_select(const detail::WaiterPtr& waiter) noexcept {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, waiter);
  }

 private:
  friend class BroadcastSender<T>;
  friend struct detail::BroadcastFactory<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  std::optional<select_type> take(const detail::WaiterPtr* waiter) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (next_ < s.head) {
      const std::uint64_t skipped = s.head - next_;
      next_ = s.head;
      return select_type(std::unexpect, BroadcastRecvError{RecvError::lagged, skipped});
    }
    if (next_ < s.tail) {
      auto& slot = s.slot(next_++);
      if (--slot.unread == 0) {
        select_type out(std::move(*slot.value));
        slot.value.reset();
        return out;
      }
      return select_type(*slot.value);
    }
    if (s.closed) return select_type(std::unexpect, BroadcastRecvError{RecvError::closed});
    if (waiter && std::find(s.waiters.begin(), s.waiters.end(), *waiter) == s.waiters.end()) {
      s.waiters.push_back(*waiter);
    }
    return std::nullopt;
  }

  void release() noexcept {
    if (!state_) return;
    std::vector<T> freed;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      --s.receivers;
      for (std::uint64_t seq = std::max(next_, s.head); seq < s.tail; ++seq) {
        auto& slot = s.slot(seq);
        if (--slot.unread == 0 && slot.value) {
          freed.push_back(std::move(*slot.value));
          slot.value.reset();
        }
      }
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

namespace detail {

template <typename T>
struct BroadcastFactory {
  static std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<BroadcastState<T>>(capacity);
    BroadcastReceiver<T> receiver(state);
    return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
  }
};

}  // namespace detail

// A broadcast channel keeping the last `capacity` (> 0) messages for slow receivers.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel needs a capacity above zero");
  return detail::BroadcastFactory<T>::make(capacity);
}

}  // namespace talvenor::rt
