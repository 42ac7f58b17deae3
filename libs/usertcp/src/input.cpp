#include "segment.h"

#include <algorithm>

namespace talvenor::usertcp {

using namespace detail;

// ---- Socket: segment arrival ----

std::uint32_t Socket::rcv_window() const {
  std::uint32_t w = static_cast<std::uint32_t>(rx_.free());
  // The advertised right edge never moves left.
  if (gt(rcv_adv_, rcv_nxt_)) w = std::max(w, rcv_adv_ - rcv_nxt_);
  return w;
}

std::uint32_t Socket::fin_seq() const { return snd_una_ + static_cast<std::uint32_t>(tx_.size()); }

bool Socket::acceptable(const Segment& seg) const {
  const std::uint32_t wnd = rcv_window();
  const std::uint32_t len = seg.len();
  const auto in = [&](std::uint32_t s) { return le(rcv_nxt_, s) && lt(s, rcv_nxt_ + wnd); };
  if (len == 0) return wnd == 0 ? seg.seq == rcv_nxt_ : in(seg.seq);
  if (wnd == 0) return false;
  return in(seg.seq) || in(seg.seq + len - 1);
}

void Socket::process(Stack& stack, const Segment& seg, Millis now) {
  if (state_ == State::SynReceived && seg.has(kSyn) && !seg.has(kAck) && seg.seq == irs_) {
    // Our SYN-ACK was lost: send it again.
    syn_ack_due_ = true;
    return;
  }
  if (!acceptable(seg)) {
    if (!seg.has(kRst)) ack_now_ = true;
    return;
  }
  if (seg.has(kRst)) {
    // Only an exact reset ends the connection; one elsewhere in the window is challenged.
    if (seg.seq == rcv_nxt_) {
      reset_seen_ = true;
      enter_closed();
    } else {
      ack_now_ = true;
    }
    return;
  }
  if (seg.has(kSyn)) {
    ack_now_ = true;
    return;
  }
  if (!seg.has(kAck)) return;

  if (state_ == State::SynReceived) {
    if (gt(seg.ack, snd_una_) && le(seg.ack, snd_max_)) {
      state_ = fin_queued_ ? State::FinWait1 : State::Established;
    } else {
      rst_reply_ = seg.ack;
      return;
    }
  }
  if (gt(seg.ack, snd_max_)) {
    ack_now_ = true;
    return;
  }
  on_ack(stack, seg, now);
  if (state_ == State::Closed) return;

  if (!seg.payload.empty() || seg.has(kFin)) {
    if (state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2) {
      on_data(seg, now);
    } else if (state_ == State::TimeWait && seg.has(kFin)) {
      ack_now_ = true;
      timewait_at_ = now + time_wait_;
    }
  }
}

void Socket::on_ack(Stack&, const Segment& seg, Millis now) {
  const std::uint32_t ack = seg.ack;
  last_ack_ = ack;
  const std::uint32_t old_wnd = snd_wnd_;
  if (lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && le(snd_wl2_, ack))) {
    snd_wnd_ = static_cast<std::uint32_t>(seg.window) << snd_shift_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = ack;
  }
  if (snd_wnd_ > 0) persist_at_.reset();
  const bool new_sack = take_sacks(seg);

  if (gt(ack, snd_una_)) {
    on_new_ack(ack, now);
  } else if (ack == snd_una_ && flight() > 0 && seg.payload.empty() && !seg.has(kFin) &&
             (snd_wnd_ == old_wnd || new_sack)) {
    on_dupack();
  }

  if (fin_acked_) {
    switch (state_) {
      case State::FinWait1: state_ = State::FinWait2; break;
      case State::Closing:
        state_ = State::TimeWait;
        timewait_at_ = now + time_wait_;
        break;
      case State::LastAck: enter_closed(); break;
      default: break;
    }
  }
}

bool Socket::take_sacks(const Segment& seg) {
  if (!sack_ok_) return false;
  bool added = false;
  for (std::size_t i = 0; i < seg.sack_count; ++i) {
    const auto& r = seg.sacks[i];
    if (gt(r.start, snd_una_) && lt(r.start, r.end) && le(r.end, snd_max_)) {
      const auto before = sacked_bytes();
      add_sack(r.start, r.end);
      if (sacked_bytes() != before) added = true;
      if (gt(r.end, high_sack_)) high_sack_ = r.end;
    }
  }
  return added;
}

void Socket::on_new_ack(std::uint32_t ack, Millis now) {
  std::uint32_t acked = ack - snd_una_;
  if (snd_una_ == iss_) --acked;  // the SYN
  if (fin_at_ && gt(ack, *fin_at_) && !fin_acked_) {
    --acked;
    fin_acked_ = true;
  }
  tx_.pop(std::min<std::size_t>(acked, tx_.size()));
  if (timing_ && ge(ack, rtt_seq_)) {
    rtt_sample(now - rtt_start_);
    timing_ = false;
  }
  snd_una_ = ack;
  if (lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
  if (lt(high_sack_, snd_una_)) high_sack_ = snd_una_;
  if (lt(high_rxt_, snd_una_)) high_rxt_ = snd_una_;
  std::erase_if(sacked_, [&](const Range& r) { return le(r.end, snd_una_); });
  for (auto& r : sacked_) {
    if (lt(r.start, snd_una_)) r.start = snd_una_;
  }
  retries_ = 0;
  backoff_ = 0;
  grow_cwnd(ack, acked);
  if (flight() > 0) {
    rto_at_ = now + rto_;
  } else {
    rto_at_.reset();
  }
}

void Socket::grow_cwnd(std::uint32_t ack, std::uint32_t acked) {
  if (in_recovery_) {
    if (ge(ack, recover_)) {
      in_recovery_ = false;
      cwnd_ = ssthresh_;
      dupacks_ = 0;
    } else {
      // A partial acknowledgement: the next hole starts here.
      rtx_una_ = !sack_ok_;
      if (!sack_ok_ && cwnd_ > acked) cwnd_ -= acked - std::min<std::uint32_t>(acked, mss_);
    }
    return;
  }
  dupacks_ = 0;
  if (cwnd_ < ssthresh_) {
    cwnd_ += std::min<std::uint32_t>(acked, 2u * mss_);
  } else {
    ca_acc_ += acked;
    if (ca_acc_ >= cwnd_) {
      ca_acc_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
}

void Socket::on_dupack() {
  ++dupacks_;
  if (!in_recovery_ && (dupacks_ == 3 || (sack_ok_ && sacked_bytes() >= 3u * mss_))) {
    in_recovery_ = true;
    recover_ = snd_max_;
    ssthresh_ = std::max<std::uint32_t>(flight() / 2, 2u * mss_);
    cwnd_ = sack_ok_ ? ssthresh_ : ssthresh_ + 3u * mss_;
    high_rxt_ = snd_una_;
    rtx_una_ = true;
    timing_ = false;
  } else if (in_recovery_ && !sack_ok_) {
    cwnd_ += mss_;
  }
}

void Socket::on_data(const Segment& seg, Millis now) {
  std::uint32_t seq = seg.seq;
  auto data = seg.payload;
  if (lt(seq, rcv_nxt_)) {
    const std::uint32_t skip = rcv_nxt_ - seq;
    data = skip >= data.size() ? data.subspan(data.size()) : data.subspan(skip);
    seq = rcv_nxt_;
  }
  const std::uint32_t room = static_cast<std::uint32_t>(rx_.free());
  const std::uint32_t edge = rcv_nxt_ + room;
  if (gt(seq + static_cast<std::uint32_t>(data.size()), edge)) {
    data = data.first(gt(edge, seq) ? edge - seq : 0);
  }
  if (!data.empty()) {
    if (seq == rcv_nxt_) {
      const std::size_t n = rx_.push(data);
      rcv_nxt_ += static_cast<std::uint32_t>(n);
      if (!ooo_.empty()) {
        take_ooo();
        ack_now_ = true;
      }
      ++unacked_segs_;
    } else {
      // Keep only the parts not held already; pieces stay disjoint and sorted.
      std::uint32_t s = seq;
      const std::uint32_t e = seq + static_cast<std::uint32_t>(data.size());
      std::vector<Ooo> add;
      for (const auto& p : ooo_) {
        const std::uint32_t pe = p.seq + static_cast<std::uint32_t>(p.data.size());
        if (le(pe, s)) continue;
        if (ge(p.seq, e)) break;
        if (lt(s, p.seq)) add.push_back({s, std::vector<std::uint8_t>(data.begin() + (s - seq), data.begin() + (p.seq - seq))});
        s = smax(s, pe);
      }
      if (lt(s, e)) add.push_back({s, std::vector<std::uint8_t>(data.begin() + (s - seq), data.end())});
      if (ooo_.size() + add.size() <= 512) {
        for (auto& a : add) ooo_.push_back(std::move(a));
        std::sort(ooo_.begin(), ooo_.end(),
                  [this](const Ooo& a, const Ooo& b) { return (a.seq - rcv_nxt_) < (b.seq - rcv_nxt_); });
      }
      last_ooo_ = seq;
      ack_now_ = true;
    }
  } else if (!seg.payload.empty()) {
    ack_now_ = true;  // a duplicate
  }
  if (seg.has(kFin)) {
    const std::uint32_t fin = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    if (le(fin, rcv_nxt_ + room)) ooo_fin_ = fin;
  }
  if (ooo_fin_ && *ooo_fin_ == rcv_nxt_) {
    ooo_fin_.reset();
    rcv_nxt_ += 1;
    ack_now_ = true;
    switch (state_) {
      case State::Established: state_ = State::CloseWait; break;
      case State::FinWait1: state_ = fin_acked_ ? State::TimeWait : State::Closing; break;
      case State::FinWait2: state_ = State::TimeWait; break;
      default: break;
    }
    if (state_ == State::TimeWait) timewait_at_ = now + time_wait_;
  }
  if (unacked_segs_ >= 2) ack_now_ = true;
  if (!ack_now_ && !delack_at_ && unacked_segs_ > 0) delack_at_ = now + delayed_ack_;
}

void Socket::take_ooo() {
  while (!ooo_.empty()) {
    auto& p = ooo_.front();
    const std::uint32_t pe = p.seq + static_cast<std::uint32_t>(p.data.size());
    if (gt(p.seq, rcv_nxt_)) break;
    if (gt(pe, rcv_nxt_)) {
      const std::size_t skip = rcv_nxt_ - p.seq;
      const std::size_t n = rx_.push(std::span(p.data).subspan(skip));
      rcv_nxt_ += static_cast<std::uint32_t>(n);
      if (skip + n < p.data.size()) break;  // no room: the rest waits
    }
    ooo_.erase(ooo_.begin());
  }
}

// ---- Socket: the sender's scoreboard ----

void Socket::add_sack(std::uint32_t start, std::uint32_t end) {
  sacked_.push_back({start, end});
  std::sort(sacked_.begin(), sacked_.end(),
            [this](const Range& a, const Range& b) { return (a.start - snd_una_) < (b.start - snd_una_); });
  std::vector<Range> merged;
  for (const auto& r : sacked_) {
    if (!merged.empty() && le(r.start, merged.back().end)) {
      merged.back().end = smax(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  sacked_ = std::move(merged);
}

std::uint32_t Socket::sacked_bytes() const {
  std::uint32_t n = 0;
  for (const auto& r : sacked_) n += r.end - r.start;
  return n;
}

// First sequence number at or after `seq` (and before `limit`) that the peer has not reported.
std::uint32_t Socket::next_unsacked(std::uint32_t seq, std::uint32_t limit) const {
  for (const auto& r : sacked_) {
    if (le(r.start, seq) && lt(seq, r.end)) seq = r.end;
  }
  return lt(seq, limit) ? seq : limit;
}

std::uint32_t Socket::sacked_end(std::uint32_t seq) const {
  for (const auto& r : sacked_) {
    if (gt(r.start, seq)) return r.start;
  }
  return snd_max_;
}

}  // namespace talvenor::usertcp
