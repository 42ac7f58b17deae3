// The viewing side's tunnel end to end, as root: this process is the host
// (a network namespace of its own), a second namespace is the viewer with the
// real helper bringing its card up, a third is the host's LAN with a device
// that answers pings and serves HTTP. The viewer session and the host peer
// session speak over a real "vpn" channel; ping and curl run in the viewer's
// namespace and reach the LAN device through the whole tunnel.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "../core/fakes.h"
#include "../host_session/fixture.h"
#include "core/command_table.h"
#include "harness.h"
#include "peer_session/host_peer.h"
#include "process.h"
#include "support/runtime.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"
#include "vpn/host/tunnel_host.h"
#include "vpn/ip.h"
#include "vpn/viewer/client.h"
#include "vpn/viewer/mappings.h"
#include "vpn/viewer/session.h"

#include "talvenor/log/testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

namespace talvenor::vpn {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::eventually;
using nlohmann::json;

const std::filesystem::path kHome = std::filesystem::temp_directory_path() / fmt::format("tvvt-home-{}", ::getpid());
std::string g_skip;

class HostNamespace : public ::testing::Environment {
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
    if (!test::run_tool({"ip", "link", "set", "lo", "up"})) g_skip = "ip link failed";
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
  }
  void TearDown() override { std::filesystem::remove_all(kHome); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HostNamespace);

bool in_netns(const std::string& ns, const std::function<void()>& body) {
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

void must(const std::vector<std::string>& argv) { ASSERT_TRUE(test::run_tool(argv)) << fmt::format("{}", fmt::join(argv, " ")); }

// A tiny HTTP server on 8080 in the LAN namespace.
class LanServer {
 public:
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
        char buf[2048];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string body = "hello from the lan device\n";
        const auto reply = fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
    eventually([this] { return ready_.load(); }, 10s);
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

std::string run_in(const std::string& ns, std::vector<std::string> argv, int* code = nullptr) {
  argv.insert(argv.begin(), {"netns", "exec", ns});
  auto r = test::run_process("/usr/sbin/ip", argv, {}, 90s);
  if (code) *code = r.signaled || r.timed_out ? -1 : r.exit_code;
  return r.out;
}

std::string vpn_lines(const log::testing::CaptureLogs& logs) {
  std::string out;
  for (const auto& r : logs.records()) {
    out += r.message + "\n";
  }
  return out;
}

class ViewerTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

TEST_F(ViewerTunnel, JoinsPingsAndFetchesThroughTheHostFollowsChangesMapsDevicesAndLeaves) {
  log::testing::CaptureLogs logs("info");
  test::Netns viewer_ns("v"), lan_ns("l");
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
  if (HasFatalFailure()) return;
  LanServer server(lan_ns.name());

  test::HelperProcess helper(&viewer_ns, {"--allowed-uid", std::to_string(::getuid())});
  ::setenv("TALVENOR_VPN_HELPER_SOCKET", helper.socket_path().c_str(), 1);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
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
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || std::string(it->ifa_name) != "vv0") continue;
        ifaces.push_back({it->ifa_name, ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr),
                          ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr), false});
      }
      ::freeifaddrs(list);
      for (const auto& n : net_info::local_networks(ifaces)) out.push_back(n.net);
    });
    return out;
  };
  client::configure(env);
  std::atomic<int> changed{0};
  session::Hooks hooks;
  hooks.changed = [&] { changed.fetch_add(1); };
  hooks.executor = runtime.executor();
  session::set_hooks(hooks);

  host_session::testing::StateFixture fixture;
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
  auto host = peer_session::PeerSession::new_host(runtime.executor(), std::move(setup));
  ASSERT_TRUE(host) << host.error().to_string();

  auto sessions = viewer_session::ViewerSessions::create(runtime.executor(), rt::default_clock());
  auto handle = sessions->open("host-1", {"vpn"});
  std::optional<std::string> offer;
  std::vector<std::string> early;
  while (!offer) {
    auto item = out_rx.blocking_recv(20s);
    ASSERT_TRUE(item) << "an offer";
    if (item->kind == peer_session::SignalingOut::Kind::Offer) {
      offer = item->text;
    } else {
      early.push_back(item->text);
    }
  }
  std::mutex mu;
  std::vector<std::string> mine;
  // The sessions meet over 127.0.0.1 in the host's namespace; the card and its traffic are the viewer namespace's.
  viewer_session::SessionOptions options;
  options.include_loopback = true;
  options.address_filter = [](const webrtc::LocalAddress& a) { return a.address == "127.0.0.1"; };
  auto made = viewer_session::ViewerSession::create(
      sessions, "host-1", options,
      [&](std::string c) {
        std::lock_guard lock(mu);
        mine.push_back(std::move(c));
      },
      handle->frame_bus());
  ASSERT_TRUE(made) << made.error().to_string();
  auto viewer = *made;
  sessions->attach("host-1", viewer);
  for (const auto& c : early) (void)viewer->add_remote_candidate(webrtc::candidate_from_json(c).value());
  auto answer = viewer->set_remote_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE((*host)->apply_answer(*answer));

  // Candidates both ways until the tunnel stands: the card is up and the view published.
  ASSERT_TRUE(eventually(
      [&] {
        while (auto c = out_rx.try_recv()) {
          if (auto candidate = webrtc::candidate_from_json(c->text)) (void)viewer->add_remote_candidate(*candidate);
        }
        std::vector<std::string> batch;
        {
          std::lock_guard lock(mu);
          batch.swap(mine);
        }
        for (const auto& c : batch) {
          if (auto candidate = webrtc::candidate_from_json(c)) (void)(*host)->add_ice_candidate(*candidate);
        }
        auto v = session::current();
        return v && v->host == "host-1" && handle->vpn_client() && logs.contains("[VPN] tunel hazir (host-1)");
      },
      60s))
      << vpn_lines(logs);
  EXPECT_GT(changed.load(), 0);
  auto view = session::current();
  ASSERT_TRUE(view);
  // The host's LAN is routed under its own numbers; the veth both share moved to a free block.
  EXPECT_NE(std::find(view->routes.begin(), view->routes.end(), *net_info::from_cidr("192.168.81.0/24")), view->routes.end());
  ASSERT_EQ(view->blocks.size(), 1u);
  EXPECT_EQ(view->blocks[0].remote.to_string(), "10.81.0.0/24");
  EXPECT_TRUE(viewer_ns.ip({"route", "show", "192.168.81.0/24"}).value_or("").find("192.168.81.0/24") != std::string::npos);

  int code = -1;
  const auto pinged = run_in(vns, {"ping", "-c", "3", "-W", "10", "192.168.81.2"}, &code);
  EXPECT_EQ(code, 0) << pinged;
  const auto page = run_in(vns, {"curl", "-s", "-S", "--max-time", "60", "http://192.168.81.2:8080/"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page, "hello from the lan device\n");

  // The LAN device shows in the device list once the host has seen it.
  const auto lan_mac = *devices::MacAddr::from_text("02:81:00:00:00:02");
  ASSERT_TRUE(eventually(
      [&] {
        auto v = session::current();
        if (v && std::any_of(v->devices.begin(), v->devices.end(), [&](const auto& d) { return d.mac == lan_mac; })) return true;
        if (v && !v->loading) session::request_devices();
        return false;
      },
      60s));

  // The user gives it an address of its own: the dialog's commands, the file and the packets agree.
  rt::Runtime command_rt{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  desktop::core::Dispatcher dispatcher{desktop::core::command_table(), command_rt.executor(),
                                      std::make_shared<desktop::core::test::FakeServices>()};
  auto run = [&](const std::string& command, const json& args) {
    auto r = desktop::core::test::dispatch(dispatcher, command, args);
    return r.answer.value_or(json("no answer"));
  };
  auto dialog = run("vpn_device_options", {{"mac", "02:81:00:00:00:02"}});
  ASSERT_TRUE(dialog.contains("ok")) << dialog.dump();
  EXPECT_EQ(dialog["ok"]["prefix"], "192.168.81.0/24");
  EXPECT_EQ(dialog["ok"]["deviceAddress"], "192.168.81.2");
  EXPECT_EQ(dialog["ok"]["assigned"], false);
  EXPECT_EQ(run("vpn_map_device", {{"mac", "02:81:00:00:00:02"}, {"address", " 192.168.81.50 "}}), json({{"ok", "192.168.81.50"}}));
  auto stored = mappings::load_devices("host-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].manual);
  run_in(vns, {"ping", "-c", "2", "-W", "10", "192.168.81.50"}, &code);
  EXPECT_EQ(code, 0) << "the mapped address leads to the device";
  EXPECT_EQ(run("vpn_unmap_device", {{"mac", "02:81:00:00:00:02"}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(mappings::load_devices("host-1").empty());

  // The host shares one more network: the tunnel is planned again and the new card routes it.
  must({"ip", "link", "add", "tvd0", "type", "veth", "peer", "name", "tvd1"});
  must({"ip", "addr", "add", "172.31.9.1/24", "dev", "tvd0"});
  must({"ip", "link", "set", "tvd0", "up"});
  must({"ip", "link", "set", "tvd1", "up"});
  EXPECT_TRUE(eventually(
      [&] {
        auto v = session::current();
        return v && std::find(v->routes.begin(), v->routes.end(), *net_info::from_cidr("172.31.9.0/24")) != v->routes.end() &&
               logs.contains("[VPN] tunel yeni aglarla kuruldu (host-1)");
      },
      60s))
      << vpn_lines(logs);
  EXPECT_TRUE(logs.contains("[VPN] karsi tarafin aglari degisti (host-1)"));
  EXPECT_TRUE(eventually([&] { return viewer_ns.ip({"route", "show", "172.31.9.0/24"}).value_or("").find("172.31.9.0") != std::string::npos; }, 30s));
  run_in(vns, {"ping", "-c", "2", "-W", "10", "172.31.9.1"}, &code);
  EXPECT_EQ(code, 0) << "the rebuilt card carries traffic";

  // Leaving: the tunnel-only session goes, and with it the card and its routes.
  sessions->teardown("host-1");
  EXPECT_TRUE(eventually([&] { return !session::current(); }, 30s));
  EXPECT_TRUE(eventually([&] { return viewer_ns.ip({"route", "show", "192.168.81.0/24"}).value_or("x").empty(); }, 30s));
  EXPECT_TRUE(logs.contains("[VPN] istemci oturumu sokuldu (host-1)"));
  (*host)->close();
  viewer.reset();
  (void)test::run_tool({"ip", "link", "del", "tvd0"});
  ::unsetenv("TALVENOR_VPN_HELPER_SOCKET");
}

}  // namespace
}  // namespace talvenor::vpn
