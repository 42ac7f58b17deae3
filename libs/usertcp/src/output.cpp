#include "segment.h"

#include <algorithm>

namespace talvenor::usertcp {

using namespace detail;

// ---- Socket: timers ----

void Socket::rtt_sample(Millis r) {
  r = std::max<Millis>(r, 1);
  if (!have_rtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
    have_rtt_ = true;
  } else {
    const Millis diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  rto_ = srtt_ + std::max<Millis>(1, 4 * rttvar_);
  rto_ = std::clamp(rto_, min_rto_, max_rto_);
}

Millis Socket::backed_off() const { return std::min<Millis>(rto_ << std::min(backoff_, 16u), max_rto_); }

void Socket::on_rto(Millis now) {
  rto_at_.reset();
  ++retries_;
  ++backoff_;
  if (state_ == State::SynReceived) {
    if (retries_ > 5) {
      enter_closed();
      return;
    }
    syn_ack_due_ = true;
    return;
  }
  if (retries_ > max_retries_) {
    rst_pending_ = true;
    enter_closed();
    return;
  }
  // Everything outstanding counts as lost: go back to the first unacknowledged byte.
  ssthresh_ = std::max<std::uint32_t>(flight() / 2, 2u * mss_);
  cwnd_ = mss_;
  ca_acc_ = 0;
  snd_nxt_ = snd_una_;
  in_recovery_ = false;
  dupacks_ = 0;
  sacked_.clear();
  high_sack_ = snd_una_;
  high_rxt_ = snd_una_;
  timing_ = false;
  (void)now;
}

std::optional<Millis> Socket::next_timer() const {
  if (rst_pending_ || rst_reply_) return Millis{0};
  if (state_ == State::Closed || state_ == State::Listen) return std::nullopt;
  if (ack_now_ || syn_ack_due_) return Millis{0};
  if (state_ != State::SynReceived && can_send_data()) return Millis{0};
  std::optional<Millis> t;
  for (const auto& x : {rto_at_, persist_at_, delack_at_, timewait_at_}) {
    if (x && (!t || *x < *t)) t = x;
  }
  return t;
}

bool Socket::has_hole() const {
  return sack_ok_ && lt(next_unsacked(smax(high_rxt_, snd_una_), high_sack_), high_sack_);
}

bool Socket::can_send_data() const {
  const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(tx_.size());
  if (fin_queued_ && !fin_acked_ && snd_nxt_ == data_end) return true;
  if (in_recovery_) {
    return rtx_una_ ||
           (pipe() < cwnd_ && (has_hole() || (lt(snd_max_, data_end) && lt(snd_max_, snd_una_ + snd_wnd_))));
  }
  if (!lt(snd_nxt_, data_end)) return false;
  if (snd_nxt_ - snd_una_ >= cwnd_) return false;
  return lt(snd_nxt_, snd_una_ + snd_wnd_);
}

std::uint32_t Socket::pipe() const {
  if (!sack_ok_) return snd_nxt_ - snd_una_;  // cwnd carries the inflation
  // Unsacked bytes below the highest sacked one and not resent yet are taken as lost.
  std::uint32_t lost = 0;
  std::uint32_t s = smax(high_rxt_, snd_una_);
  while (lt(s, high_sack_)) {
    const std::uint32_t h = next_unsacked(s, high_sack_);
    if (!lt(h, high_sack_)) break;
    const std::uint32_t e = std::min(sacked_end(h) - snd_una_, high_sack_ - snd_una_) + snd_una_;
    lost += e - h;
    s = e;
  }
  const std::uint32_t out = snd_max_ - snd_una_;
  const std::uint32_t gone = sacked_bytes() + lost;
  return out > gone ? out - gone : 0;
}

// ---- Socket: output ----

void Socket::send_ack(Stack& stack, Device& dev, std::uint32_t seq) {
  const std::uint32_t wnd = rcv_window();
  std::vector<std::uint8_t> opts = sack_options();
  rcv_adv_ = rcv_nxt_ + ((wnd >> rcv_shift_) << rcv_shift_);
  dev.emit(stack.build(local_, remote_, seq, rcv_nxt_, kAck, static_cast<std::uint16_t>(std::min<std::uint32_t>(wnd >> rcv_shift_, 0xFFFF)),
                       opts, {}, ++ip_id_),
           false);
  ack_now_ = false;
  delack_at_.reset();
  unacked_segs_ = 0;
}

std::vector<std::uint8_t> Socket::sack_options() const {
  std::vector<std::uint8_t> opts;
  if (!sack_ok_ || ooo_.empty()) return opts;
  std::vector<Range> blocks;
  for (const auto& p : ooo_) {
    const std::uint32_t e = p.seq + static_cast<std::uint32_t>(p.data.size());
    if (!blocks.empty() && blocks.back().end == p.seq) {
      blocks.back().end = e;
    } else {
      blocks.push_back({p.seq, e});
    }
  }
  // The block holding the latest arrival goes first.
  if (last_ooo_) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (le(blocks[i].start, *last_ooo_) && lt(*last_ooo_, blocks[i].end)) {
        std::rotate(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(i),
                    blocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
  }
  const std::size_t n = std::min<std::size_t>(blocks.size(), 3);
  opts = {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * n)};
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b[8];
    put32(b, blocks[i].start);
    put32(b + 4, blocks[i].end);
    opts.insert(opts.end(), b, b + 8);
  }
  return opts;
}

bool Socket::send_segment(Stack& stack, Device& dev, std::uint32_t seq, std::size_t len, bool syn, bool fin,
                          Millis now) {
  std::vector<std::uint8_t> opts;
  std::uint16_t window;
  const std::uint32_t wnd = rcv_window();
  if (syn) {
    const auto our_mss = static_cast<std::uint16_t>(stack.config_.mtu - 40);
    opts = {2, 4, static_cast<std::uint8_t>(our_mss >> 8), static_cast<std::uint8_t>(our_mss)};
    if (sack_ok_) opts.insert(opts.end(), {1, 1, 4, 2});
    if (wscale_) opts.insert(opts.end(), {1, 3, 3, rcv_shift_});
    window = static_cast<std::uint16_t>(std::min<std::uint32_t>(wnd, 0xFFFF));
    rcv_adv_ = rcv_nxt_ + window;
  } else {
    opts = sack_options();
    window = static_cast<std::uint16_t>(std::min<std::uint32_t>(wnd >> rcv_shift_, 0xFFFF));
    rcv_adv_ = rcv_nxt_ + (static_cast<std::uint32_t>(window) << rcv_shift_);
  }
  // Asked before the packet is made: a refused segment costs nothing.
  if (!dev.may_send(40 + opts.size() + len)) return false;
  const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(tx_.size());
  std::uint8_t flags = kAck;
  if (syn) flags |= kSyn;
  if (fin) flags |= kFin;
  if (len > 0 && seq + len == data_end) flags |= kPsh;
  // The payload goes from the send buffer straight into the packet.
  auto packet = stack.frame(local_, remote_, seq, rcv_nxt_, flags, window, opts, len, static_cast<std::uint16_t>(ip_id_ + 1));
  const std::size_t head = packet.size();
  packet.resize(head + len);
  if (len > 0) tx_.peek(seq - snd_una_, std::span(packet).subspan(head));
  Stack::seal(packet);
  ++ip_id_;
  dev.emit(std::move(packet), true);
  ack_now_ = false;
  delack_at_.reset();
  unacked_segs_ = 0;
  const std::uint32_t end = seq + static_cast<std::uint32_t>(len) + (syn ? 1 : 0) + (fin ? 1 : 0);
  if (len > 0) {
    if (lt(seq, snd_max_)) {
      timing_ = false;  // Karn: no sample from a resent segment
    } else if (!timing_) {
      timing_ = true;
      rtt_seq_ = end;
      rtt_start_ = now;
    }
  }
  if (fin && !fin_at_) fin_at_ = seq + static_cast<std::uint32_t>(len);
  if (gt(end, snd_max_)) snd_max_ = end;
  if (!rto_at_) rto_at_ = now + backed_off();
  return true;
}

void Socket::dispatch(Stack& stack, Device& dev, Millis now) {
  if (rst_reply_) {
    dev.emit(stack.build(local_, remote_, *rst_reply_, 0, kRst, 0, {}, {}, ++ip_id_), false);
    rst_reply_.reset();
  }
  if (rst_pending_) {
    dev.emit(stack.build(local_, remote_, snd_nxt_, rcv_nxt_, kRst | kAck, 0, {}, {}, ++ip_id_), false);
    rst_pending_ = false;
    return;
  }
  if (state_ == State::Closed || state_ == State::Listen) return;
  if (timewait_at_ && now >= *timewait_at_) {
    enter_closed();
    return;
  }
  if (rto_at_ && now >= *rto_at_) {
    on_rto(now);
    if (state_ == State::Closed) {
      dispatch(stack, dev, now);
      return;
    }
  }
  if (delack_at_ && now >= *delack_at_) ack_now_ = true;

  if (state_ == State::SynReceived) {
    if (syn_ack_due_ && send_segment(stack, dev, iss_, 0, true, false, now)) {
      syn_ack_due_ = false;
      rto_at_ = now + backed_off();
    }
    if (ack_now_) send_ack(stack, dev, snd_nxt_);
    return;
  }

  send_data(stack, dev, now);
  probe_zero_window(stack, dev, now);
  if (ack_now_) send_ack(stack, dev, snd_nxt_);
}

void Socket::send_data(Stack& stack, Device& dev, Millis now) {
  const std::size_t opt_room = sack_ok_ && !ooo_.empty() ? 28 : 0;
  const std::uint32_t seg_max =
      static_cast<std::uint32_t>(std::min<std::size_t>(mss_, stack.config_.mtu - 40 - opt_room));
  for (int guard = 0; guard < 4096; ++guard) {
    const bool more =
        in_recovery_ ? send_recovery_segment(stack, dev, seg_max, now) : send_next_segment(stack, dev, seg_max, now);
    if (!more) break;
  }
}

bool Socket::send_recovery_segment(Stack& stack, Device& dev, std::uint32_t seg_max, Millis now) {
  const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(tx_.size());
  std::uint32_t seq = 0, len = 0;
  bool resend = false;
  if (rtx_una_) {
    seq = snd_una_;
    len = std::min(seg_max, data_end - snd_una_);
    rtx_una_ = false;
    resend = true;
  } else if (pipe() >= cwnd_) {
    return false;
  } else if (has_hole()) {
    seq = next_unsacked(smax(high_rxt_, snd_una_), high_sack_);
    len = std::min({seg_max, sacked_end(seq) - seq, data_end - seq});
    resend = true;
  } else if (lt(snd_max_, data_end) && lt(snd_max_, snd_una_ + snd_wnd_)) {
    seq = snd_max_;
    len = std::min({seg_max, data_end - seq, snd_una_ + snd_wnd_ - seq});
  } else {
    return false;
  }
  const bool fin = fin_queued_ && !fin_acked_ && seq + len == data_end;
  if (len == 0 && !fin) return false;
  if (!send_segment(stack, dev, seq, len, false, fin, now)) return false;
  if (resend) high_rxt_ = smax(high_rxt_, seq + len + (fin ? 1 : 0));
  if (lt(snd_nxt_, seq + len + (fin ? 1 : 0))) snd_nxt_ = seq + len + (fin ? 1 : 0);
  return true;
}

bool Socket::send_next_segment(Stack& stack, Device& dev, std::uint32_t seg_max, Millis now) {
  const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(tx_.size());
  const std::uint32_t inflight = snd_nxt_ - snd_una_;
  if (inflight >= cwnd_ && lt(snd_nxt_, data_end)) return false;
  const std::uint32_t seq = snd_nxt_;
  const std::uint32_t avail = lt(seq, data_end) ? data_end - seq : 0;
  const std::uint32_t edge = snd_una_ + snd_wnd_;
  const std::uint32_t room = lt(seq, edge) ? edge - seq : 0;
  const std::uint32_t len = std::min({seg_max, avail, room});
  // After our FIN snd_nxt lies past data_end, so it goes out once unless the timer rewinds.
  const bool fin = fin_queued_ && !fin_acked_ && seq + len == data_end;
  if (len == 0 && !fin) return false;
  if (!send_segment(stack, dev, seq, len, false, fin, now)) return false;
  snd_nxt_ = seq + len + (fin ? 1 : 0);
  return !fin;
}

// Zero window: probe with an old sequence number so the peer answers with its window.
void Socket::probe_zero_window(Stack& stack, Device& dev, Millis now) {
  const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(tx_.size());
  if (snd_wnd_ == 0 && lt(snd_nxt_, data_end) && snd_nxt_ == snd_una_) {
    if (!persist_at_) {
      persist_at_ = now + backed_off();
    } else if (now >= *persist_at_) {
      send_ack(stack, dev, snd_una_ - 1);
      ++backoff_;
      persist_at_ = now + backed_off();
    }
  } else {
    persist_at_.reset();
  }
}

}  // namespace talvenor::usertcp
