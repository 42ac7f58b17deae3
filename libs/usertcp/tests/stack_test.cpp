// The state machine against hand-made segments: what a peer sends and what
// the stack must answer, byte for byte where it matters.
#include "talvenor/usertcp/stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace talvenor::usertcp {
namespace {

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;
constexpr std::uint32_t kPeer = 0x0A000002, kLocal = 0xC0A80111;  // 10.0.0.2 -> 192.168.1.17
constexpr std::uint16_t kPeerPort = 40000, kPort = 80;

std::uint16_t csum(const std::uint8_t* p, std::size_t n, std::uint64_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint64_t>((p[i] << 8) | p[i + 1]);
  if (n % 2) acc += static_cast<std::uint64_t>(p[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct Seg {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::vector<std::uint8_t> opts, payload;
};

Packet make(const Seg& s, std::uint32_t src = kPeer, std::uint16_t sport = kPeerPort, std::uint32_t dst = kLocal,
            std::uint16_t dport = kPort) {
  const std::size_t tl = 20 + s.opts.size() + s.payload.size();
  Packet p(20 + tl);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint32_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  put32(&p[12], src);
  put32(&p[16], dst);
  put16(&p[10], csum(p.data(), 20));
  auto* t = &p[20];
  put16(t, sport);
  put16(t + 2, dport);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = static_cast<std::uint8_t>(((20 + s.opts.size()) / 4) << 4);
  t[13] = s.flags;
  put16(t + 14, s.window);
  // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
  if (!s.opts.empty()) std::memcpy(t + 20, s.opts.data(), s.opts.size());
  if (!s.payload.empty()) std::memcpy(t + 20 + s.opts.size(), s.payload.data(), s.payload.size());
  const std::uint64_t ph = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + tl;
  put16(t + 16, csum(t, tl, ph));
  return p;
}

struct Out {
  std::uint32_t seq, ack;
  std::uint8_t flags;
  std::uint16_t window;
  std::vector<std::uint8_t> opts, payload;
  bool charged;
  bool has(std::uint8_t f) const { return (flags & f) != 0; }
};

Out parse(const Packet& p, bool charged) {
  EXPECT_EQ(csum(p.data(), 20), 0);
  const auto* t = &p[20];
  const std::size_t off = (t[12] >> 4) * 4u;
  const std::size_t tl = p.size() - 20;
  const std::uint32_t src = get32(&p[12]), dst = get32(&p[16]);
  EXPECT_EQ(csum(t, tl, (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 6 + tl), 0) << "TCP checksum";
  return Out{get32(t + 4), get32(t + 8), t[13], static_cast<std::uint16_t>((t[14] << 8) | t[15]),
             {t + 20, t + off}, {t + off, p.data() + p.size()}, charged};
}

struct Dev : Device {
  std::vector<Out> out;
  bool refuse = false;
  bool may_send(std::size_t) override { return !refuse; }
  void emit(Packet p, bool charged) override { out.push_back(parse(p, charged)); }
};

const std::vector<std::uint8_t> kSynOpts = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 0, 0};  // MSS 1460, wscale 7, SACK

struct Rig {
  Stack stack{Config{}};
  Handle h;
  Dev dev;
  Millis now = 1000;
  std::uint32_t peer_seq = 5000, iss = 0;

  explicit Rig(std::size_t rx = 262144, std::size_t tx = 262144) {
    h = stack.add(Socket(rx, tx));
    sock().listen({kLocal, kPort}, Endpoint{kPeer, kPeerPort});
  }
  Socket& sock() { return stack.socket(h); }
  std::vector<Out> feed(const Seg& s) { return feed_packet(make(s)); }
  std::vector<Out> feed_packet(Packet p) {
    dev.out.clear();
    std::deque<Packet> rx{std::move(p)};
    stack.poll(now, rx, dev);
    return dev.out;
  }
  std::vector<Out> poll() {
    dev.out.clear();
    std::deque<Packet> rx;
    stack.poll(now, rx, dev);
    return dev.out;
  }
  // Handshake up to Established; the peer's window is `window` << 7.
  void establish(std::uint16_t window = 512, std::vector<std::uint8_t> opts = kSynOpts) {
    auto o = feed({peer_seq, 0, SYN, 65535, opts, {}});
    EXPECT_EQ(o.size(), 1u);
    iss = o.at(0).seq;
    ++peer_seq;
    feed({peer_seq, iss + 1, ACK, window, {}, {}});
    EXPECT_EQ(sock().state(), State::Established);
  }
  std::uint32_t una = 0;
};

TEST(Stack, HandshakeClampsMssAndEchoesOptions) {
  Rig r;
  auto o = r.feed({5000, 0, SYN, 65535, kSynOpts, {}});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, SYN | ACK);
  EXPECT_EQ(o[0].ack, 5001u);
  // MSS 1300 (MTU 1340), SACK permitted, window shift 3 for a 256 KiB buffer.
  EXPECT_EQ(o[0].opts, (std::vector<std::uint8_t>{2, 4, 0x05, 0x14, 1, 1, 4, 2, 1, 3, 3, 3}));
  EXPECT_EQ(r.sock().state(), State::SynReceived);
  EXPECT_EQ(r.sock().mss(), 1300);

  // A peer offering less gets less, and no scaling unless it asked for it.
  Rig small;
  o = small.feed({7, 0, SYN, 1000, {2, 4, 0x02, 0x00}, {}});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].opts, (std::vector<std::uint8_t>{2, 4, 0x05, 0x14}));
  EXPECT_EQ(small.sock().mss(), 512);
  EXPECT_EQ(o[0].window, 65535);
}

TEST(Stack, DuplicateSynResendsTheSameSynAck) {
  Rig r;
  auto first = r.feed({5000, 0, SYN, 65535, kSynOpts, {}});
  auto again = r.feed({5000, 0, SYN, 65535, kSynOpts, {}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flags, SYN | ACK);
  EXPECT_EQ(again[0].seq, first[0].seq);
  // A lost SYN-ACK is also resent by the timer.
  r.now += 1000;
  auto timed = r.poll();
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].flags, SYN | ACK);
  EXPECT_EQ(timed[0].seq, first[0].seq);
}

TEST(Stack, UnownedSegmentsAreReset) {
  Stack stack;
  Dev dev;
  std::deque<Packet> rx{make({100, 777, ACK, 10, {}, {}}), make({200, 0, SYN, 10, {}, {1, 2, 3}}),
                        make({300, 0, RST, 0, {}, {}})};
  stack.poll(0, rx, dev);
  ASSERT_EQ(dev.out.size(), 2u);  // a reset is never answered
  EXPECT_EQ(dev.out[0].flags, RST);
  EXPECT_EQ(dev.out[0].seq, 777u);
  EXPECT_EQ(dev.out[1].flags, RST | ACK);
  EXPECT_EQ(dev.out[1].ack, 204u);  // SYN and three bytes
  EXPECT_FALSE(dev.out[1].charged);
}

TEST(Stack, BadChecksumIsDropped) {
  Rig r;
  auto p = make({5000, 0, SYN, 65535, kSynOpts, {}});
  p.back() ^= 0xFF;
  EXPECT_TRUE(r.feed_packet(p).empty());
  EXPECT_EQ(r.stack.bad_checksums(), 1u);
  EXPECT_EQ(r.sock().state(), State::Listen);
}

TEST(Stack, ChecksumsHoldForEveryLength) {
  // Lengths on both sides of the summing's word sizes, odd ones included;
  // every packet the stack emits is checked against a plain checksum.
  Rig r;
  r.establish();
  std::uint32_t our_next = r.iss + 1;
  for (std::size_t len = 1; len <= 19; ++len) {
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(0xA5 ^ (len * 31 + i * 7));
    const auto before = r.sock().recv_queue();
    r.feed({r.peer_seq, our_next, ACK, 512, {}, data});
    EXPECT_EQ(r.sock().recv_queue(), before + len) << "a good " << len << "-byte segment was refused";
    r.peer_seq += static_cast<std::uint32_t>(len);
    ASSERT_EQ(r.sock().send(data), len);
    const auto out = r.poll();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().payload, data);
    our_next += static_cast<std::uint32_t>(len);
    r.feed({r.peer_seq, our_next, ACK, 512, {}, {}});
  }
  EXPECT_EQ(r.stack.bad_checksums(), 0u);
}

// Segments arriving on an established connection.
struct Case {
  const char* name;
  std::int64_t seq_off;  // relative to the peer's next sequence number
  std::int64_t ack_off;  // relative to our next sequence number
  std::uint8_t flags;
  std::size_t payload;
  State after;
  bool answered;          // an ACK comes back
  std::size_t delivered;  // bytes readable afterwards
};

TEST(Stack, SegmentTable) {
  const std::vector<Case> cases = {
      {"in order", 0, 0, ACK, 100, State::Established, false, 100},
      {"below the window", -500, 0, ACK, 100, State::Established, true, 0},
      {"beyond the window", 300000, 0, ACK, 100, State::Established, true, 0},
      {"no ACK flag", 0, 0, 0, 100, State::Established, false, 0},
      {"ACK of unsent data", 0, 1000, ACK, 0, State::Established, true, 0},
      {"exact reset", 0, 0, RST, 0, State::Closed, false, 0},
      {"reset inside the window", 10, 0, RST, 0, State::Established, true, 0},
      {"reset outside the window", 300000, 0, RST, 0, State::Established, false, 0},
      {"SYN on a synchronized connection", 0, 0, SYN, 0, State::Established, true, 0},
      {"FIN", 0, 0, FIN | ACK, 0, State::CloseWait, true, 0},
      {"data with FIN", 0, 0, FIN | ACK, 50, State::CloseWait, true, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.establish();
    std::vector<std::uint8_t> data(c.payload, 0x5A);
    auto o = r.feed({static_cast<std::uint32_t>(r.peer_seq + c.seq_off), static_cast<std::uint32_t>(r.iss + 1 + c.ack_off),
                     c.flags, 512, {}, data});
    EXPECT_EQ(r.sock().state(), c.after);
    EXPECT_EQ(r.sock().recv_queue(), c.delivered);
    bool acked = std::any_of(o.begin(), o.end(), [](const Out& x) { return x.flags == ACK; });
    if (c.answered) {
      ASSERT_TRUE(acked);
      EXPECT_EQ(o.back().ack, r.peer_seq + c.delivered + ((c.flags & FIN) ? 1 : 0));
    } else if (c.delivered == 0 || c.delivered < 2 * 1300) {
      // A lone in-order segment waits for the delayed ACK.
      EXPECT_FALSE(acked);
    }
    if (c.after == State::Closed) {
      EXPECT_TRUE(r.sock().reset_seen());
    }
  }
}

TEST(Stack, ResetInEveryState) {
  const auto reach = [](Rig& r, State s) {
    if (s == State::SynReceived) {
      r.feed({r.peer_seq, 0, SYN, 65535, kSynOpts, {}});
      ++r.peer_seq;
      return;
    }
    r.establish();
    if (s == State::FinWait1) r.sock().close();
    if (s == State::FinWait2) {
      r.sock().close();
      r.poll();
      r.feed({r.peer_seq, r.iss + 2, ACK, 512, {}, {}});
    }
    if (s == State::CloseWait || s == State::LastAck) {
      r.feed({r.peer_seq, r.iss + 1, FIN | ACK, 512, {}, {}});
      ++r.peer_seq;
    }
    if (s == State::LastAck) r.sock().close();
    r.poll();
  };
  for (State s : {State::SynReceived, State::Established, State::FinWait1, State::FinWait2, State::CloseWait,
                  State::LastAck}) {
    SCOPED_TRACE(to_string(s));
    Rig r;
    reach(r, s);
    ASSERT_EQ(r.sock().state(), s);
    r.feed({r.peer_seq, 0, RST, 0, {}, {}});
    EXPECT_EQ(r.sock().state(), State::Closed);
    EXPECT_TRUE(r.sock().reset_seen());
  }
}

TEST(Stack, OrderlyCloseBothWays) {
  Rig r;
  r.establish();
  // The peer closes first: close-wait until we close, then last-ack.
  r.feed({r.peer_seq, r.iss + 1, FIN | ACK, 512, {}, {}});
  EXPECT_EQ(r.sock().state(), State::CloseWait);
  const std::vector<std::uint8_t> tail = {1, 2, 3};
  EXPECT_EQ(r.sock().send(tail), 3u);
  r.sock().close();
  auto o = r.poll();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags & FIN, FIN);
  EXPECT_EQ(o[0].payload, tail);
  r.feed({r.peer_seq + 1, r.iss + 5, ACK, 512, {}, {}});
  EXPECT_EQ(r.sock().state(), State::Closed);

  // We close first: fin-wait-1, fin-wait-2, time-wait, then closed.
  Rig l;
  l.establish();
  l.sock().close();
  o = l.poll();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, FIN | ACK);
  l.feed({l.peer_seq, l.iss + 2, ACK, 512, {}, {}});
  EXPECT_EQ(l.sock().state(), State::FinWait2);
  l.feed({l.peer_seq, l.iss + 2, FIN | ACK, 512, {}, {}});
  EXPECT_EQ(l.sock().state(), State::TimeWait);
  l.now += 5000;
  l.poll();
  EXPECT_EQ(l.sock().state(), State::Closed);
}

TEST(Stack, CloseDuringTheHandshakeWaitsForIt) {
  Rig r;
  auto o = r.feed({5000, 0, SYN, 65535, kSynOpts, {}});
  const auto iss = o.at(0).seq;
  r.sock().close();
  r.now += 1000;
  o = r.poll();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, SYN | ACK);  // still the SYN-ACK, not a FIN
  o = r.feed({5001, iss + 1, ACK, 512, {}, {}});
  EXPECT_EQ(r.sock().state(), State::FinWait1);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, FIN | ACK);
  EXPECT_EQ(o[0].seq, iss + 1);
}

TEST(Stack, ScaledWindowLimitsWhatIsSent) {
  Rig r;
  r.establish(20);  // 20 << 7 = 2560 bytes
  std::vector<std::uint8_t> data(10000, 7);
  EXPECT_EQ(r.sock().send(data), data.size());
  auto o = r.poll();
  std::size_t sent = 0;
  for (auto& x : o) sent += x.payload.size();
  EXPECT_EQ(sent, 2560u);
  EXPECT_TRUE(std::all_of(o.begin(), o.end(), [](const Out& x) { return x.payload.size() <= 1300 && x.charged; }));
}

TEST(Stack, ZeroWindowIsProbedUntilItOpens) {
  Rig r;
  r.establish(0);
  std::vector<std::uint8_t> data(3000, 9);
  r.sock().send(data);
  EXPECT_TRUE(r.poll().empty());
  r.now += 1000;  // first persist period: the initial RTO
  auto o = r.poll();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].payload.empty());
  EXPECT_EQ(o[0].seq, r.iss);  // one below the first unacknowledged byte
  r.now += 1;
  EXPECT_TRUE(r.poll().empty());
  // The window opens: data flows at once.
  o = r.feed({r.peer_seq, r.iss + 1, ACK, 512, {}, {}});
  std::size_t sent = 0;
  for (auto& x : o) sent += x.payload.size();
  EXPECT_EQ(sent, 3000u);

  // Our own buffer full: the peer's probe is answered with a zero window and nothing is taken.
  Rig full(2600, 1000);
  full.establish();
  full.feed({full.peer_seq, full.iss + 1, ACK, 512, {}, std::vector<std::uint8_t>(2600, 1)});
  o = full.feed({full.peer_seq + 2600, full.iss + 1, ACK, 512, {}, {0xEE}});
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o.back().window, 0);
  EXPECT_EQ(o.back().ack, full.peer_seq + 2600);
  EXPECT_EQ(full.sock().recv_queue(), 2600u);
  // Reading opens the window and says so.
  std::vector<std::uint8_t> sink(2600);
  EXPECT_EQ(full.sock().recv(sink), 2600u);
  o = full.poll();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_GT(o[0].window, 0);
}

TEST(Stack, TimerResendsWithBackoffAndGivesUp) {
  Rig r;
  r.establish();
  std::vector<std::uint8_t> data(100, 3);
  r.sock().send(data);
  auto o = r.poll();
  ASSERT_EQ(o.size(), 1u);
  const auto seq = o[0].seq;
  std::vector<Millis> gaps;
  Millis last = r.now;
  for (int i = 0; i < 40 && r.sock().state() == State::Established; ++i) {
    r.now = *r.stack.poll_at();
    o = r.poll();
    for (auto& x : o) {
      if (x.payload.size() == 100) {
        EXPECT_EQ(x.seq, seq);
        gaps.push_back(r.now - last);
        last = r.now;
      }
    }
  }
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_EQ(gaps[0], 1000u);
  EXPECT_EQ(gaps[1], 2000u);
  EXPECT_EQ(gaps[2], 4000u);
  EXPECT_EQ(r.sock().state(), State::Closed);
  EXPECT_TRUE(o.back().has(RST));
}

TEST(Stack, SackedLossIsResentBeforeTheTimer) {
  Rig r;
  r.establish();
  std::vector<std::uint8_t> data(13000);
  std::iota(data.begin(), data.end(), 0);
  r.sock().send(data);
  auto o = r.poll();
  ASSERT_EQ(o.size(), 10u);  // the initial window
  const std::uint32_t first = o[0].seq;
  // The first segment is lost; three later ones are reported.
  for (int i = 1; i <= 3; ++i) {
    std::vector<std::uint8_t> sack = {1, 1, 5, 10};
    std::uint8_t b[8];
    put32(b, first + 1300);
    put32(b + 4, first + 1300u * static_cast<std::uint32_t>(i + 1));
    sack.insert(sack.end(), b, b + 8);
    r.now += 1;
    o = r.feed({r.peer_seq, first, ACK, 512, sack, {}});
  }
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o[0].seq, first);
  EXPECT_EQ(o[0].payload.size(), 1300u);
  EXPECT_LT(r.now, 2000u);
}

TEST(Stack, OutOfOrderArrivalsAreSackedAndReassembled) {
  Rig r;
  r.establish();
  std::vector<std::uint8_t> a(1000, 'a'), b(1000, 'b');
  auto o = r.feed({r.peer_seq + 1000, r.iss + 1, ACK, 512, {}, b});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, r.peer_seq);
  std::vector<std::uint8_t> sack = {1, 1, 5, 10};
  std::uint8_t blk[8];
  put32(blk, r.peer_seq + 1000);
  put32(blk + 4, r.peer_seq + 2000);
  sack.insert(sack.end(), blk, blk + 8);
  EXPECT_EQ(o[0].opts, sack);
  o = r.feed({r.peer_seq, r.iss + 1, ACK, 512, {}, a});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].ack, r.peer_seq + 2000);
  EXPECT_TRUE(o[0].opts.empty());
  std::vector<std::uint8_t> got(3000);
  got.resize(r.sock().recv(got));
  std::vector<std::uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got, want);
}

TEST(Stack, RefusedDeviceKeepsTheData) {
  Rig r;
  r.establish();
  std::vector<std::uint8_t> data(2000, 1);
  r.sock().send(data);
  r.dev.refuse = true;
  EXPECT_TRUE(r.poll().empty());
  EXPECT_EQ(r.stack.poll_delay(r.now), Millis{0});
  r.dev.refuse = false;
  auto o = r.poll();
  std::size_t sent = 0;
  for (auto& x : o) sent += x.payload.size();
  EXPECT_EQ(sent, 2000u);
}

}  // namespace
}  // namespace talvenor::usertcp
