#include "talvenor/usertcp/stack.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace talvenor::usertcp {

namespace {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

bool lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool gt(std::uint32_t a, std::uint32_t b) { return lt(b, a); }
bool ge(std::uint32_t a, std::uint32_t b) { return le(b, a); }
std::uint32_t smax(std::uint32_t a, std::uint32_t b) { return lt(a, b) ? b : a; }

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint64_t sum16(std::span<const std::uint8_t> d, std::uint64_t acc = 0) {
  std::size_t i = 0;
  for (; i + 1 < d.size(); i += 2) acc += static_cast<std::uint64_t>((d[i] << 8) | d[i + 1]);
  if (i < d.size()) acc += static_cast<std::uint64_t>(d[i] << 8);
  return acc;
}
std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc & 0xFFFF);
}
std::uint64_t pseudo(std::uint32_t src, std::uint32_t dst, std::size_t tcp_len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + tcp_len;
}

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

struct Socket::Segment {
  Endpoint src, dst;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> payload;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  bool sack_permitted = false;
  std::array<Range, 4> sacks{};
  std::size_t sack_count = 0;

  bool has(std::uint8_t f) const { return (flags & f) != 0; }
  std::uint32_t len() const {
    return static_cast<std::uint32_t>(payload.size()) + (has(kSyn) ? 1 : 0) + (has(kFin) ? 1 : 0);
  }
};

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
  const std::size_t cap = buf_.size();
  std::size_t tail = (head_ + len_) % (cap ? cap : 1);
  const std::size_t first = std::min(n, cap - tail);
  std::memcpy(buf_.data() + tail, data.data(), first);
  std::memcpy(buf_.data(), data.data() + first, n - first);
  len_ += n;
  return n;
}

std::size_t Ring::peek(std::size_t offset, std::span<std::uint8_t> out) const {
  if (offset >= len_) return 0;
  const std::size_t n = std::min(out.size(), len_ - offset);
  const std::size_t cap = buf_.size();
  const std::size_t start = (head_ + offset) % cap;
  const std::size_t first = std::min(n, cap - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  std::memcpy(out.data() + first, buf_.data(), n - first);
  return n;
}

void Ring::pop(std::size_t n) {
  n = std::min(n, len_);
  if (buf_.empty()) return;
  head_ = (head_ + n) % buf_.size();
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
  bool new_sack = false;
  if (sack_ok_) {
    for (std::size_t i = 0; i < seg.sack_count; ++i) {
      const auto& r = seg.sacks[i];
      if (gt(r.start, snd_una_) && lt(r.start, r.end) && le(r.end, snd_max_)) {
        const auto before = sacked_bytes();
        add_sack(r.start, r.end);
        if (sacked_bytes() != before) new_sack = true;
        if (gt(r.end, high_sack_)) high_sack_ = r.end;
      }
    }
  }

  if (gt(ack, snd_una_)) {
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
    } else {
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
    if (flight() > 0) {
      rto_at_ = now + rto_;
    } else {
      rto_at_.reset();
    }
  } else if (ack == snd_una_ && flight() > 0 && seg.payload.empty() && !seg.has(kFin) &&
             (snd_wnd_ == old_wnd || new_sack)) {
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
  std::vector<std::uint8_t> payload(len);
  if (len > 0) tx_.peek(seq - snd_una_, payload);
  const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(tx_.size());
  std::uint8_t flags = kAck;
  if (syn) flags |= kSyn;
  if (fin) flags |= kFin;
  if (len > 0 && seq + len == data_end) flags |= kPsh;
  auto packet = stack.build(local_, remote_, seq, rcv_nxt_, flags, window, opts, payload, static_cast<std::uint16_t>(ip_id_ + 1));
  if (!dev.may_send(packet.size())) return false;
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

  const std::size_t opt_room = sack_ok_ && !ooo_.empty() ? 28 : 0;
  const std::uint32_t seg_max =
      static_cast<std::uint32_t>(std::min<std::size_t>(mss_, stack.config_.mtu - 40 - opt_room));
  for (int guard = 0; guard < 4096; ++guard) {
    const std::uint32_t data_end = snd_una_ + static_cast<std::uint32_t>(tx_.size());
    std::uint32_t seq = 0, len = 0;
    bool fin = false;
    bool resend = false;
    if (in_recovery_) {
      if (rtx_una_) {
        seq = snd_una_;
        len = std::min(seg_max, data_end - snd_una_);
        rtx_una_ = false;
        resend = true;
      } else if (pipe() >= cwnd_) {
        break;
      } else if (has_hole()) {
        seq = next_unsacked(smax(high_rxt_, snd_una_), high_sack_);
        len = std::min({seg_max, sacked_end(seq) - seq, data_end - seq});
        resend = true;
      } else if (lt(snd_max_, data_end) && lt(snd_max_, snd_una_ + snd_wnd_)) {
        seq = snd_max_;
        len = std::min({seg_max, data_end - seq, snd_una_ + snd_wnd_ - seq});
      } else {
        break;
      }
      fin = fin_queued_ && !fin_acked_ && seq + len == data_end;
      if (len == 0 && !fin) break;
      if (!send_segment(stack, dev, seq, len, false, fin, now)) break;
      if (resend) high_rxt_ = smax(high_rxt_, seq + len + (fin ? 1 : 0));
      if (lt(snd_nxt_, seq + len + (fin ? 1 : 0))) snd_nxt_ = seq + len + (fin ? 1 : 0);
      continue;
    }
    const std::uint32_t inflight = snd_nxt_ - snd_una_;
    if (inflight >= cwnd_ && lt(snd_nxt_, data_end)) break;
    seq = snd_nxt_;
    const std::uint32_t avail = lt(seq, data_end) ? data_end - seq : 0;
    const std::uint32_t edge = snd_una_ + snd_wnd_;
    const std::uint32_t room = lt(seq, edge) ? edge - seq : 0;
    len = std::min({seg_max, avail, room});
    // After our FIN snd_nxt lies past data_end, so it goes out once unless the timer rewinds.
    fin = fin_queued_ && !fin_acked_ && seq + len == data_end;
    if (len == 0 && !fin) break;
    if (!send_segment(stack, dev, seq, len, false, fin, now)) break;
    snd_nxt_ = seq + len + (fin ? 1 : 0);
    if (fin) break;
  }

  // Zero window: probe with an old sequence number so the peer answers with its window.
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
  if (ack_now_) send_ack(stack, dev, snd_nxt_);
}

// ---- Stack ----

Stack::Stack(Config config) : config_(config), rng_(config.seed) {}

Handle Stack::add(Socket socket) {
  socket.min_rto_ = config_.min_rto;
  socket.max_rto_ = config_.max_rto;
  socket.rto_ = config_.initial_rto;
  socket.time_wait_ = config_.time_wait;
  socket.delayed_ack_ = config_.delayed_ack;
  socket.max_retries_ = config_.max_retries;
  auto p = std::make_unique<Socket>(std::move(socket));
  if (!free_.empty()) {
    const Handle h = free_.back();
    free_.pop_back();
    sockets_[h] = std::move(p);
    return h;
  }
  sockets_.push_back(std::move(p));
  return sockets_.size() - 1;
}

void Stack::remove(Handle h) {
  if (h < sockets_.size() && sockets_[h]) {
    sockets_[h].reset();
    free_.push_back(h);
  }
}

std::size_t Stack::size() const {
  return static_cast<std::size_t>(std::count_if(sockets_.begin(), sockets_.end(), [](const auto& s) { return s != nullptr; }));
}

std::uint32_t Stack::next_iss() { return static_cast<std::uint32_t>(splitmix(rng_)); }

Packet Stack::build(const Endpoint& src, const Endpoint& dst, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    std::uint16_t window, std::span<const std::uint8_t> options, std::span<const std::uint8_t> payload,
                    std::uint16_t ip_id) const {
  const std::size_t tcp_len = 20 + options.size() + payload.size();
  Packet p(20 + tcp_len);
  std::uint8_t* h = p.data();
  h[0] = 0x45;
  put16(h + 2, static_cast<std::uint16_t>(p.size()));
  put16(h + 4, ip_id);
  put16(h + 6, 0x4000);
  h[8] = 64;
  h[9] = 6;
  put32(h + 12, src.addr);
  put32(h + 16, dst.addr);
  put16(h + 10, fold(sum16({h, 20})));
  std::uint8_t* t = h + 20;
  put16(t, src.port);
  put16(t + 2, dst.port);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  put16(t + 14, window);
  if (!options.empty()) std::memcpy(t + 20, options.data(), options.size());
  if (!payload.empty()) std::memcpy(t + 20 + options.size(), payload.data(), payload.size());
  put16(t + 16, fold(sum16({t, tcp_len}, pseudo(src.addr, dst.addr, tcp_len))));
  return p;
}

void Stack::input(std::span<const std::uint8_t> p, Millis now, Device& dev) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return;
  const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  const std::size_t total = get16(p.data() + 2);
  if (hl < 20 || total < hl || total > p.size() || p[9] != 6) return;
  if ((get16(p.data() + 6) & 0x3FFF) != 0) return;  // fragments are not reassembled
  if (fold(sum16(p.first(hl))) != 0) {
    ++bad_checksums_;
    return;
  }
  const auto tcp = p.subspan(hl, total - hl);
  if (tcp.size() < 20) return;
  const std::size_t off = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (off < 20 || off > tcp.size()) return;
  const std::uint32_t src = get32(p.data() + 12), dst = get32(p.data() + 16);
  if (fold(sum16(tcp, pseudo(src, dst, tcp.size()))) != 0) {
    ++bad_checksums_;
    return;
  }
  Socket::Segment seg;
  seg.src = {src, get16(tcp.data())};
  seg.dst = {dst, get16(tcp.data() + 2)};
  seg.seq = get32(tcp.data() + 4);
  seg.ack = get32(tcp.data() + 8);
  seg.flags = tcp[13];
  seg.window = get16(tcp.data() + 14);
  seg.payload = tcp.subspan(off);
  for (std::size_t i = 20; i < off;) {
    const std::uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off) break;
    const std::size_t olen = tcp[i + 1];
    if (olen < 2 || i + olen > off) break;
    const std::uint8_t* o = tcp.data() + i + 2;
    if (kind == 2 && olen == 4) seg.mss = get16(o);
    if (kind == 3 && olen == 3) seg.wscale = std::min<std::uint8_t>(o[0], 14);
    if (kind == 4 && olen == 2) seg.sack_permitted = true;
    if (kind == 5 && olen >= 10 && (olen - 2) % 8 == 0) {
      for (std::size_t b = 0; b < (olen - 2) / 8 && seg.sack_count < seg.sacks.size(); ++b) {
        seg.sacks[seg.sack_count++] = {get32(o + 8 * b), get32(o + 8 * b + 4)};
      }
    }
    i += olen;
  }

  Socket* owner = nullptr;
  for (auto& s : sockets_) {
    if (s && s->state_ != State::Closed && s->state_ != State::Listen && s->local_ == seg.dst && s->remote_ == seg.src) {
      owner = s.get();
      break;
    }
  }
  if (!owner && seg.has(kSyn) && !seg.has(kAck) && !seg.has(kRst)) {
    for (auto& s : sockets_) {
      if (s && s->state_ == State::Listen && s->local_ == seg.dst && (!s->want_remote_ || *s->want_remote_ == seg.src)) {
        owner = s.get();
        break;
      }
    }
  }
  if (!owner) {
    if (seg.has(kRst)) return;
    if (seg.has(kAck)) {
      dev.emit(build(seg.dst, seg.src, seg.ack, 0, kRst, 0, {}, {}, 0), false);
    } else {
      dev.emit(build(seg.dst, seg.src, 0, seg.seq + seg.len(), kRst | kAck, 0, {}, {}, 0), false);
    }
    return;
  }
  if (owner->state_ == State::Listen) {
    Socket& s = *owner;
    s.remote_ = seg.src;
    s.irs_ = seg.seq;
    s.rcv_nxt_ = seg.seq + 1;
    s.iss_ = next_iss();
    s.snd_una_ = s.snd_nxt_ = s.snd_max_ = s.iss_;
    s.high_rxt_ = s.high_sack_ = s.iss_;
    s.snd_wnd_ = seg.window;  // never scaled in a SYN
    s.snd_wl1_ = seg.seq;
    s.snd_wl2_ = s.iss_;
    s.wscale_ = seg.wscale.has_value();
    s.snd_shift_ = s.wscale_ ? *seg.wscale : 0;
    if (!s.wscale_) s.rcv_shift_ = 0;
    s.sack_ok_ = seg.sack_permitted;
    // Clamp to what fits our MTU, whatever the peer offered.
    s.mss_ = static_cast<std::uint16_t>(std::min<std::size_t>(seg.mss.value_or(536), config_.mtu - 40));
    s.cwnd_ = config_.initial_window_segments * s.mss_;
    s.state_ = State::SynReceived;
    s.syn_ack_due_ = true;
    return;
  }
  owner->process(*this, seg, now);
}

void Stack::poll(Millis now, std::deque<Packet>& rx, Device& dev) {
  while (!rx.empty()) {
    input(rx.front(), now, dev);
    rx.pop_front();
  }
  for (auto& s : sockets_) {
    if (s) s->dispatch(*this, dev, now);
  }
}

std::optional<Millis> Stack::poll_at() const {
  std::optional<Millis> t;
  for (const auto& s : sockets_) {
    if (!s) continue;
    if (auto x = s->next_timer(); x && (!t || *x < *t)) t = x;
  }
  return t;
}

std::optional<Millis> Stack::poll_delay(Millis now) const {
  auto t = poll_at();
  if (!t) return std::nullopt;
  return *t > now ? *t - now : 0;
}

}  // namespace talvenor::usertcp
