// The whole viewing-side tunnel on one machine (root): this process is the
// host (in a network namespace of its own, entered before any thread
// exists), a viewer namespace holds the real helper and its card, a LAN
// namespace holds a device that answers pings and serves HTTP on 8080. A
// viewer session and a host peer session meet over 127.0.0.1 and carry the
// "vpn" channel. Shared by the tunnel's end-to-end test and its benchmark.
#pragma once
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "../host_session/fixture.h"
#include "harness.h"
#include "peer_session/host_peer.h"
#include "process.h"
#include "support/runtime.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"
#include "vpn/host/tunnel_host.h"
#include "vpn/viewer/client.h"
#include "vpn/viewer/session.h"

#include "talvenor/log/testing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace talvenor::vpn::rig {

using namespace std::chrono_literals;

// Moves the process into a namespace of its own, under a private HOME; an
// empty answer when that worked, else why not.
inline std::string enter_host_namespace(const std::filesystem::path& home) {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::unshare(CLONE_NEWNET) != 0) return "unshare failed";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  if (!test::run_tool({"ip", "link", "set", "lo", "up"})) return "ip link failed";
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
  return {};
}

inline bool wait_until(const std::function<bool()>& f, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

inline bool in_netns(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) body();
  });
  t.join();
  return entered;
}

inline void must(const std::vector<std::string>& argv) {
  if (!test::run_tool(argv)) throw std::runtime_error(fmt::format("{}", fmt::join(argv, " ")));
}

// A tiny HTTP server on 8080 in the LAN namespace.
class LanServer {
 public:
  static constexpr std::size_t kBigBytes = 64u << 20;
  explicit LanServer(std::string ns) {
    thread_ = std::thread([this, ns] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(8080);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 8) != 0) return;
      ready_.store(true);
      for (;;) {
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0 || !running_.load()) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[2048] = {};
        const auto n = ::recv(c, buf, sizeof buf - 1, 0);
        // "/big" is a bulk download for the benchmark; anything else a short page.
        const bool big = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("GET /big") != std::string_view::npos;
        const std::string body = big ? std::string() : "hello from the lan device\n";
        const std::size_t length = big ? kBigBytes : body.size();
        const auto head = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", length, body);
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        if (big) {
          const std::vector<char> chunk(64 * 1024, 'x');
          for (std::size_t sent = 0; sent < kBigBytes;) {
            const auto w = ::send(c, chunk.data(), std::min(chunk.size(), kBigBytes - sent), MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
          }
        }
        ::close(c);
      }
    });
    wait_until([this] { return ready_.load(); }, 10s);
  }
  ~LanServer() {
    running_.store(false);
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  std::atomic<bool> running_{true}, ready_{false};
  int listener_ = -1;
  std::thread thread_;
};

inline std::string run_in(const std::string& ns, std::vector<std::string> argv, int* code = nullptr) {
  argv.insert(argv.begin(), {"netns", "exec", ns});
  auto r = test::run_process("/usr/sbin/ip", argv, {}, 90s);
  if (code) *code = r.signaled || r.timed_out ? -1 : r.exit_code;
  return r.out;
}

inline std::string vpn_lines(const log::testing::CaptureLogs& logs) {
  std::string out;
  for (const auto& r : logs.records()) {
    out += r.message + "\n";
  }
  return out;
}


// The three namespaces, the helper, both sessions and the tunnel between them.
class Rig {
 public:
  explicit Rig(const log::testing::CaptureLogs& logs) : logs_(logs) {
    const auto& vns = viewer_ns.name();
    must({"ip", "link", "add", "vh0", "type", "veth", "peer", "name", "vv0", "netns", vns});
    must({"ip", "addr", "add", "10.81.0.1/24", "dev", "vh0"});
    must({"ip", "link", "set", "vh0", "up"});
    viewer_ns.must({"addr", "add", "10.81.0.2/24", "dev", "vv0"});
    viewer_ns.must({"link", "set", "vv0", "up"});
    must({"ip", "link", "add", "lh0", "type", "veth", "peer", "name", "ll0", "netns", lan_ns.name()});
    must({"ip", "addr", "add", "192.168.81.1/24", "dev", "lh0"});
    must({"ip", "link", "set", "lh0", "up"});
    lan_ns.must({"link", "set", "ll0", "address", "02:81:00:00:00:02"});
    lan_ns.must({"addr", "add", "192.168.81.2/24", "dev", "ll0"});
    lan_ns.must({"link", "set", "ll0", "up"});
    server = std::make_unique<LanServer>(lan_ns.name());
    helper = std::make_unique<test::HelperProcess>(&viewer_ns, std::vector<std::string>{"--allowed-uid", std::to_string(::getuid())});
    ::setenv("TALVENOR_VPN_HELPER_SOCKET", helper->socket_path().c_str(), 1);

    client::Env env;
    env.executor = runtime.executor();
    env.blocking = runtime.blocking_executor();
    // The client plans against the viewer's own networks, not the host's.
    env.local_nets = [vns] {
      std::vector<net_info::Net> out;
      // sysfs (and with it the interface kinds) belongs to the host's namespace: read the addresses directly.
      in_netns(vns, [&] {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return;
        std::vector<net_info::LocalIface> ifaces;
        for (auto* it = list; it; it = it->ifa_next) {
          if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || std::string(it->ifa_name).rfind("vv", 0) != 0) continue;
          ifaces.push_back({it->ifa_name, ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr),
                            ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr), false});
        }
        ::freeifaddrs(list);
        for (const auto& n : net_info::local_networks(ifaces)) out.push_back(n.net);
      });
      return out;
    };
    client::configure(env);
    session::Hooks hooks;
    hooks.changed = [this] { changed.fetch_add(1); };
    hooks.executor = runtime.executor();
    session::set_hooks(hooks);

    host::HostTunnelConfig tunnel;
    tunnel.executor = runtime.executor();
    peer_session::HostSetup setup;
    setup.key = setup.peer_device_id = "viewer-dev";
    setup.server = fixture.state;
    setup.kinds = {"general", "vpn"};
    setup.include_loopback = true;
    setup.tunnel = host::handler_factory(tunnel)(peer_session::TunnelPeer{"viewer-dev", "prod-viewer", true});
    auto [out_tx, out_rx] = rt::unbounded<peer_session::SignalingOut>();
    setup.signaling_out = std::move(out_tx);
    auto made_host = peer_session::PeerSession::new_host(runtime.executor(), std::move(setup));
    if (!made_host) throw std::runtime_error(made_host.error().to_string());
    host = *made_host;

    sessions = viewer_session::ViewerSessions::create(runtime.executor(), rt::default_clock());
    handle = sessions->open("host-1", {"vpn"});
    std::optional<std::string> offer;
    std::vector<std::string> early;
    while (!offer) {
      auto item = out_rx.blocking_recv(20s);
      if (!item) throw std::runtime_error("no offer");
      if (item->kind == peer_session::SignalingOut::Kind::Offer) {
        offer = item->text;
      } else {
        early.push_back(item->text);
      }
    }
    // The sessions meet over 127.0.0.1 in the host's namespace; the card and its traffic are the viewer namespace's.
    viewer_session::SessionOptions options;
    options.include_loopback = true;
    options.address_filter = [](const webrtc::LocalAddress& a) { return a.address == "127.0.0.1"; };
    auto made = viewer_session::ViewerSession::create(
        sessions, "host-1", options,
        [this](std::string c) {
          std::lock_guard lock(mu_);
          mine_.push_back(std::move(c));
        },
        handle->frame_bus());
    if (!made) throw std::runtime_error(made.error().to_string());
    viewer = *made;
    sessions->attach("host-1", viewer);
    for (const auto& c : early) (void)viewer->add_remote_candidate(webrtc::candidate_from_json(c).value());
    auto answer = viewer->set_remote_offer(*offer);
    if (!answer) throw std::runtime_error(answer.error().to_string());
    if (!host->apply_answer(*answer)) throw std::runtime_error("answer refused");

    // Candidates both ways until the tunnel stands: the card is up and the view published.
    const bool ready = wait_until(
        [&] {
          while (auto c = out_rx.try_recv()) {
            if (auto candidate = webrtc::candidate_from_json(c->text)) (void)viewer->add_remote_candidate(*candidate);
          }
          std::vector<std::string> batch;
          {
            std::lock_guard lock(mu_);
            batch.swap(mine_);
          }
          for (const auto& c : batch) {
            if (auto candidate = webrtc::candidate_from_json(c)) (void)host->add_ice_candidate(*candidate);
          }
          auto v = session::current();
          return v && v->host == "host-1" && handle->vpn_client() && logs_.contains("[VPN] tunel hazir (host-1)");
        },
        60s);
    if (!ready) throw std::runtime_error("no tunnel:\n" + vpn_lines(logs_));
  }
  ~Rig() {
    if (sessions) sessions->teardown("host-1");
    if (host) host->close();
    viewer.reset();
    ::unsetenv("TALVENOR_VPN_HELPER_SOCKET");
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  test::Netns viewer_ns{"v"}, lan_ns{"l"};
  std::unique_ptr<LanServer> server;
  std::unique_ptr<test::HelperProcess> helper;
  host_session::testing::StateFixture fixture;
  std::shared_ptr<peer_session::PeerSession> host;
  std::shared_ptr<viewer_session::ViewerSessions> sessions;
  std::shared_ptr<viewer_session::ViewerSessionHandle> handle;
  std::shared_ptr<viewer_session::ViewerSession> viewer;
  std::atomic<int> changed{0};

 private:
  const log::testing::CaptureLogs& logs_;
  std::mutex mu_;
  std::vector<std::string> mine_;
};

}  // namespace talvenor::vpn::rig
