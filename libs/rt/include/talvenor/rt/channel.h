// Message channels: multi-producer single-consumer queues (bounded and unbounded) and the
// one-shot channel. Async operations are for coroutines; blocking_* for plain threads.
#pragma once

#include "talvenor/rt/clock.h"
#include "talvenor/rt/detail/source.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace talvenor::rt {

enum class SendError {
  full,       // a bounded channel has no room (try_send)
  closed,     // the receiver is gone or the channel was closed
  timed_out,  // no room came before the deadline
};

enum class RecvError {
  empty,      // nothing to take now (try_recv)
  closed,     // every sender is gone (or the channel was closed) and nothing is left
  timed_out,  // nothing came before the deadline
  lagged,     // a broadcast receiver fell behind and lost messages
};

// A failed send hands the value back.
template <typename T>
struct SendFailure {
  SendError error;
  T value;
};

namespace detail {

struct ChannelFactory;

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  enum class Push { pushed, closed, full };

  // Pushes `value`, or when full registers `waiter` (if any) to learn about room.
  Push push(T& value, const WaiterPtr* waiter) {
    WaiterPtr wake;
    {
      std::lock_guard lock(mutex);
      if (closed) return Push::closed;
      if (queue.size() >= capacity) {
        if (waiter && std::find(blocked.begin(), blocked.end(), *waiter) == blocked.end()) {
          blocked.push_back(*waiter);
        }
        return Push::full;
      }
      queue.push_back(std::move(value));
      wake = std::move(receiver);
    }
    if (wake) wake->wake();
    return Push::pushed;
  }

  // A sender stops waiting; if a wake-up for room reached it unused, pass it on.
  void leave(const WaiterPtr& waiter) noexcept {
    WaiterPtr next;
    {
      std::lock_guard lock(mutex);
      std::erase(blocked, waiter);
      if (!blocked.empty() && (closed || queue.size() < capacity)) {
        next = std::move(blocked.front());
        blocked.pop_front();
      }
    }
    if (next) next->wake();
  }

  void close() {
    WaiterPtr wake_receiver;
    std::deque<WaiterPtr> wake_senders;
    {
      std::lock_guard lock(mutex);
      closed = true;
      wake_receiver = std::move(receiver);
      wake_senders.swap(blocked);
    }
    if (wake_receiver) wake_receiver->wake();
    wake_all(wake_senders);
  }

  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  WaiterPtr receiver;
  std::deque<WaiterPtr> blocked;
};

template <typename T>
struct LeaveGuard {
  ChannelState<T>& state;
  const WaiterPtr& waiter;
  ~LeaveGuard() { state.leave(waiter); }
};

}  // namespace detail

// Sending side of an mpsc channel. Copyable; the channel closes when the last copy is gone.
template <typename T>
class Sender {
 public:
  using Result = std::expected<void, SendFailure<T>>;

  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Sends, waiting for room on a bounded channel. Fails with `closed` (value handed back)
  // once the receiver is gone or the channel is closed. A cancelled send drops the value.
  boost::asio::awaitable<Result> send(T value) {
    auto state = state_;
    if (!state) co_return failure(SendError::closed, std::move(value));
    using Push = typename detail::ChannelState<T>::Push;
    Push push = state->push(value, nullptr);
    if (push == Push::full) {
      auto waiter = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
      detail::LeaveGuard<T> guard{*state, waiter};
      while ((push = state->push(value, &waiter)) == Push::full) {
        if (!waiter->woken()) co_await waiter->async_wait(boost::asio::use_awaitable);
        waiter->reset();
        detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
      }
    }
    if (push == Push::closed) co_return failure(SendError::closed, std::move(value));
    co_return Result{};
  }

  // As send(), but gives up with `timed_out` (value handed back) after `limit` on `clock`.
  boost::asio::awaitable<Result> send_timeout(T value, Duration limit,
                                              Clock& clock = default_clock()) {
    auto state = state_;
    if (!state) co_return failure(SendError::closed, std::move(value));
    using Push = typename detail::ChannelState<T>::Push;
    const TimePoint deadline = clock.now() + limit;
    auto waiter = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
    detail::LeaveGuard<T> guard{*state, waiter};
    Timer timer;
    Push push;
    while ((push = state->push(value, &waiter)) == Push::full) {
      if (clock.now() >= deadline) co_return failure(SendError::timed_out, std::move(value));
      if (!timer) timer = clock.wake_at(deadline, waiter);
      if (!waiter->woken()) co_await waiter->async_wait(boost::asio::use_awaitable);
      waiter->reset();
      detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    }
    if (push == Push::closed) co_return failure(SendError::closed, std::move(value));
    co_return Result{};
  }

  // Sends without waiting: `full` or `closed` hand the value back.
  Result try_send(T value) {
    if (!state_) return failure(SendError::closed, std::move(value));
    switch (state_->push(value, nullptr)) {
      case detail::ChannelState<T>::Push::pushed:
        return {};
      case detail::ChannelState<T>::Push::closed:
        return failure(SendError::closed, std::move(value));
      case detail::ChannelState<T>::Push::full:
        break;
    }
    return failure(SendError::full, std::move(value));
  }

  // For plain threads (never in a coroutine): waits for room, at most `timeout` on `clock`.
  Result blocking_send(T value, std::optional<Duration> timeout = std::nullopt,
                       Clock& clock = default_clock()) {
    if (!state_) return failure(SendError::closed, std::move(value));
    using Push = typename detail::ChannelState<T>::Push;
    const auto deadline = detail::deadline_after(timeout, clock);
    auto waiter = std::make_shared<detail::Waiter>();
    detail::LeaveGuard<T> guard{*state_, waiter};
    Push push;
    while ((push = state_->push(value, &waiter)) == Push::full) {
      if (deadline && clock.now() >= *deadline) return failure(SendError::timed_out, std::move(value));
      clock.block_until(waiter, deadline);
      waiter->reset();
    }
    if (push == Push::closed) return failure(SendError::closed, std::move(value));
    return {};
  }

  // Closes the channel for every sender; the receiver still drains what was sent.
  void close() {
    if (state_) state_->close();
  }
  // Whether sends now fail (receiver gone or channel closed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend struct detail::ChannelFactory;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static Result failure(SendError error, T value) {
    return std::unexpected(SendFailure<T>{error, std::move(value)});
  }
  void release() noexcept {
    if (!state_) return;
    detail::WaiterPtr wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed = true;
        wake = std::move(state_->receiver);
      }
    }
    if (wake) wake->wake();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving side of an mpsc channel. Move-only; dropping it fails later sends and drops
// the messages still queued.
template <typename T>
class Receiver {
 public:
  using select_type = std::optional<T>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next message, or nullopt once the channel is closed and drained. Cancelling it
  // (timeout, select, abort) never consumes a message.
  boost::asio::awaitable<std::optional<T>> recv() { return detail::await_source(*this); }

  // A message now: `empty` or `closed` otherwise.
  std::expected<T, RecvError> try_recv() { return from_select(take(nullptr), RecvError::empty); }

  // For plain threads (never in a coroutine): waits at most `timeout` on `clock`.
  std::expected<T, RecvError> blocking_recv(std::optional<Duration> timeout = std::nullopt,
                                            Clock& clock = default_clock()) {
    return from_select(detail::block_on_source(*this, detail::deadline_after(timeout, clock), clock),
                       RecvError::timed_out);
  }

  // Stops further sends; what was already sent can still be received.
  void close() {
    if (!state_) return;
    std::deque<detail::WaiterPtr> senders;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      senders.swap(state_->blocked);
    }
    detail::wake_all(senders);
  }

  // Messages waiting now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  std::optional<select_type> poll_select(const detail::WaiterPtr& waiter) { return take(&waiter); }
  void drop_select(const detail::WaiterPtr& waiter) noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver == waiter) state_->receiver.reset();
  }

 private:
  friend struct detail::ChannelFactory;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::optional<select_type> take(const detail::WaiterPtr* waiter) {
    if (!state_) return select_type{};
    std::optional<select_type> out;
    detail::WaiterPtr room;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (!s.queue.empty()) {
        out.emplace(std::move(s.queue.front()));
        s.queue.pop_front();
        if (!s.blocked.empty()) {
          room = std::move(s.blocked.front());
          s.blocked.pop_front();
        }
      } else if (s.closed) {
        out.emplace(std::nullopt);
      } else if (waiter) {
        s.receiver = *waiter;
      }
    }
    if (room) room->wake();
    return out;
  }

  static std::expected<T, RecvError> from_select(std::optional<select_type> taken, RecvError none) {
    if (!taken) return std::unexpected(none);
    if (!*taken) return std::unexpected(RecvError::closed);
    return std::move(**taken);
  }

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    std::deque<detail::WaiterPtr> senders;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->receiver.reset();
      dropped.swap(state_->queue);
      senders.swap(state_->blocked);
    }
    detail::wake_all(senders);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

namespace detail {

struct ChannelFactory {
  template <typename T>
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
  }
};

}  // namespace detail

// A channel holding at most `capacity` (> 0) messages; send() waits for room.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded channel needs a capacity above zero");
  return detail::ChannelFactory::make<T>(capacity);
}

// A channel without a limit; send() never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return detail::ChannelFactory::make<T>(std::numeric_limits<std::size_t>::max());
}

// ---- one-shot

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaiterPtr receiver;
};

}  // namespace detail

// Sends one value. Move-only; dropping it unsent tells the receiver.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; hands it back if the receiver is gone or a value was already sent.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    detail::WaiterPtr wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->value.emplace(std::move(value));
      wake = std::move(state_->receiver);
    }
    if (wake) wake->wake();
    state_.reset();
    return {};
  }

  // Whether the receiver is gone (a send would fail).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    detail::WaiterPtr wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      wake = std::move(state_->receiver);
    }
    if (wake) wake->wake();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receives the one value, or learns (RecvError::closed) that the sender went without sending.
template <typename T>
class OneshotReceiver {
 public:
  using select_type = std::expected<T, RecvError>;

  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or `closed`; cancelling it leaves the value in place.
  boost::asio::awaitable<select_type> recv() { return detail::await_source(*this); }
  // The value now: `empty` or `closed` otherwise.
  select_type try_recv() {
    if (auto taken = take(nullptr)) return std::move(*taken);
    return std::unexpected(RecvError::empty);
  }
  // For plain threads: waits at most `timeout` on `clock` (`timed_out` then).
  select_type blocking_recv(std::optional<Duration> timeout = std::nullopt, Clock& clock = default_clock()) {
    if (auto taken = detail::block_on_source(*this, detail::deadline_after(timeout, clock), clock)) {
      return std::move(*taken);
    }
    return std::unexpected(RecvError::timed_out);
  }
  // Refuses the value: a later send fails and hands it back.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  std::optional<select_type> poll_select(const detail::WaiterPtr& waiter) { return take(&waiter); }
  void drop_select(const detail::WaiterPtr& waiter) noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver == waiter) state_->receiver.reset();
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  std::optional<select_type> take(const detail::WaiterPtr* waiter) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.value) {
      select_type out(std::move(*s.value));
      s.value.reset();
      s.taken = true;
      return out;
    }
    if (s.taken || !s.sender_alive || !s.receiver_alive) return select_type(std::unexpect, RecvError::closed);
    if (waiter) s.receiver = *waiter;
    return std::nullopt;
  }

  void release() noexcept {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->receiver.reset();
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A one-shot channel.
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace talvenor::rt
