// The viewer's TCP through the whole data path with the kernel's TCP as the
// viewer: a TUN card in a viewer namespace, the pumps with address
// translation, a link whose channel loops back in memory, the host bridge
// and its user-space TCP, and real sockets to servers on the host side.
// The viewer sees the host's 192.168.77.0/24 as 192.168.2.0/24.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "process.h"
#include "vpn/bridge.h"
#include "vpn/frame.h"
#include "vpn/ip.h"
#include "vpn/link.h"
#include "vpn/tcp_host.h"
#include "vpn/viewer/pump.h"
#include "vpn/viewer/tun.h"

#include "talvenor/rt/task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

namespace talvenor::vpn {
namespace {

using namespace talvenor::vpn::viewer;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string kViewNs = fmt::format("tvt-view-{}", ::getpid());
const std::filesystem::path kHome = std::filesystem::temp_directory_path() / fmt::format("tvt-tcp-{}", ::getpid());
std::string g_skip;
int g_tun_fd = -1;

int run(const std::string& prog, const std::vector<std::string>& args, std::chrono::milliseconds limit = 10s) {
  auto r = talvenor::test::run_process(prog, args, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, limit);
  return r.signaled || r.timed_out ? -1 : r.exit_code;
}
int ip_cmd(const std::vector<std::string>& args) { return run("/usr/sbin/ip", args); }

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Enters the viewer namespace for the calling thread.
bool enter_view() {
  const int ns = ::open(("/run/netns/" + kViewNs).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool ok = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return ok;
}

class Netns : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "network namespaces need root";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = "unshare failed";
      return;
    }
    std::filesystem::create_directories(kHome);
    ::setenv("HOME", kHome.c_str(), 1);
    const std::vector<std::vector<std::string>> host_steps = {
        {"link", "set", "lo", "up"},
        {"netns", "add", kViewNs},
        {"link", "add", "h0", "type", "veth", "peer", "name", "h1"},
        {"addr", "add", "192.168.77.1/24", "dev", "h0"},
        {"link", "set", "h0", "up"},
        {"link", "set", "h1", "up"},
        // Connections there fail at once.
        {"route", "add", "unreachable", "192.168.78.0/24"},
    };
    for (const auto& s : host_steps) {
      if (ip_cmd(s) != 0) {
        g_skip = "ip " + fmt::format("{}", fmt::join(s, " ")) + " failed";
        return;
      }
    }
    // The card is made inside the viewer namespace; this thread comes back after.
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!enter_view()) {
      g_skip = "setns failed";
      return;
    }
    g_tun_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    // As the helper makes the card: runs of segments reach the kernel as one packet.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, "tvtun0", IFNAMSIZ - 1);
    const bool made = g_tun_fd >= 0 && ::ioctl(g_tun_fd, TUNSETIFF, &ifr) == 0;
    ::setns(home, CLONE_NEWNET);
    ::close(home);
    if (!made) {
      g_skip = "no /dev/net/tun";
      return;
    }
    const std::vector<std::vector<std::string>> view_steps = {
        {"-n", kViewNs, "link", "set", "lo", "up"},
        {"-n", kViewNs, "link", "set", "tvtun0", "mtu", "1340", "up"},
        {"-n", kViewNs, "addr", "add", "10.7.0.2/24", "dev", "tvtun0"},
        {"-n", kViewNs, "route", "add", "192.168.2.0/24", "dev", "tvtun0"},
        {"-n", kViewNs, "route", "add", "192.168.78.0/24", "dev", "tvtun0"},
    };
    for (const auto& s : view_steps) {
      if (ip_cmd(s) != 0) {
        g_skip = "viewer namespace set-up failed";
        return;
      }
    }
  }
  void TearDown() override {
    ip_cmd({"netns", "del", kViewNs});
    std::filesystem::remove_all(kHome);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Netns);

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(0xC0A84D01);  // 192.168.77.1
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Host-side servers: 8080 answers "GET /<n>" with n pattern bytes over HTTP;
// 9090 reads to end of file and then answers with the count and a sum (9292
// the same after half a second of reading nothing); 9191 accepts and holds
// connections until the peer closes.
class Servers {
 public:
  Servers() {
    for (auto [port, kind] : {std::pair{8080, 0}, {9090, 1}, {9191, 2}, {9292, 3}}) {
      const int fd = listen_on(static_cast<std::uint16_t>(port));
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, kind] { accept_loop(fd, kind); });
    }
  }
  ~Servers() {
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::atomic<int> held{0};

 private:
  void accept_loop(int fd, int kind) {
    std::vector<std::thread> workers;
    while (!stop_) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      workers.emplace_back([this, c, kind] {
        serve(c, kind);
        ::close(c);
      });
    }
    for (auto& w : workers) w.join();
  }
  void serve(int c, int kind) {
    if (kind == 0) {
      std::string req;
      char b[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) return;
        req.append(b, static_cast<std::size_t>(n));
      }
      const auto sp = req.find(' ');
      const std::uint64_t len = std::stoull(req.substr(sp + 2));
      const auto head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", len);
      if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      std::vector<std::uint8_t> chunk(65536);
      for (std::uint64_t off = 0; off < len && !stop_;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), len - off));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
        std::size_t sent = 0;
        while (sent < n) {
          const auto w = ::send(c, chunk.data() + sent, n - sent, MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += static_cast<std::size_t>(w);
        }
        off += n;
      }
    } else if (kind == 1 || kind == 3) {
      if (kind == 3) std::this_thread::sleep_for(500ms);
      std::uint64_t count = 0, sum = 0;
      std::uint8_t b[65536];
      while (true) {
        const auto n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) sum = sum * 31 + b[i];
        count += static_cast<std::uint64_t>(n);
      }
      const auto reply = fmt::format("{} {}", count, sum);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else {
      ++held;
      char b[64];
      while (::recv(c, b, sizeof b, 0) > 0) {
      }
      --held;
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// The link's channel: every frame the host sends goes straight to the card writer.
class LoopChannel : public link::Channel {
 public:
  explicit LoopChannel(rt::Sender<Bytes> to_card) : to_card_(std::move(to_card)) {}
  std::expected<void, std::string> send_binary(std::span<const std::uint8_t> bytes) override {
    auto f = frame::decode(bytes);
    if (f) {
      if (auto* p = std::get_if<frame::Packet>(&*f)) (void)to_card_.try_send(Bytes(p->body.begin(), p->body.end()));
    }
    return {};
  }
  std::expected<void, std::string> close() override {
    to_card_.close();
    return {};
  }

 private:
  rt::Sender<Bytes> to_card_;
};

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    stats_ = std::make_shared<tcp_host::Stats>();
    auto [to_card_tx, to_card_rx] = rt::unbounded<Bytes>();
    auto [to_link_tx, to_link_rx] = rt::bounded<Bytes>(256);
    auto [inbox, inbox_rx] = link::VpnInbox::create("view-1");
    inbox_ = inbox;
    link_ = std::make_shared<link::VpnLink>(std::make_shared<LoopChannel>(to_card_tx), inbox);
    bridge::Gate gate;
    gate.shared = {net_info::Net{0xC0A84D00, 24}, net_info::Net{0xC0A84E00, 24}};
    bridge::Options opts;
    opts.tcp_stats = stats_;
    opts.resolv_conf = kHome / "resolv.conf";
    ASSERT_TRUE(bridge::spawn(runtime_.executor(), bridge_threads_, "view-1", link_, std::move(inbox_rx), [gate] { return gate; }, {},
                              opts));
    const int fd = ::dup(g_tun_fd);
    auto devices = tun::LinuxTun::split(fd);
    ASSERT_TRUE(devices) << devices.error().text;
    table_ = std::make_shared<pump::SharedTable>();
    table_->replace(addr_map::AddressTable({addr_map::Block{{0xC0A80200, 24}, {0xC0A84D00, 24}}}));
    pumps_.emplace(pump::spawn("view-1", std::move(devices->first), std::move(devices->second), table_,
                               std::move(to_link_tx), std::move(to_card_rx), false));
    feeder_ = std::thread([rx = std::move(to_link_rx), inbox]() mutable {
      while (true) {
        auto p = rx.blocking_recv(200ms);
        if (!p) {
          if (p.error() == rt::RecvError::closed) break;
          continue;
        }
        inbox->deliver_packet(*p);
      }
    });
  }
  void TearDown() override {
    if (pumps_) pumps_->stop();
    if (feeder_.joinable()) feeder_.join();
    if (inbox_) inbox_->close_queue();
    run("/usr/sbin/nft", {"delete", "table", "inet", "tvloss"});
    ip_cmd({"netns", "exec", kViewNs, "/usr/sbin/nft", "delete", "table", "inet", "tvloss"});
  }

  // Runs `fn` on a thread inside the viewer namespace.
  template <typename F>
  auto in_view(F fn) {
    using R = decltype(fn());
    R result{};
    std::thread t([&] {
      if (enter_view()) result = fn();
    });
    t.join();
    return result;
  }

  static int connect_view(std::uint32_t addr, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(addr);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      const int e = errno;
      ::close(fd);
      return -e;
    }
    return fd;
  }

  // `size` bytes to `port`, then a half-close; the reply must give their count and sum.
  void upload(std::uint16_t port, std::size_t size);

  void fetch_and_check(std::uint64_t size) {
    const auto out = kHome / "fetched";
    std::filesystem::remove(out);
    const int rc = run("/usr/sbin/ip",
                       {"netns", "exec", kViewNs, "/usr/bin/curl", "-s", "-S", "--max-time", "300", "-o", out.string(),
                        fmt::format("http://192.168.2.1:8080/{}", size)},
                       320s);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(std::filesystem::file_size(out), size);
    std::ifstream in(out, std::ios::binary);
    std::vector<char> buf(1 << 20);
    std::uint64_t off = 0;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<std::uint8_t>(buf[i]) != pattern(off + i)) FAIL() << "byte " << off + i << " differs";
      }
      off += n;
    }
    EXPECT_EQ(off, size);
    std::filesystem::remove(out);
  }

  rt::Runtime runtime_;
  rt::ThreadSet bridge_threads_;  // goes before the runtime its bridge posts to
  Servers servers_;
  std::shared_ptr<tcp_host::Stats> stats_;
  std::shared_ptr<link::VpnInbox> inbox_;
  std::shared_ptr<link::VpnLink> link_;
  std::shared_ptr<pump::SharedTable> table_;
  std::optional<pump::PumpHandle> pumps_;
  std::thread feeder_;
};

TEST_F(Tunnel, BulkDownloadArrivesIntact) { fetch_and_check(100ull << 20); }

TEST_F(Tunnel, BulkDownloadSurvivesLoss) {
  // 2% of what the viewer's kernel takes from the card and gives to it is lost.
  const auto nft = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", kViewNs, "/usr/sbin/nft"});
    return ip_cmd(args);
  };
  ASSERT_EQ(nft({"add", "table", "inet", "tvloss"}), 0);
  for (const auto& [hook, dir] : {std::pair{"input", "iifname"}, {"output", "oifname"}}) {
    ASSERT_EQ(nft({"add", "chain", "inet", "tvloss", hook, fmt::format("{{ type filter hook {} priority 0; }}", hook)}), 0);
    ASSERT_EQ(nft({"add", "rule", "inet", "tvloss", hook, dir, "tvtun0", "numgen", "random", "mod", "100", "<", "2", "drop"}), 0);
  }
  fetch_and_check(100ull << 20);
}

TEST_F(Tunnel, UploadAndHalfCloseReachTheDestination) { upload(9090, 8u << 20); }

TEST_F(Tunnel, UploadToADestinationThatStallsResumesWhenItReads) {
  // More than the destination's buffers hold while it reads nothing: the
  // host's writes find no room and must go on once there is.
  upload(9292, 32u << 20);
}

void Tunnel::upload(std::uint16_t port, std::size_t size) {
  auto reply = in_view([&]() -> std::string {
    const int fd = connect_view(0xC0A80201, port);
    if (fd < 0) return fmt::format("connect: {}", std::strerror(-fd));
    std::vector<std::uint8_t> data(size);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
      data[i] = pattern(i * 7);
      sum = sum * 31 + data[i];
    }
    for (std::size_t off = 0; off < size;) {
      const auto n = ::send(fd, data.data() + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) return "send failed";
      off += static_cast<std::size_t>(n);
    }
    // The server answers only after it has seen our FIN.
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char b[256];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<std::size_t>(n));
    ::close(fd);
    return got == fmt::format("{} {}", size, sum) ? "ok" : "reply: " + got;
  });
  EXPECT_EQ(reply, "ok");
}

TEST_F(Tunnel, RefusedAndUnreachableAreReset) {
  const auto errs = in_view([&] {
    return std::pair{connect_view(0xC0A80201, 9), connect_view(0xC0A84E05, 80)};
  });
  EXPECT_EQ(errs.first, -ECONNREFUSED);
  EXPECT_EQ(errs.second, -ECONNREFUSED);
  EXPECT_TRUE(wait_until([&] { return stats_->unreachable.load() == 2; }, 20s));
  EXPECT_EQ(stats_->connected.load(), 0u);
}

TEST_F(Tunnel, SixtyFourFlowsAndTheNextIsRefused) {
  const auto result = in_view([&] {
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
      const int fd = connect_view(0xC0A80201, 9191);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    const bool all = fds.size() == 64 && wait_until([&] { return servers_.held.load() == 64; }, 30s);
    const int extra = connect_view(0xC0A80201, 9191);
    for (int fd : fds) ::close(fd);
    return std::pair{all, extra};
  });
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, -ECONNREFUSED);
  EXPECT_EQ(stats_->rejected.load(), 1u);
  // Closed flows free their places.
  EXPECT_TRUE(wait_until([&] { return stats_->flows.load() == 0 && servers_.held.load() == 0; }, 60s));
  const int again = in_view([&] {
    const int fd = connect_view(0xC0A80201, 9191);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : fd;
  });
  EXPECT_EQ(again, 0);
}

TEST_F(Tunnel, ManyConnectionsAtOnceEachCarryTheirOwnBytes) {
  // Up to the ceiling at the same time, half uploads and half downloads.
  constexpr int kConns = 64;
  std::vector<std::string> results(kConns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      if (!enter_view()) return;
      const bool upload = i % 2 == 0;
      const int fd = connect_view(0xC0A80201, upload ? 9090 : 8080);
      if (fd < 0) {
        results[i] = fmt::format("connect: {}", std::strerror(-fd));
        return;
      }
      const std::size_t size = 1000 + 3000 * static_cast<std::size_t>(i);
      std::string expect, request;
      if (upload) {
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < size; ++k) {
          request.push_back(static_cast<char>(pattern(k + static_cast<std::size_t>(i))));
          sum = sum * 31 + static_cast<std::uint8_t>(request.back());
        }
        expect = fmt::format("{} {}", size, sum);
      } else {
        request = fmt::format("GET /{} HTTP/1.1\r\n\r\n", size);
        expect = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size);
        for (std::size_t k = 0; k < size; ++k) expect.push_back(static_cast<char>(pattern(k)));
      }
      for (std::size_t off = 0; off < request.size();) {
        const auto n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (upload) ::shutdown(fd, SHUT_WR);
      std::string got;
      char b[4096];
      ssize_t n;
      while ((n = ::recv(fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<std::size_t>(n));
      ::close(fd);
      results[i] = got == expect ? "ok" : fmt::format("{} bytes, {} expected", got.size(), expect.size());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(results[i], "ok") << "connection " << i;
  EXPECT_EQ(stats_->connected.load(), static_cast<std::uint64_t>(kConns));
  EXPECT_EQ(stats_->rejected.load(), 0u);
  EXPECT_TRUE(wait_until([&] { return stats_->flows.load() == 0; }, 30s));
}

// The TCP host on its own, fed segments made by hand, for what a kernel as
// the viewer would not do on cue.
class HostAlone : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kViewer = 0x0A070002, kDest = 0xC0A84D01;  // 10.7.0.2, 192.168.77.1
  static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto [wire, small, bulk] = link::WireTx::create(64);
    wire_.emplace(std::move(wire));
    small_.emplace(std::move(small));
    bulk_.emplace(std::move(bulk));
    stats_ = std::make_shared<tcp_host::Stats>();
    to_host_.emplace(tcp_host::spawn(runtime_.executor(), "alone", *wire_, nullptr,
                                     tcp_host::Options{.connect_timeout = 300ms, .stats = stats_}));
  }

  void send(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    Bytes tcp(20, 0);
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
      tcp[at] = static_cast<std::uint8_t>(v >> 8);
      tcp[at + 1] = static_cast<std::uint8_t>(v);
    };
    put16(0, sport);
    put16(2, dport);
    put16(4, static_cast<std::uint16_t>(seq >> 16));
    put16(6, static_cast<std::uint16_t>(seq));
    put16(8, static_cast<std::uint16_t>(ack >> 16));
    put16(10, static_cast<std::uint16_t>(ack));
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    put16(14, 65535);
    put16(16, ip::transport_checksum(ip::from_u32(kViewer), ip::from_u32(kDest), 6, tcp));
    ASSERT_TRUE(to_host_->blocking_send(ip::build_ipv4(ip::from_u32(kViewer), ip::from_u32(kDest), 6, tcp)));
  }

  struct Reply {
    std::uint8_t flags = 0;
    std::uint32_t seq = 0, ack = 0;
  };
  // The host's next segment to the viewer's `port`, if one comes within 5 s.
  std::optional<Reply> reply_to(std::uint16_t port) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      for (auto* lane : {&*small_, &*bulk_}) {
        auto p = lane->blocking_recv(20ms);
        if (!p || p->size() < 40) continue;
        const std::size_t hl = static_cast<std::size_t>((*p)[0] & 0x0F) * 4;
        const auto at = [&](std::size_t i) { return std::uint32_t{(*p)[hl + i]}; };
        if (((at(2) << 8) | at(3)) != port) continue;
        return Reply{static_cast<std::uint8_t>(at(13)), (at(4) << 24) | (at(5) << 16) | (at(6) << 8) | at(7),
                     (at(8) << 24) | (at(9) << 16) | (at(10) << 8) | at(11)};
      }
    }
    return std::nullopt;
  }

  rt::Runtime runtime_;
  std::optional<link::WireTx> wire_;
  std::optional<rt::Receiver<Bytes>> small_, bulk_;
  std::optional<rt::Sender<Bytes>> to_host_;
  std::shared_ptr<tcp_host::Stats> stats_;
};

TEST_F(HostAlone, ConnectPastItsTimeLimitIsResetWhateverTheViewerSendsMeanwhile) {
  // A listener whose one place is taken drops every further SYN, so the host's connect hangs.
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9300);
  at.sin_addr.s_addr = htonl(kDest);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  send(40001, 9300, 1000, 0, kSyn);
  // While the host connects, the viewer gives up and tries again: neither changes anything.
  send(40001, 9300, 1001, 0, kRst);
  send(40001, 9300, 1000, 0, kSyn);
  const auto r = reply_to(40001);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->flags & kRst);
  EXPECT_EQ(r->ack, 1001u);
  EXPECT_EQ(stats_->unreachable.load(), 1u);
  EXPECT_EQ(stats_->connected.load(), 0u);
  EXPECT_TRUE(wait_until([&] { return stats_->flows.load() == 0; }, 5s));
  ::close(filler);
  ::close(l);
}

TEST_F(HostAlone, ViewerResetRightAfterSetUpEndsTheRealConnection) {
  const int l = listen_on(9301);
  ASSERT_GE(l, 0);
  send(40002, 9301, 5000, 0, kSyn);
  const auto r = reply_to(40002);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, kSyn | kAck);
  EXPECT_EQ(r->ack, 5001u);
  pollfd p{l, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  // The viewer is gone before its ACK: its reset ends the flow and the real connection.
  send(40002, 9301, 5001, 0, kRst);
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[16];
  EXPECT_EQ(::recv(c, b, sizeof b, 0), 0);
  EXPECT_TRUE(wait_until([&] { return stats_->flows.load() == 0; }, 5s));
  EXPECT_EQ(stats_->connected.load(), 1u);
  ::close(c);
  ::close(l);
}

}  // namespace
}  // namespace talvenor::vpn
