// The whole viewing-side tunnel on one machine (root): this process is the
// host (in a network namespace of its own, entered before any thread
// exists), a viewer namespace holds the real helper and its card, a LAN
// namespace holds a device that answers pings and serves HTTP on 8080. A
// viewer session and a host peer session meet over 127.0.0.1 and carry the
// "vpn" channel. Shared by the tunnel's end-to-end test and its benchmark.
// With `internet`, an "internet" namespace beyond the host holds a public
// target (ping and HTTP), the host's default route leads there, and the
// viewer has a direct road of its own to it: what takes which road shows in
// the address the target sees.
#pragma once
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "../host_session/fixture.h"
#include "harness.h"
#include "peer_session/host_peer.h"
#include "process.h"
#include "support/runtime.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"
#include "identity/recent_connections.h"
#include "modules/runtime.h"
#include "viewer_session/state.h"
#include "vpn/host/policy_gate.h"
#include "vpn/host/policy_state.h"
#include "vpn/host/tunnel_host.h"
#include "vpn/state.h"
#include "vpn/viewer/client.h"
#include "vpn/viewer/session.h"
#include "vpn/viewer/state.h"

#include "talvenor/log/testing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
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

using namespace talvenor::vpn::viewer;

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

using test::in_netns;

inline void must(const std::vector<std::string>& argv) {
  if (!test::run_tool(argv)) throw std::runtime_error(fmt::format("{}", fmt::join(argv, " ")));
}

// A tiny HTTP server on 8080 in the LAN namespace. With `tell_peer` the
// short page names the address the request came from.
class LanServer {
 public:
  static constexpr std::size_t kBigBytes = 64u << 20;
  explicit LanServer(std::string ns, bool tell_peer = false) {
    thread_ = std::thread([this, ns, tell_peer] {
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
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const int c = ::accept(listener_, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (c < 0 || !running_.load()) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[2048] = {};
        const auto n = ::recv(c, buf, sizeof buf - 1, 0);
        // "/big" is a bulk download for the benchmark; anything else a short page.
        const bool big = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("GET /big") != std::string_view::npos;
        char peer[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
        const std::string body = big        ? std::string()
                                 : tell_peer ? fmt::format("hello {}\n", peer)
                                             : "hello from the lan device\n";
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


struct RigOptions {
  bool internet = false;
};

// The internet beyond the host: the host reaches it through 198.51.100.2, the
// viewer directly through 198.18.7.1; the target answers on 203.0.113.10.
inline constexpr const char* kInternetTarget = "203.0.113.10";
inline constexpr const char* kHostEgress = "198.51.100.1";
inline constexpr const char* kViewerDirect = "198.18.7.2";
// Internet mode keeps the peer's address outside the tunnel, and the helper
// refuses loopback there: with `internet` the sessions meet on this address
// (on the host's lo, which the viewer reaches by its own road).
inline constexpr const char* kMeetingPoint = "192.0.2.77";

// The three namespaces, the helper, both sessions and the tunnel between them.
class Rig {
 public:
  explicit Rig(const log::testing::CaptureLogs& logs, RigOptions rig_options = {}) : logs_(logs) {
    const auto& vns = viewer_ns.name();
    if (rig_options.internet) wire_internet();
    const std::string meet = rig_options.internet ? kMeetingPoint : "127.0.0.1";
    // Only the meeting point's candidates cross, so that the pair is the one chosen.
    const auto crosses = [meet, only = rig_options.internet](const webrtc::IceCandidateInit& c) {
      return !only || c.candidate.find(" " + meet + " ") != std::string::npos;
    };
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
    // Both sides read the tunnel module's settings, as the program does.
    env.setting = [](std::string_view key) { return modules::runtime::setting_value("vpn", key); };
    host::policy::set_module_setting([](std::string_view key) { return modules::runtime::setting_value("vpn", key); });
    // The route check asks the viewer's table, where the card is.
    env.probe_routes = [this, vns] {
      client::ProbeRoutes seen;
      in_netns(vns, [&] { seen = client::probe_routes(); });
      std::lock_guard lock(mu_);
      probes_.push_back(seen);
      return seen;
    };
    client_env.emplace(env);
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
    // The sessions meet in the host's namespace; the card and its traffic are the viewer namespace's.
    viewer_session::SessionOptions options;
    options.include_loopback = true;
    options.address_filter = [meet](const webrtc::LocalAddress& a) { return a.address == meet; };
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
    for (const auto& c : early) {
      if (auto candidate = webrtc::candidate_from_json(c); candidate && crosses(*candidate)) {
        (void)viewer->add_remote_candidate(*candidate);
      }
    }
    auto answer = viewer->set_remote_offer(*offer);
    if (!answer) throw std::runtime_error(answer.error().to_string());
    if (!host->apply_answer(*answer)) throw std::runtime_error("answer refused");

    // Candidates both ways until the tunnel stands: the card is up and the view published.
    const bool ready = wait_until(
        [&] {
          while (auto c = out_rx.try_recv()) {
            if (auto candidate = webrtc::candidate_from_json(c->text); candidate && crosses(*candidate)) {
              (void)viewer->add_remote_candidate(*candidate);
            }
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
    if (inet_ns) {
      (void)test::run_tool({"ip", "link", "del", "ih0"});
      (void)test::run_tool({"ip", "addr", "del", fmt::format("{}/32", kMeetingPoint), "dev", "lo"});
    }
  }

  // The route check's answers so far, oldest first.
  std::vector<client::ProbeRoutes> probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

  // The process state of both ends and the viewer's window, for the rig's life.
  viewer_session::State viewer_state;
  vpn::State tunnel_state;
  host::policy::State gate_state;
  vpn::viewer::State viewer_tunnel_state;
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
  std::unique_ptr<test::Netns> inet_ns;
  std::unique_ptr<LanServer> inet_server;

 private:
  void wire_internet() {
    inet_ns = std::make_unique<test::Netns>("i");
    const auto& ins = inet_ns->name();
    for (const auto* ns : {&viewer_ns, inet_ns.get()}) {
      for (const char* key : {"net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0"}) {
        (void)test::run_tool({"ip", "netns", "exec", ns->name(), "sysctl", "-q", "-w", key});
      }
    }
    inet_ns->must({"addr", "add", fmt::format("{}/32", kInternetTarget), "dev", "lo"});
    must({"ip", "addr", "add", fmt::format("{}/32", kMeetingPoint), "dev", "lo"});
    must({"ip", "link", "add", "ih0", "type", "veth", "peer", "name", "ii0", "netns", ins});
    must({"ip", "addr", "add", fmt::format("{}/24", kHostEgress), "dev", "ih0"});
    must({"ip", "link", "set", "ih0", "up"});
    inet_ns->must({"addr", "add", "198.51.100.2/24", "dev", "ii0"});
    inet_ns->must({"link", "set", "ii0", "up"});
    must({"ip", "route", "add", "default", "via", "198.51.100.2", "dev", "ih0"});
    viewer_ns.must({"link", "add", "vd0", "type", "veth", "peer", "name", "id0", "netns", ins});
    viewer_ns.must({"addr", "add", fmt::format("{}/24", kViewerDirect), "dev", "vd0"});
    viewer_ns.must({"link", "set", "vd0", "up"});
    inet_ns->must({"addr", "add", "198.18.7.1/24", "dev", "id0"});
    inet_ns->must({"link", "set", "id0", "up"});
    viewer_ns.must({"route", "add", "default", "via", "198.18.7.1", "dev", "vd0"});
    inet_server = std::make_unique<LanServer>(ins, true);
    // The host lets this viewer out: the module's default allows it, the viewer's record says yes.
    identity::recent_connections::upsert("prod-viewer", "viewer", "desktop", std::nullopt, std::nullopt, true,
                                         identity::recent_connections::Direction::Incoming);
    auto p = identity::recent_connections::permissions("prod-viewer");
    p.vpn = talvenor::devices::accept_policy::KindPermission::Allow;
    p.vpn_internet = true;
    (void)identity::recent_connections::set_permissions("prod-viewer", p);
  }


  const log::testing::CaptureLogs& logs_;
  std::mutex mu_;
  std::vector<std::string> mine_;
  std::vector<client::ProbeRoutes> probes_;
  // Its hooks reach the members above, so it goes first.
  std::optional<client::Environment> client_env;
};

}  // namespace talvenor::vpn::rig
