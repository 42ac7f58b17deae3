// The user-space TCP host alone over a TUN path, beside the kernel's own TCP
// over the same path (root). The viewer's kernel sits in a namespace behind
// the card tvb0; a relay thread reads the card and either hands each packet
// to the TCP host (whose connections go on to a local server) or writes it
// into a second card tva0 in this namespace, where the kernel's TCP answers
// itself. Replies travel back the same way. Shared by the TCP host's bench
// and the whole tunnel's, which measures against it in the same run.
#pragma once
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn/link.h"
#include "vpn/tcp_host.h"

#include "proc_stat.h"

#include "talvenor/rt/task.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::bench::tcp_rig {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;


inline const std::string kNs = fmt::format("tvb-view-{}", ::getpid());

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline int make_tun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) return -1;
  return fd;
}

inline bool enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0xC0A84D01);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `total` bytes from a server on 192.168.77.1:`port` to whoever connects; `count` connections.
inline std::thread sink_server(std::uint16_t port, std::uint64_t total, int count) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(0xC0A84D01);
  ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(l, 128);
  return std::thread([l, total, count] {
    std::vector<std::uint8_t> chunk(1 << 16, 0x5A);
    for (int i = 0; i < count; ++i) {
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) break;
      for (std::uint64_t sent = 0; sent < total;) {
        const auto n = ::send(c, chunk.data(), std::min<std::uint64_t>(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(c);
    }
    ::close(l);
  });
}

struct Relay {
  int view = -1, host = -1;
  std::atomic<bool> ours{true}, stop{false};
  std::optional<rt::Sender<Bytes>> to_tcp;
  std::vector<std::thread> threads;

  void start(rt::Receiver<Bytes> small, rt::Receiver<Bytes> bulk) {
    threads.emplace_back([this] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop) {
        pollfd p[2] = {{view, POLLIN, 0}, {host, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        if (p[0].revents & POLLIN) {
          const auto n = ::read(view, buf.data(), buf.size());
          if (n > 20 && (buf[0] >> 4) == 4) {
            if (ours) {
              if (buf[9] == 6) (void)to_tcp->blocking_send(Bytes(buf.begin(), buf.begin() + n));
            } else {
              (void)!::write(host, buf.data(), static_cast<std::size_t>(n));
            }
          }
        }
        if (p[1].revents & POLLIN) {
          const auto n = ::read(host, buf.data(), buf.size());
          if (n > 0 && !ours) (void)!::write(view, buf.data(), static_cast<std::size_t>(n));
        }
      }
    });
    for (auto* lane : {&small, &bulk}) {
      threads.emplace_back([this, rx = std::move(*lane)]() mutable {
        while (true) {
          auto p = rx.blocking_recv(100ms);
          if (!p) {
            if (p.error() == rt::RecvError::closed || stop) break;
            continue;
          }
          (void)!::write(view, p->data(), p->size());
        }
      });
    }
  }
};

inline double download(std::uint16_t port, std::uint64_t total) {
  double mbps = 0;
  std::thread t([&] {
    if (!enter(kNs)) return;
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return;
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t got = 0;
    while (true) {
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got == total) mbps = static_cast<double>(got) / s / 1e6;
  });
  t.join();
  return mbps;
}

// Voluntary context switches (each a sleep and a wake-up) of this process's
// runtime threads, the TCP host's: what each hand-over between them costs.
inline std::uint64_t runtime_wakeups() {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = std::stoi(t.path().filename().string());
    const std::string comm = read_proc_file("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!comm.starts_with("rt-")) continue;
    if (const auto field = status_field(tid, "voluntary_ctxt_switches:")) n += std::strtoull(field->c_str(), nullptr, 10);
  }
  return n;
}

struct SetupTimes {
  double rate = 0;                    // connections a second
  double median_ms = 0, slowest_ms = 0;  // of one connection
};

inline SetupTimes setup_rate(std::uint16_t port, int count) {
  SetupTimes out;
  std::thread t([&] {
    if (!enter(kNs)) return;
    std::vector<double> each;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      const int fd = connect_to(port);
      if (fd < 0) continue;
      char b[16];
      while (::recv(fd, b, sizeof b, 0) > 0) {
      }
      ::close(fd);
      each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    }
    out.rate = double(each.size()) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!each.empty()) {
      std::sort(each.begin(), each.end());
      out.median_ms = each[each.size() / 2];
      out.slowest_ms = each.back();
    }
  });
  t.join();
  return out;
}


// The cards, the relay and the TCP host; torn down with the object.
class Rig {
 public:
  // Empty `error()` when everything stands.
  Rig() {
    sh("ip link set lo up && ip netns add " + kNs);
    const int host_fd = make_tun("tva0");
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    enter(kNs);
    const int view_fd = make_tun("tvb0");
    ::setns(home, CLONE_NEWNET);
    ::close(home);
    if (host_fd < 0 || view_fd < 0) {
      error_ = "no /dev/net/tun";
      return;
    }
    sh("ip addr add 192.168.77.1/24 dev tva0 && ip link set tva0 mtu 1340 up && ip route add 10.7.0.0/24 dev tva0");
    sh("ip -n " + kNs + " link set lo up && ip -n " + kNs + " link set tvb0 mtu 1340 up && ip -n " + kNs +
       " addr add 10.7.0.2/24 dev tvb0 && ip -n " + kNs + " route add 192.168.77.0/24 dev tvb0");
    auto [wire, small, bulk] = vpn::link::WireTx::create(64);
    wire_.emplace(std::move(wire));
    relay_.view = view_fd;
    relay_.host = host_fd;
    relay_.to_tcp = vpn::tcp_host::spawn(runtime_.executor(), "bench", *wire_, nullptr);
    relay_.start(std::move(small), std::move(bulk));
  }
  ~Rig() {
    relay_.stop = true;
    relay_.to_tcp.reset();
    if (wire_) wire_->close();
    for (auto& t : relay_.threads) t.join();
    if (relay_.view >= 0) ::close(relay_.view);
    if (relay_.host >= 0) ::close(relay_.host);
    sh("ip netns del " + kNs);
  }
  const std::string& error() const { return error_; }

  // MB/s of a `total`-byte download, best of `rounds` (0 when none completed).
  double download_mbs(bool user_space, std::uint64_t total, int rounds, std::uint16_t port) {
    double best = 0;
    relay_.ours = user_space;
    for (int r = 0; r < rounds; ++r) {
      auto s = sink_server(port, total, 1);
      best = std::max(best, download(port, total));
      s.join();
    }
    return best;
  }
  struct Setup : SetupTimes {
    double wakeups = 0;  // of the runtime's threads, per connection
  };
  // `count` connections in a row.
  Setup setup_rate(bool user_space, int count, std::uint16_t port) {
    relay_.ours = user_space;
    auto s = sink_server(port, 16, count);
    const auto before = runtime_wakeups();
    Setup out{tcp_rig::setup_rate(port, count)};
    const auto after = runtime_wakeups();
    s.join();
    out.wakeups = count > 0 ? double(after - before) / count : 0.0;
    return out;
  }

 private:
  rt::Runtime runtime_;
  std::optional<vpn::link::WireTx> wire_;
  Relay relay_;
  std::string error_;
};

}  // namespace talvenor::bench::tcp_rig
