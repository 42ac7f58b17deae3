#include "segment.h"

#include <algorithm>
#include <cstring>

namespace talvenor::usertcp {

using namespace detail;

const char* to_string(State s) {
  switch (s) {
    case State::Closed: return "closed";
    case State::Listen: return "listen";
    case State::SynReceived: return "syn-received";
    case State::Established: return "established";
    case State::FinWait1: return "fin-wait-1";
    case State::FinWait2: return "fin-wait-2";
    case State::CloseWait: return "close-wait";
    case State::Closing: return "closing";
    case State::LastAck: return "last-ack";
    case State::TimeWait: return "time-wait";
  }
  return "?";
}

// ---- Ring ----

std::size_t Ring::push(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), free());
  if (n == 0) return 0;
  if (!buf_) buf_.reset(new std::uint8_t[cap_]);
  const std::size_t cap = cap_;
  std::size_t tail = (head_ + len_) % cap;
  const std::size_t first = std::min(n, cap - tail);
  std::memcpy(buf_.get() + tail, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, n - first);
  len_ += n;
  return n;
}

std::size_t Ring::peek(std::size_t offset, std::span<std::uint8_t> out) const {
  if (offset >= len_) return 0;
  const std::size_t n = std::min(out.size(), len_ - offset);
  const std::size_t cap = cap_;
  const std::size_t start = (head_ + offset) % cap;
  const std::size_t first = std::min(n, cap - start);
  std::memcpy(out.data(), buf_.get() + start, first);
  std::memcpy(out.data() + first, buf_.get(), n - first);
  return n;
}

void Ring::pop(std::size_t n) {
  n = std::min(n, len_);
  if (n == 0) return;
  head_ = (head_ + n) % cap_;
  len_ -= n;
}

// ---- Socket: the user's side ----

Socket::Socket(std::size_t rx_capacity, std::size_t tx_capacity) : rx_(rx_capacity), tx_(tx_capacity) {
  while (rcv_shift_ < 14 && (rx_capacity >> rcv_shift_) > 0xFFFF) ++rcv_shift_;
}

bool Socket::listen(Endpoint local, std::optional<Endpoint> remote) {
  if (state_ != State::Closed || local.port == 0) return false;
  local_ = local;
  want_remote_ = remote;
  state_ = State::Listen;
  return true;
}

std::size_t Socket::recv(std::span<std::uint8_t> out) {
  const std::size_t n = rx_.peek(0, out);
  rx_.pop(n);
  if (n > 0) {
    // Tell the peer once the window has opened by a useful amount.
    const std::uint32_t edge = rcv_nxt_ + static_cast<std::uint32_t>(rx_.free());
    const std::uint32_t opened = gt(edge, rcv_adv_) ? edge - rcv_adv_ : 0;
    const std::uint32_t advertised = gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
    if (opened >= std::max<std::uint32_t>(2u * mss_, static_cast<std::uint32_t>(rx_.capacity() / 4)) ||
        (advertised < mss_ && opened >= mss_)) {
      ack_now_ = true;
    }
  }
  return n;
}

std::size_t Socket::send(std::span<const std::uint8_t> data) {
  if (!may_send() || fin_queued_) return 0;
  return tx_.push(data);
}

void Socket::close() {
  switch (state_) {
    case State::Listen: state_ = State::Closed; break;
    case State::SynReceived:
      // The FIN follows once the handshake is done; until then the SYN-ACK is what gets resent.
      fin_queued_ = true;
      break;
    case State::Established:
      fin_queued_ = true;
      state_ = State::FinWait1;
      break;
    case State::CloseWait:
      fin_queued_ = true;
      state_ = State::LastAck;
      break;
    default: break;
  }
}

void Socket::abort() {
  if (state_ != State::Closed && state_ != State::Listen && state_ != State::TimeWait) rst_pending_ = true;
  enter_closed();
}

void Socket::enter_closed() {
  state_ = State::Closed;
  rto_at_.reset();
  persist_at_.reset();
  delack_at_.reset();
  timewait_at_.reset();
  ack_now_ = false;
  syn_ack_due_ = false;
}

}  // namespace talvenor::usertcp
