// Spreads the packets of a large frame over time instead of handing the
// socket a burst of hundreds of datagrams at once: a keyframe sent in one go
// overflows the default socket buffers (and a relay's) and loses its tail.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "talvenor/rt/clock.h"
#include "talvenor/webrtc/types.h"

namespace talvenor::webrtc::detail {

// A token bucket whose rate rises with the backlog, so that what is queued
// has left by `deadline` (the newest packet's queue limit). Plain arithmetic
// on the given times.
class PacingBudget {
 public:
  explicit PacingBudget(PacingOptions options) : options_(options) {}

  // Bytes per second to send `queued` bytes within `left`.
  double rate(std::size_t queued, rt::Duration left) const;
  // Refills for the time since the last call.
  void advance(rt::TimePoint now, std::size_t queued, rt::TimePoint deadline);
  bool can_send() const { return tokens_ > 0; }
  void spend(std::size_t bytes) { tokens_ -= static_cast<double>(bytes); }
  // How long until can_send() turns true.
  rt::Duration wait(rt::TimePoint now, std::size_t queued, rt::TimePoint deadline) const;

 private:
  PacingOptions options_;
  double tokens_ = 0;
  bool started_ = false;
  rt::TimePoint last_{};
};

class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  using Send = std::function<void(std::span<const std::uint8_t>)>;

  Pacer(PacingOptions options, rt::Clock& clock, boost::asio::any_io_executor executor, Send send);

  // Sends what the budget allows now and queues the rest, behind anything
  // queued before: packets leave in the order they were given.
  void enqueue(std::vector<std::vector<std::uint8_t>> packets);
  // Drops the backlog; later packets are refused.
  void stop();
  std::size_t queued_bytes() const;
  // Times the pacer held packets back to wait for its budget.
  std::uint64_t waits() const;

 private:
  // Sends while the budget allows; mu_ held. True when packets are left.
  bool drain_locked();
  void schedule_locked();
  // Sends the backlog as the budget refills, until it is gone or stopped.
  static boost::asio::awaitable<void> drain(std::weak_ptr<Pacer> weak);

  PacingOptions options_;
  rt::Clock& clock_;
  boost::asio::any_io_executor executor_;
  Send send_;
  mutable std::mutex mu_;
  PacingBudget budget_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  rt::TimePoint deadline_{};  // when the newest queued packet reaches its limit
  std::uint64_t waits_ = 0;
  bool draining_ = false;
  bool stopped_ = false;
};

}  // namespace talvenor::webrtc::detail
