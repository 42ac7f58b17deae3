// The link and the datagram path between two in-memory ends: a data channel
// that hands each message to the other side's inbox, and an ICE endpoint
// pair that can lose and duplicate datagrams.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/dgram_path.h"
#include "vpn/link.h"

#include "support/runtime.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

namespace talvenor::vpn {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::eventually;
using Bytes = std::vector<std::uint8_t>;

// The data channel: every binary message goes to the peer's inbox.
class FakeChannel final : public link::Channel {
 public:
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    if (closed) return std::unexpected(std::string("closed"));
    sent.emplace_back(bytes.begin(), bytes.end());
    if (auto p = peer.lock()) p->ingest(bytes, false);
    return {};
  }
  std::expected<void, std::string> close() override {
    std::lock_guard lock(mu);
    closed = true;
    return {};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::mutex mu;
  std::weak_ptr<link::VpnInbox> peer;
  std::vector<Bytes> sent;
  bool closed = false;
};

class FakeEndpoint final : public dgram_path::Endpoint {
 public:
  FakeEndpoint() {
    auto [tx, rx] = rt::unbounded<Bytes>();
    tx_ = std::move(tx);
    rx_ = std::make_shared<rt::Receiver<Bytes>>(std::move(rx));
  }
  std::expected<void, std::string> send(std::span<const std::uint8_t> datagram) override {
    if (failing.load()) return std::unexpected(std::string("endpoint down"));
    auto p = peer.lock();
    if (!p) return {};
    Bytes d(datagram.begin(), datagram.end());
    const int copies = filter ? filter(d) : 1;
    for (int i = 0; i < copies; ++i) (void)p->tx_.try_send(d);
    return {};
  }
  boost::asio::awaitable<std::expected<Bytes, RecvFail>> receive() override {
    auto got = co_await rx_->recv();
    if (!got) co_return std::unexpected(RecvFail{false, "closed"});
    co_return std::move(*got);
  }
  void close() override { tx_.close(); }
  std::uint64_t dropped() const override { return 0; }

  std::weak_ptr<FakeEndpoint> peer;
  std::function<int(const Bytes&)> filter;  // copies to deliver
  std::atomic<bool> failing{false};

 private:
  rt::Sender<Bytes> tx_ = rt::unbounded<Bytes>().first;
  std::shared_ptr<rt::Receiver<Bytes>> rx_;
};

class FakeTransport final : public dgram_path::Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::expected<Bytes, std::string> export_material(std::string_view label, std::size_t length) override {
    EXPECT_EQ(label, "talvenor vpn datagram v1");
    return Bytes(length, 0x5A);
  }
  std::expected<std::shared_ptr<dgram_path::Endpoint>, std::string> open_endpoint(std::uint8_t first) override {
    EXPECT_EQ(first, 0x56);
    return endpoint_;
  }
  bool claim() override { return !claimed_.exchange(true); }

 private:
  std::shared_ptr<FakeEndpoint> endpoint_;
  std::atomic<bool> claimed_{false};
};

struct End {
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<link::VpnInbox> inbox;
  std::optional<rt::Receiver<link::Bytes>> packets;
  std::shared_ptr<link::VpnLink> link;
  std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>();

  explicit End(const std::string& label) {
    auto [i, rx] = link::VpnInbox::create(label);
    inbox = i;
    packets.emplace(std::move(rx));
    link = std::make_shared<link::VpnLink>(channel, inbox);
  }
};

struct Pair {
  End host{"host"}, viewer{"viewer"};
  Pair() {
    host.channel->peer = viewer.inbox;
    viewer.channel->peer = host.inbox;
    host.endpoint->peer = viewer.endpoint;
    viewer.endpoint->peer = host.endpoint;
  }
};

dgram_path::Timing fast() {
  dgram_path::Timing t;
  t.key_wait = 10ms;
  t.probe_wait = 150ms;
  return t;
}

std::expected<void, link::SendError> send(webrtc::testing::Runtime& rt, link::VpnLink& l, Bytes packet) {
  return boost::asio::co_spawn(
             rt.executor(),
             [&l, packet = std::move(packet)]() -> boost::asio::awaitable<std::expected<void, link::SendError>> {
               co_return co_await l.send_packet(packet);
             },
             boost::asio::use_future)
      .get();
}

Bytes numbered(std::uint32_t n, std::size_t size = 40) {
  Bytes p(size, 0);
  p[0] = 0x45;
  for (int i = 0; i < 4; ++i) p[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return p;
}

std::vector<Bytes> drain(rt::Receiver<link::Bytes>& rx) {
  std::vector<Bytes> out;
  while (auto p = rx.try_recv()) out.push_back(std::move(*p));
  return out;
}

TEST(Link, SendLimitsAndInboxOutcomes) {
  webrtc::testing::Runtime rt{2};
  Pair pair;
  auto empty = send(rt, *pair.host.link, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "cerceveleme hatasi: paket cercevesi govdesiz");
  EXPECT_EQ(send(rt, *pair.host.link, Bytes(1501, 0x45)).error().frame.value, 1501u);
  EXPECT_EQ(pair.host.link->sent_frames(), 0u);
  ASSERT_TRUE(send(rt, *pair.host.link, Bytes(1500, 0x45)));
  EXPECT_EQ(pair.host.link->sent_bytes(), 1501u);
  EXPECT_EQ(pair.viewer.inbox->delivered_bytes(), 1500u);

  using K = link::Ingest::Kind;
  auto& in = *pair.viewer.inbox;
  EXPECT_EQ(in.ingest(Bytes{0x11}, false).kind, K::KeepAlive);
  EXPECT_EQ(in.ingest(Bytes{0x19, 0, 0, 0, 0, 0, 0, 0, 5, 0, 3}, false).kind, K::UnexpectedProbe);
  EXPECT_EQ(in.ingest(Bytes{'h', 'i'}, true).kind, K::UnexpectedText);
  EXPECT_EQ(in.ingest(Bytes{0x13, 2}, false).kind, K::BadNetInfo);
  EXPECT_EQ(in.ingest(Bytes{0x21}, false).error.kind, frame::FrameError::Kind::UnsupportedVersion);
  EXPECT_EQ(in.invalid(), 4u);
  // The queue holds 512 packets; the one after that is dropped, not waited for.
  for (int i = 1; i < 512; ++i) ASSERT_EQ(in.ingest(Bytes{0x10, 0x45}, false).kind, K::Delivered);
  EXPECT_EQ(in.ingest(Bytes{0x10, 0x45}, false).kind, K::Dropped);
  EXPECT_EQ(in.dropped(), 1u);

  auto [wire, small, bulk] = link::WireTx::create(4);
  ASSERT_TRUE(wire.blocking_send(Bytes(128)));
  ASSERT_TRUE(wire.blocking_send(Bytes(129)));
  EXPECT_EQ(small.try_recv()->size(), 128u);
  EXPECT_EQ(bulk.try_recv()->size(), 129u);
}

TEST(DgramPath, ProbedPathCarriesSmallPacketsAndRecoversLosses) {
  log::testing::CaptureLogs logs("info");
  webrtc::testing::Runtime rt{2};
  Pair pair;
  dgram_path::spawn(rt.executor(), "host", std::make_shared<FakeTransport>(pair.host.endpoint), false, pair.host.link,
                    fast());
  dgram_path::spawn(rt.executor(), "viewer", std::make_shared<FakeTransport>(pair.viewer.endpoint), true,
                    pair.viewer.link, fast());
  ASSERT_TRUE(eventually([&] { return pair.host.link->has_dgram() && pair.viewer.link->has_dgram(); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] datagram yolu ACILDI (host)"); }));
  (void)drain(*pair.viewer.packets);

  // The 50th packet is lost once, every 7th datagram arrives twice.
  std::atomic<int> seen{0};
  pair.host.endpoint->filter = [&](const Bytes&) {
    const int n = ++seen;
    if (n == 50) return 0;
    return n % 7 == 0 ? 2 : 1;
  };
  const auto channel_before = pair.host.channel->count();
  for (std::uint32_t i = 1; i <= 100; ++i) ASSERT_TRUE(send(rt, *pair.host.link, numbered(i)));
  EXPECT_EQ(pair.host.channel->count(), channel_before);
  EXPECT_EQ(pair.host.link->datagram_frames(), 100u);

  std::vector<Bytes> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& p : drain(*pair.viewer.packets)) got.push_back(std::move(p));
    return got.size() >= 100;
  }));
  std::set<std::uint32_t> numbers;
  for (const auto& p : got) numbers.insert((std::uint32_t{p[4]} << 24) | (p[5] << 16) | (p[6] << 8) | p[7]);
  EXPECT_EQ(numbers.size(), 100u);  // duplicates were refused, the lost one came again
  EXPECT_EQ(got.size(), 100u);
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] telafi gonderildi (host): 1 datagram"); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] telafi istendi (#1, viewer): 1 eksik sayac"); }));

  // Frames of 1376 bytes or more stay on the channel.
  const auto before = pair.host.channel->count();
  ASSERT_TRUE(send(rt, *pair.host.link, Bytes(1374, 0x45)));
  EXPECT_EQ(pair.host.channel->count(), before);
  ASSERT_TRUE(send(rt, *pair.host.link, Bytes(1375, 0x45)));
  EXPECT_EQ(pair.host.channel->count(), before + 1);
  EXPECT_TRUE(pair.host.link->dgram_diag().has_value());

  // A failing datagram send falls back to the channel with the same packet.
  pair.host.endpoint->failing = true;
  const auto delivered = pair.viewer.inbox->delivered();
  ASSERT_TRUE(send(rt, *pair.host.link, numbered(500)));
  ASSERT_TRUE(send(rt, *pair.host.link, numbered(501)));
  EXPECT_FALSE(pair.host.link->has_dgram());
  // The two big packets before may still be on their way: count at least these two.
  EXPECT_TRUE(eventually([&] { return pair.viewer.inbox->delivered() >= delivered + 2; }));
  EXPECT_EQ(logs.count("[VPN] datagram yolu birakildi (host)"), 1u);

  pair.viewer.link->close();
  EXPECT_FALSE(pair.viewer.link->dgram_delivery());
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] datagram okuma dongusu bitti (viewer)"); }));
}

TEST(DgramPath, UnansweredProbesLeaveTheChannel) {
  log::testing::CaptureLogs logs("info");
  webrtc::testing::Runtime rt{2};
  Pair pair;
  // The viewer runs no path: nothing answers the host's probes.
  dgram_path::spawn(rt.executor(), "host", std::make_shared<FakeTransport>(pair.host.endpoint), false, pair.host.link,
                    fast());
  ASSERT_TRUE(eventually([&] { return logs.contains("[VPN] datagram yolu acilmadi (host)"); }));
  EXPECT_FALSE(pair.host.link->has_dgram());
  ASSERT_TRUE(send(rt, *pair.host.link, numbered(1)));
  EXPECT_EQ(pair.host.link->datagram_frames(), 0u);
  EXPECT_EQ(pair.viewer.inbox->delivered(), 1u);

  // A second path on the same connection would reuse the first one's keys.
  auto transport = std::make_shared<FakeTransport>(pair.viewer.endpoint);
  ASSERT_TRUE(transport->claim());
  dgram_path::spawn(rt.executor(), "again", transport, true, pair.viewer.link, fast());
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] datagram yolu kurulamadi (again)"); }));
}


// The read loop's liveness check runs on the path's clock: a tick with the
// link in place changes nothing, the first tick after the link has gone ends
// the loop even though no datagram arrives.
TEST(DgramPath, ReadLoopEndsAtTheFirstLivenessTickWithoutItsLink) {
  log::testing::CaptureLogs logs("info");
  webrtc::testing::Runtime rt{2};
  rt::ManualClock clock;
  Pair pair;
  const auto timing = fast();
  dgram_path::spawn(rt.executor(), "host", std::make_shared<FakeTransport>(pair.host.endpoint), false, pair.host.link,
                    timing, &clock);
  dgram_path::spawn(rt.executor(), "viewer", std::make_shared<FakeTransport>(pair.viewer.endpoint), true,
                    pair.viewer.link, timing, &clock);
  // Each end waits out its first probe and arms its liveness check.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 4; }));
  clock.advance(timing.probe_wait);
  ASSERT_TRUE(eventually([&] { return pair.host.link->has_dgram() && pair.viewer.link->has_dgram(); }));

  clock.advance(timing.liveness);
  ASSERT_TRUE(send(rt, *pair.host.link, numbered(1)));
  EXPECT_TRUE(eventually([&] { return pair.viewer.inbox->delivered() == 1; }));
  EXPECT_EQ(pair.host.link->datagram_frames(), 1u);
  EXPECT_FALSE(logs.contains("[VPN] datagram okuma dongusu bitti"));

  // Gone without a close: only the liveness tick can notice.
  pair.viewer.link.reset();
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 2; }));
  clock.advance(timing.liveness);
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] datagram okuma dongusu bitti (viewer)"); }));
  EXPECT_FALSE(logs.contains("[VPN] datagram okuma dongusu bitti (host)"));
}

}  // namespace
}  // namespace talvenor::vpn
