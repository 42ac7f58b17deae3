#include "segment.h"

#include <algorithm>
#include <cstring>

namespace talvenor::usertcp {

using namespace detail;

namespace {

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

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

Packet Stack::frame(const Endpoint& src, const Endpoint& dst, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    std::uint16_t window, std::span<const std::uint8_t> options, std::size_t payload_len,
                    std::uint16_t ip_id) const {
  const std::size_t tcp_len = 20 + options.size() + payload_len;
  // Room for the payload is reserved; the caller appends it.
  Packet p;
  p.reserve(20 + tcp_len);
  p.resize(40 + options.size());
  std::uint8_t* h = p.data();
  h[0] = 0x45;
  put16(h + 2, static_cast<std::uint16_t>(20 + tcp_len));
  put16(h + 4, ip_id);
  put16(h + 6, 0x4000);
  h[8] = 64;
  h[9] = 6;
  put32(h + 12, src.addr);
  put32(h + 16, dst.addr);
  std::uint8_t* t = h + 20;
  put16(t, src.port);
  put16(t + 2, dst.port);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  put16(t + 14, window);
  if (!options.empty()) std::memcpy(t + 20, options.data(), options.size());
  return p;
}

void Stack::seal(Packet& p) {
  std::uint8_t* h = p.data();
  put16(h + 10, fold(sum16({h, 20})));
  const std::size_t tcp_len = p.size() - 20;
  put16(h + 36, fold(sum16({h + 20, tcp_len}, pseudo(get32(h + 12), get32(h + 16), tcp_len))));
}

Packet Stack::build(const Endpoint& src, const Endpoint& dst, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    std::uint16_t window, std::span<const std::uint8_t> options, std::span<const std::uint8_t> payload,
                    std::uint16_t ip_id) const {
  Packet p = frame(src, dst, seq, ack, flags, window, options, payload.size(), ip_id);
  p.insert(p.end(), payload.begin(), payload.end());
  seal(p);
  return p;
}

void Stack::input(std::span<const std::uint8_t> p, Millis now, Device& dev) {
  Socket::Segment seg;
  if (!parse(p, seg)) return;
  Socket* owner = owner_of(seg);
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
    accept_syn(*owner, seg);
    return;
  }
  owner->process(*this, seg, now);
}

bool Stack::parse(std::span<const std::uint8_t> p, Socket::Segment& seg) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  const std::size_t hl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  const std::size_t total = get16(p.data() + 2);
  if (hl < 20 || total < hl || total > p.size() || p[9] != 6) return false;
  if ((get16(p.data() + 6) & 0x3FFF) != 0) return false;  // fragments are not reassembled
  if (fold(sum16(p.first(hl))) != 0) {
    ++bad_checksums_;
    return false;
  }
  const auto tcp = p.subspan(hl, total - hl);
  if (tcp.size() < 20) return false;
  const std::size_t off = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (off < 20 || off > tcp.size()) return false;
  const std::uint32_t src = get32(p.data() + 12), dst = get32(p.data() + 16);
  if (fold(sum16(tcp, pseudo(src, dst, tcp.size()))) != 0) {
    ++bad_checksums_;
    return false;
  }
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
  return true;
}

// A connection's own socket first; a listener only for a fresh SYN.
Socket* Stack::owner_of(const Socket::Segment& seg) {
  for (auto& s : sockets_) {
    if (s && s->state_ != State::Closed && s->state_ != State::Listen && s->local_ == seg.dst && s->remote_ == seg.src) {
      return s.get();
    }
  }
  if (!seg.has(kSyn) || seg.has(kAck) || seg.has(kRst)) return nullptr;
  for (auto& s : sockets_) {
    if (s && s->state_ == State::Listen && s->local_ == seg.dst && (!s->want_remote_ || *s->want_remote_ == seg.src)) {
      return s.get();
    }
  }
  return nullptr;
}

void Stack::accept_syn(Socket& s, const Socket::Segment& seg) {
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
