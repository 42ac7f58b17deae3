#include "pacer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "talvenor/rt/timer.h"

namespace talvenor::webrtc::detail {

double PacingBudget::rate(std::size_t queued, rt::Duration left) const {
  const double floor = static_cast<double>(options_.min_rate_bps) / 8.0;
  // Past the limit: as fast as a millisecond's timer allows.
  const double seconds = std::max(std::chrono::duration<double>(left).count(), 0.001);
  return std::max(floor, static_cast<double>(queued) / seconds);
}

void PacingBudget::advance(rt::TimePoint now, std::size_t queued, rt::TimePoint deadline) {
  const double burst = static_cast<double>(options_.burst_bytes);
  if (!started_) {
    started_ = true;
    last_ = now;
    tokens_ = burst;
    return;
  }
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(burst, tokens_ + elapsed * rate(queued, deadline - now));
}

rt::Duration PacingBudget::wait(rt::TimePoint now, std::size_t queued, rt::TimePoint deadline) const {
  if (tokens_ > 0) return rt::Duration::zero();
  const double seconds = (1.0 - tokens_) / rate(queued, deadline - now);
  const auto d = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds));
  // Timers finer than a millisecond cost more than the smoothness they buy.
  return std::max<rt::Duration>(d, std::chrono::milliseconds(1));
}

Pacer::Pacer(PacingOptions options, rt::Clock& clock, boost::asio::any_io_executor executor, Send send)
    : options_(options), clock_(clock), executor_(std::move(executor)), send_(std::move(send)), budget_(options) {}

void Pacer::enqueue(std::vector<std::vector<std::uint8_t>> packets) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  deadline_ = clock_.now() + options_.max_queue_delay;
  for (auto& p : packets) {
    queued_bytes_ += p.size();
    queue_.push_back(std::move(p));
  }
  // A drain already scheduled keeps the order; otherwise send what the
  // budget allows at once.
  if (draining_) return;
  if (drain_locked()) schedule_locked();
}

bool Pacer::drain_locked() {
  budget_.advance(clock_.now(), queued_bytes_, deadline_);
  while (!queue_.empty() && budget_.can_send()) {
    auto packet = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= packet.size();
    budget_.spend(packet.size());
    // Sends are non-blocking datagram writes; holding the lock keeps a
    // concurrent enqueue from overtaking them.
    send_(packet);
  }
  return !queue_.empty();
}

void Pacer::schedule_locked() {
  draining_ = true;
  // Posted, never entered in place: the caller holds mu_, and called on the
  // pacer's own executor co_spawn would run the drain's first lock of mu_
  // right here, on the same thread.
  boost::asio::post(executor_, [weak = weak_from_this(), executor = executor_] {
    boost::asio::co_spawn(executor, drain(weak), boost::asio::detached);
  });
}

boost::asio::awaitable<void> Pacer::drain(std::weak_ptr<Pacer> weak) {
  for (;;) {
    rt::Duration wait;
    rt::Clock* clock = nullptr;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mu_);
      if (self->stopped_) co_return;
      if (!self->drain_locked()) {
        self->draining_ = false;
        co_return;
      }
      ++self->waits_;
      wait = self->budget_.wait(self->clock_.now(), self->queued_bytes_, self->deadline_);
      clock = &self->clock_;
    }
    co_await rt::sleep_for(wait, *clock);
  }
}

void Pacer::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  queue_.clear();
  queued_bytes_ = 0;
}

std::size_t Pacer::queued_bytes() const {
  std::lock_guard lock(mu_);
  return queued_bytes_;
}

std::uint64_t Pacer::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace talvenor::webrtc::detail
