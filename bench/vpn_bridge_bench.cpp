// UDP through the host bridge, viewer packets in and echo replies out, over
// the data channel and over sealed datagrams, beside a plain UDP socket pair
// against the same echo server on 127.0.0.1. Each tunnel case also measures
// the plain pair right after itself and reports its rate as x_plain.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "talvenor/rt/thread_set.h"
#include "vpn/bridge.h"
#include "vpn/dgram_path.h"
#include "vpn/ip.h"
#include "vpn/link.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace talvenor;
using namespace talvenor::vpn;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Packets sent before any reply is read. The tunnel and plain loops share this figure, so their
// rates compare the same burst size.
constexpr int kWindow = 32;

// Data channel in memory: a send runs the other side's ingest directly on the caller's thread. The
// weak pointer keeps no inbox alive; once the peer is gone, bytes are dropped and the send still
// reports success.
class Channel final : public link::Channel {
 public:
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes) override {
    if (auto p = peer.lock()) p->ingest(bytes, false);
    return {};
  }
  std::expected<void, std::string> close() override { return {}; }
  std::weak_ptr<link::VpnInbox> peer;
};

// Datagram path in memory. Each end owns the queue it receives from, and send pushes a copy into
// the peer's queue. The two ends point at each other, so a strong pointer would form a cycle that
// is never freed.
class Endpoint final : public dgram_path::Endpoint {
 public:
  std::expected<void, std::string> send(std::span<const std::uint8_t> d) override {
    // The result is ignored, so a refused push looks to the caller like a datagram lost on the
    // way.
    if (auto p = peer.lock()) (void)p->tx.try_send(Bytes(d.begin(), d.end()));
    return {};
  }
  boost::asio::awaitable<std::expected<Bytes, RecvFail>> receive() override {
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(RecvFail{false, "closed"});
    co_return std::move(*got);
  }
  std::optional<Bytes> try_receive() override {
    auto got = rx.try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  // Closes this end's own receive queue, the one the peer pushes into, and leaves the peer's queue
  // open.
  void close() override { tx.close(); }
  std::uint64_t dropped() const override { return 0; }
  std::weak_ptr<Endpoint> peer;
  std::pair<rt::Sender<Bytes>, rt::Receiver<Bytes>> ch = rt::unbounded<Bytes>();
  // Both references are bound to ch, which must therefore stay declared above them.
  rt::Sender<Bytes>& tx = ch.first;
  rt::Receiver<Bytes>& rx = ch.second;
};

class Transport final : public dgram_path::Transport {
 public:
  explicit Transport(std::shared_ptr<Endpoint> e) : e_(std::move(e)) {}
  // Returns n bytes of value 3 whatever the label, so both ends get identical material without a
  // handshake.
  std::expected<Bytes, std::string> export_material(std::string_view, std::size_t n) override { return Bytes(n, 3); }
  std::expected<std::shared_ptr<dgram_path::Endpoint>, std::string> open_endpoint(std::uint8_t) override { return e_; }
  bool claim() override { return true; }

 private:
  std::shared_ptr<Endpoint> e_;
};

// UDP echo server on a loopback port the kernel picks: bind asks for port 0 and getsockname reads
// back the real one. The thread starts last in the constructor, once the socket is ready.
struct Echo {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  std::atomic<bool> running{true};
  std::thread thread;
  Echo() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
    // 100 ms receive timeout. Without it recvfrom could block forever on a quiet socket, and the
    // loop would never look at running again.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([this] {
      std::uint8_t buf[2048];
      while (running.load()) {
        sockaddr_in from{};
        socklen_t l = sizeof from;
        const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n > 0) ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), l);
      }
    });
  }
  // Joins before closing, so the thread never uses a closed descriptor; the wait is about one
  // receive timeout at most.
  ~Echo() {
    running.store(false);
    thread.join();
    ::close(fd);
  }
};

// Built on the first call and shared by every case until the program exits.
Echo& echo() {
  static Echo e;
  return e;
}

// Builds the viewer's packet: an 8-byte UDP header and filler, wrapped in IPv4 as protocol 17.
// Ports and length go high byte first: source 0x9C40 is 40000, and a 1200-byte payload gives
// length 1208, stored as 0x04, 0xB8. A zero checksum means none was computed, which UDP over IPv4
// allows.
Bytes udp(std::uint16_t dport, std::size_t payload) {
  Bytes seg(8 + payload, 0x61);
  seg[0] = 0x9C;
  seg[1] = 0x40;
  seg[2] = static_cast<std::uint8_t>(dport >> 8);
  seg[3] = static_cast<std::uint8_t>(dport);
  seg[4] = static_cast<std::uint8_t>(seg.size() >> 8);
  seg[5] = static_cast<std::uint8_t>(seg.size());
  seg[6] = seg[7] = 0;
  return ip::build_ipv4({10, 8, 0, 2}, {127, 0, 0, 1}, 17, seg);
}

struct Tunnel {
  boost::asio::io_context io;
  std::vector<std::thread> threads;
  std::shared_ptr<link::VpnLink> host, viewer;
  std::optional<rt::Receiver<link::Bytes>> replies;

  explicit Tunnel(bool datagrams) {
    // Keeps io.run() from returning while nothing is queued yet, as the threads start before the
    // links exist.
    auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(io.get_executor());
    for (int i = 0; i < 3; ++i) threads.emplace_back([this, guard] { io.run(); });
    work_ = guard;
    auto hc = std::make_shared<Channel>(), vc = std::make_shared<Channel>();
    auto [hin, hrx] = link::VpnInbox::create("bench");
    auto [vin, vrx] = link::VpnInbox::create("viewer");
    // Crossed on purpose: what the host sends lands in the viewer's inbox, and the reverse.
    hc->peer = vin;
    vc->peer = hin;
    host = std::make_shared<link::VpnLink>(hc, hin);
    viewer = std::make_shared<link::VpnLink>(vc, vin);
    replies.emplace(std::move(vrx));
    bridge::Gate gate;
    gate.shared = {net_info::Net{0x7F000000, 8}};
    bridge::spawn(io.get_executor(), threads_, "bench", host, std::move(hrx), [gate] { return gate; }, [] {});
    if (datagrams) {
      auto he = std::make_shared<Endpoint>(), ve = std::make_shared<Endpoint>();
      he->peer = ve;
      ve->peer = he;
      dgram_path::Timing t;
      t.probe_wait = 50ms;
      dgram_path::spawn(io.get_executor(), "bench", std::make_shared<Transport>(he), false, host, t);
      dgram_path::spawn(io.get_executor(), "viewer", std::make_shared<Transport>(ve), true, viewer, t);
      // Waits up to 200 x 10 ms, two seconds, for both ends to have a datagram path, then goes on
      // either way; the datagram_frames counter shows what the path carried.
      for (int i = 0; i < 200 && !(host->has_dgram() && viewer->has_dgram()); ++i) std::this_thread::sleep_for(10ms);
    }
  }
  ~Tunnel() {
    host->close();
    viewer->close();
    work_.reset();
    // This ends run(): each thread's function holds its own copy of the guard, so dropping work_
    // alone would not. The joins must finish before io is destroyed.
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Sends one window, then counts replies. Waiting on the future keeps the packet reference valid
  // for the coroutine, and must not happen on an io thread. A reply missing for one second ends
  // the round early; replies are not matched to packets, so a late one counts in the next round.
  std::size_t round(const Bytes& packet) {
    boost::asio::co_spawn(
        io,
        [this, &packet]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kWindow; ++i) (void)co_await viewer->send_packet(packet);
        },
        boost::asio::use_future)
        .get();
    std::size_t got = 0;
    for (int i = 0; i < kWindow; ++i) {
      if (!replies->blocking_recv(1s)) break;
      ++got;
    }
    return got;
  }

 private:
  std::shared_ptr<void> work_;
  // The bridge's reader may still be blocked when the rig goes: left running.
  rt::ThreadSet& threads_ = *new rt::ThreadSet;
};

// Echoes a second over a plain socket pair against the same echo server,
// `rounds` windows of kWindow.
double plain_rate(std::size_t payload, int rounds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The first call to echo() also starts the server.
  to.sin_port = htons(echo().port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes buf(payload, 0x61), in(2048);
  std::size_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < kWindow; ++i) ::send(fd, buf.data(), buf.size(), 0);
    for (int i = 0; i < kWindow; ++i) {
      // A timeout gives up on the rest of the window, as in Tunnel::round.
      if (::recv(fd, in.data(), in.size(), 0) <= 0) break;
      ++total;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return s > 0 ? static_cast<double>(total) / s : 0;
}

void run_tunnel(benchmark::State& state, bool datagrams) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  // Set up before the clock starts, so opening the paths is not measured.
  Tunnel tunnel(datagrams);
  const auto packet = udp(echo().port, payload);
  std::size_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) total += tunnel.round(packet);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts echoes received, not packets sent, so loss lowers the rate. Bytes are payload in one
  // direction, without headers.
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * payload));
  state.counters["datagram_frames"] = static_cast<double>(tunnel.viewer->datagram_frames());
  // The plain pair right after, in the same run: the tunnel's rate as a share of it.
  const double plain = plain_rate(payload, 500);
  // For example, 48,000 echoes in 2 s is 24,000 a second; beside a plain rate of 96,000 that gives
  // 0.25.
  state.counters["x_plain"] = plain > 0 && s > 0 ? static_cast<double>(total) / s / plain : 0;
}

void BM_BridgeDataChannel(benchmark::State& state) { run_tunnel(state, false); }
void BM_BridgeSealedDatagrams(benchmark::State& state) { run_tunnel(state, true); }

// The same exchange as plain_rate, but timed by the library and reported as a case of its own.
void BM_PlainUdpPair(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo().port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes buf(payload, 0x61), in(2048);
  std::size_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) ::send(fd, buf.data(), buf.size(), 0);
    for (int i = 0; i < kWindow; ++i) {
      if (::recv(fd, in.data(), in.size(), 0) <= 0) break;
      ++total;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * payload));
}

// The argument is the payload size in bytes. Real time is used because much of the work runs on
// other threads, which the benchmark thread's CPU time would miss.
BENCHMARK(BM_BridgeDataChannel)->Arg(64)->Arg(1200)->UseRealTime();
BENCHMARK(BM_BridgeSealedDatagrams)->Arg(64)->Arg(1200)->UseRealTime();
BENCHMARK(BM_PlainUdpPair)->Arg(64)->Arg(1200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
