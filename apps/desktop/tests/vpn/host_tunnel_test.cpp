// The host's tunnel end to end: a real "vpn" channel between a host peer
// session and a viewer peer connection on 127.0.0.1, with the whole test in
// a network namespace of its own whose LAN (a veth pair into a second
// namespace) holds a UDP echo server and a small DNS responder.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "../host_session/fixture.h"
#include "identity/recent_connections.h"
#include "peer_session/host_peer.h"
#include "peer_session/media_config.h"
#include "process.h"
#include "support/runtime.h"
#include "vpn/dgram_path.h"
#include "vpn/guests.h"
#include "vpn/host/tunnel_host.h"
#include "vpn/ip.h"
#include "vpn/link.h"
#include "vpn/policy.h"
#include "vpn/state.h"

#include "talvenor/log/testing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

namespace talvenor::vpn {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::eventually;
using Bytes = std::vector<std::uint8_t>;

const std::string kLanNs = fmt::format("tvt-lan-{}", ::getpid());
const std::filesystem::path kHome = std::filesystem::temp_directory_path() / fmt::format("tvt-home-{}", ::getpid());
std::string g_skip, g_broken;

int ip_cmd(const std::vector<std::string>& args) {
  auto r = talvenor::test::run_process("/usr/sbin/ip", args, {}, 10s);
  return r.signaled || r.timed_out ? -1 : r.exit_code;
}

// A fresh veth pair can refuse (ENOBUFS) or lose the first packets sent over
// it, for longer on a loaded machine: the LAN counts as there once it answers.
bool lan_answers() {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = talvenor::test::run_process("/usr/bin/ping", {"-c", "1", "-W", "2", "192.168.77.2"}, {}, 10s);
    if (!r.signaled && !r.timed_out && r.exit_code == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void set_ping_range(const std::string& range) { std::ofstream("/proc/sys/net/ipv4/ping_group_range") << range; }

// The whole process moves into a namespace of its own before any thread exists.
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
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"netns", "add", kLanNs},
        {"link", "add", "h0", "type", "veth", "peer", "name", "l0"},
        {"link", "set", "l0", "netns", kLanNs},
        {"-n", kLanNs, "link", "set", "l0", "address", "02:77:00:00:00:02"},
        {"-n", kLanNs, "addr", "add", "192.168.77.2/24", "dev", "l0"},
        {"-n", kLanNs, "link", "set", "l0", "up"},
        {"-n", kLanNs, "link", "set", "lo", "up"},
        {"addr", "add", "192.168.77.1/24", "dev", "h0"},
        {"link", "set", "h0", "up"},
    };
    for (const auto& step : steps) {
      if (ip_cmd(step) != 0) {
        g_skip = "ip " + step[0] + " failed";
        return;
      }
    }
    if (!lan_answers()) g_broken = "the LAN device never answered a ping from the host";
  }
  void TearDown() override {
    ip_cmd({"netns", "del", kLanNs});
    std::filesystem::remove_all(kHome);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Netns);

// UDP echo on 7777 and a DNS responder on 53 that answers every query with
// its own bytes and the response bit set, both inside the LAN namespace.
class Lan {
 public:
  Lan() {
    thread_ = std::thread([this] {
      const int ns = ::open(("/run/netns/" + kLanNs).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      const int echo = bound(7777), dns = bound(53);
      ready_ = echo >= 0 && dns >= 0;
      while (running_.load()) {
        for (int fd : {echo, dns}) {
          std::uint8_t buf[2048];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const auto n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) continue;
          if (fd == dns && n > 2) buf[2] |= 0x80;
          (void)::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        std::this_thread::sleep_for(2ms);
      }
      ::close(echo);
      ::close(dns);
    });
    eventually([this] { return ready_.load(); }, 5s);
  }
  ~Lan() {
    running_.store(false);
    thread_.join();
  }

 private:
  static int bound(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? fd : -1;
  }
  std::atomic<bool> running_{true}, ready_{false};
  std::thread thread_;
};

std::uint32_t a(std::string_view text) { return ip::to_u32(*ip::parse_addr(text)); }

Bytes udp(std::string_view src, std::string_view dst, std::uint16_t sport, std::uint16_t dport, std::string_view data) {
  Bytes seg(8 + data.size());
  seg[0] = static_cast<std::uint8_t>(sport >> 8);
  seg[1] = static_cast<std::uint8_t>(sport);
  seg[2] = static_cast<std::uint8_t>(dport >> 8);
  seg[3] = static_cast<std::uint8_t>(dport);
  seg[5] = static_cast<std::uint8_t>(seg.size());
  std::copy(data.begin(), data.end(), seg.begin() + 8);
  const auto s = *ip::parse_addr(src), d = *ip::parse_addr(dst);
  const auto sum = ip::transport_checksum(s, d, 17, seg);
  seg[6] = static_cast<std::uint8_t>(sum >> 8);
  seg[7] = static_cast<std::uint8_t>(sum);
  return ip::build_ipv4(s, d, 17, seg);
}

Bytes ping(std::string_view dst, std::uint16_t id, std::uint16_t seq) {
  const Bytes data{'p', 'i', 'n', 'g'};
  return ip::build_ipv4({10, 8, 0, 2}, *ip::parse_addr(dst), 1, ip::build_icmp_echo(8, id, seq, data));
}

// The viewer's end: a plain peer connection with its own link and inbox.
struct Viewer {
  std::mutex mu;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::shared_ptr<webrtc::DataChannel> channel;
  std::shared_ptr<link::VpnLink> link;
  std::optional<rt::Receiver<link::Bytes>> packets;
  std::vector<link::Ingest> outcomes;
  std::vector<Bytes> received;

  std::optional<link::Ingest> outcome(link::Ingest::Kind kind) {
    std::lock_guard lock(mu);
    for (const auto& o : outcomes) {
      if (o.kind == kind) return o;
    }
    return std::nullopt;
  }
  // The first packet that `match` accepts, waiting for it.
  std::optional<Bytes> packet(const std::function<bool(const Bytes&)>& match) {
    std::optional<Bytes> found;
    eventually([&] {
      while (auto p = packets->try_recv()) received.push_back(std::move(*p));
      for (const auto& p : received) {
        if (match(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

struct Session {
  std::shared_ptr<peer_session::PeerSession> host;
  Viewer viewer;
  std::atomic<bool> relaying{true};
  std::thread relay;
  ~Session() {
    relaying.store(false);
    if (relay.joinable()) relay.join();
    if (host) host->close();
    if (viewer.pc) viewer.pc->close();
  }
};

void connect(Session& s, webrtc::testing::Runtime& rt, peer_session::HostSetup setup) {
  auto [out_tx, out_rx] = rt::unbounded<peer_session::SignalingOut>();
  setup.signaling_out = std::move(out_tx);
  setup.include_loopback = true;
  setup.kinds = {"general", "vpn"};
  auto made = peer_session::PeerSession::new_host(rt.executor(), std::move(setup));
  ASSERT_TRUE(made) << made.error().to_string();
  s.host = *made;
  auto config = webrtc::testing::loopback_config();
  peer_session::apply_media_configuration(config, std::nullopt);
  s.viewer.pc = webrtc::PeerConnection::create(rt.executor(), config).value();
  s.viewer.pc->on_ice_candidate([host = s.host](std::optional<webrtc::IceCandidateInit> c) {
    if (c) (void)host->add_ice_candidate(*c);
  });
  auto* viewer = &s.viewer;
  auto executor = rt.executor();
  s.viewer.pc->on_data_channel([viewer, executor](std::shared_ptr<webrtc::DataChannel> channel) {
    if (channel->label() != "vpn") return;
    auto [inbox, rx] = link::VpnInbox::create("viewer");
    auto l = std::make_shared<link::VpnLink>(link::wrap(channel), inbox);
    {
      std::lock_guard lock(viewer->mu);
      viewer->channel = channel;
      viewer->link = l;
      viewer->packets.emplace(std::move(rx));
    }
    channel->on_message([viewer, inbox](webrtc::DataChannelMessage m) {
      auto o = inbox->ingest(m.data, !m.binary);
      std::lock_guard lock(viewer->mu);
      viewer->outcomes.push_back(std::move(o));
    });
    channel->on_open([viewer, executor, l] { dgram_path::spawn(executor, "viewer", dgram_path::wrap(viewer->pc), true, l); });
  });
  auto offer = out_rx.blocking_recv(10s, rt::real_clock());
  ASSERT_TRUE(offer && offer->kind == peer_session::SignalingOut::Kind::Offer);
  ASSERT_TRUE(s.viewer.pc->set_remote_description({webrtc::SdpType::offer, offer->text}));
  auto answer = s.viewer.pc->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(s.viewer.pc->set_local_description(*answer));
  ASSERT_TRUE(s.host->apply_answer(answer->sdp));
  s.relay = std::thread([&s, rx = std::move(out_rx)]() mutable {
    while (s.relaying.load()) {
      auto item = rx.blocking_recv(50ms, rt::real_clock());
      if (!item || item->kind != peer_session::SignalingOut::Kind::Ice) continue;
      if (auto c = webrtc::candidate_from_json(item->text)) (void)s.viewer.pc->add_ice_candidate(*c);
    }
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.viewer.mu);
    return s.viewer.channel && s.viewer.channel->state() == webrtc::DataChannelState::open;
  }));
}

void send(webrtc::testing::Runtime& rt, link::VpnLink& l, Bytes packet) {
  auto sent = boost::asio::co_spawn(
                  rt.executor(),
                  [&l, packet = std::move(packet)]() -> boost::asio::awaitable<std::expected<void, link::SendError>> {
                    co_return co_await l.send_packet(packet);
                  },
                  boost::asio::use_future)
                  .get();
  ASSERT_TRUE(sent) << sent.error().to_string();
}

bool from(const Bytes& p, std::string_view src, std::uint8_t proto) {
  return p.size() >= 20 && p[9] == proto && ip::to_u32({p[12], p[13], p[14], p[15]}) == a(src);
}

struct Cuts {
  std::mutex mu;
  std::vector<std::string> devices;
  bool saw(const std::string& d) {
    std::lock_guard lock(mu);
    return std::find(devices.begin(), devices.end(), d) != devices.end();
  }
};

peer_session::HostSetup host_setup(host_session::testing::StateFixture& fixture, webrtc::testing::Runtime& rt,
                                   Cuts& cuts, const std::string& device, bool accepted) {
  host::HostTunnelConfig config;
  config.executor = rt.executor();
  config.cut = [&cuts](const std::string& d) {
    std::lock_guard lock(cuts.mu);
    cuts.devices.push_back(d);
  };
  config.bridge.resolv_conf = kHome / "resolv.conf";
  peer_session::HostSetup setup;
  setup.key = device;
  setup.peer_device_id = device;
  setup.server = fixture.state;
  setup.tunnel = host::handler_factory(config)(peer_session::TunnelPeer{device, "prod-" + device, accepted});
  return setup;
}

class HostTunnel : public ::testing::Test {
 protected:
  vpn::State tunnel_state;  // the guests and the neighbour scan
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    if (!g_broken.empty()) FAIL() << g_broken;
    std::ofstream(kHome / "resolv.conf") << "# the host's resolver\nnameserver 192.168.77.2\n";
  }
};

TEST_F(HostTunnel, QueriesPingsUdpDnsDatagramsAndRevocation) {
  log::testing::CaptureLogs logs("info");
  set_ping_range("0 2147483647");
  Lan lan;
  webrtc::testing::Runtime rt{2};
  host_session::testing::StateFixture fixture;
  Cuts cuts;
  Session s;
  connect(s, rt, host_setup(fixture, rt, cuts, "dev-1", true));
  if (HasFatalFailure()) return;
  auto& v = s.viewer;

  // The announcement names the shared LAN; the internet stays closed by default.
  ASSERT_TRUE(v.link->send_net_query());
  ASSERT_TRUE(eventually([&] { return v.outcome(link::Ingest::Kind::NetInfo).has_value(); }));
  const auto info = v.outcome(link::Ingest::Kind::NetInfo)->announcement;
  ASSERT_EQ(info.nets.size(), 1u);
  EXPECT_EQ(info.nets[0].net.to_string(), "192.168.77.0/24");
  ASSERT_TRUE(info.nets[0].iface);
  EXPECT_EQ(info.nets[0].iface->name, "h0");
  EXPECT_FALSE(info.internet);
  EXPECT_EQ(guests::list().size(), 1u);

  // A ping to the LAN comes back with the viewer's own identifier and sequence.
  send(rt, *v.link, ping("192.168.77.2", 0x4242, 9));
  auto reply = v.packet([](const Bytes& p) { return from(p, "192.168.77.2", 1) && p[20] == 0; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 32u);
  EXPECT_EQ(((*reply)[24] << 8) | (*reply)[25], 0x4242);
  EXPECT_EQ(((*reply)[26] << 8) | (*reply)[27], 9);
  EXPECT_EQ(ip::to_u32({(*reply)[16], (*reply)[17], (*reply)[18], (*reply)[19]}), a("10.8.0.2"));
  // Each of a run of pings comes back, however soon the LAN answers.
  for (std::uint16_t seq = 100; seq < 140; ++seq) {
    send(rt, *v.link, ping("192.168.77.2", 0x4242, seq));
    ASSERT_TRUE(v.packet([seq](const Bytes& p) {
      return from(p, "192.168.77.2", 1) && p[20] == 0 && ((p[26] << 8) | p[27]) == seq;
    })) << "echo " << seq;
  }

  // UDP leaves from an ordinary socket and the answer comes from the address asked.
  send(rt, *v.link, udp("10.8.0.2", "192.168.77.2", 40000, 7777, "hello"));
  auto echo = v.packet([](const Bytes& p) { return from(p, "192.168.77.2", 17) && p.size() == 33; });
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::string(echo->begin() + 28, echo->end()), "hello");

  // DNS for a resolver the viewer cannot reach goes to the host's resolver.
  send(rt, *v.link, udp("10.8.0.2", "10.9.9.9", 40001, 53, "\x12\x34\x01\x00query"));
  auto dns = v.packet([](const Bytes& p) { return from(p, "10.9.9.9", 17); });
  ASSERT_TRUE(dns);
  EXPECT_EQ(((*dns)[20] << 8) | (*dns)[21], 53);
  EXPECT_EQ((*dns)[30] & 0x80, 0x80);

  // Anything else outside the shared networks is dropped.
  send(rt, *v.link, udp("10.8.0.2", "8.8.8.8", 40002, 443, "x"));
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] kopru paketi gecirmedi (#1, dev-1): TargetNotAllowed(8.8.8.8)"); }));

  // The device list names the LAN's device by its hardware address.
  ASSERT_TRUE(v.link->send_device_query());
  ASSERT_TRUE(eventually([&] { return v.outcome(link::Ingest::Kind::DeviceList).has_value(); }));
  const auto list = v.outcome(link::Ingest::Kind::DeviceList)->devices;
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].ip, a("192.168.77.2"));
  EXPECT_EQ(list.devices[0].mac.to_text(), "02:77:00:00:00:02");

  // Both ends attach the datagram path; small packets then take it.
  ASSERT_TRUE(eventually([&] { return v.link->has_dgram(); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] datagram yolu ACILDI (dev-1)"); }));
  const auto before = v.link->datagram_frames();
  send(rt, *v.link, udp("10.8.0.2", "192.168.77.2", 40003, 7777, "again"));
  EXPECT_EQ(v.link->datagram_frames(), before + 1);
  EXPECT_TRUE(v.packet([](const Bytes& p) { return from(p, "192.168.77.2", 17) && p.size() == 33 && p[28] == 'a'; }));

  // Withdrawing the permission and saving cuts the tunnel within about a second.
  identity::recent_connections::upsert("prod-dev-1", "Viewer", "desktop", std::nullopt, std::nullopt, true,
                                       identity::recent_connections::Direction::Incoming);
  identity::recent_connections::DevicePermissions denied;
  denied.vpn = talvenor::devices::accept_policy::KindPermission::Deny;
  ASSERT_TRUE(identity::recent_connections::set_permissions("prod-dev-1", denied));
  policy::PERMISSION_GEN.fetch_add(1);
  EXPECT_TRUE(eventually([&] { return cuts.saw("dev-1"); }, 10s));
  EXPECT_TRUE(logs.contains("[VPN] hak/izin geri alindi (dev-1) - oturum kapatiliyor"));
  identity::recent_connections::remove("prod-dev-1");

  // A frame of another version closes the link on both sides.
  ASSERT_TRUE(v.channel->send(std::span<const std::uint8_t>(Bytes{0x21}), true));
  EXPECT_TRUE(eventually([&] { return logs.contains("[VPN] karsi ucun surumu uyusmuyor (dev-1)"); }));
  EXPECT_TRUE(eventually([&] { return v.channel->state() == webrtc::DataChannelState::closed; }));
  EXPECT_TRUE(eventually([] { return guests::list().empty(); }));
}

TEST_F(HostTunnel, PingsWithoutAPingSocketAreRefusedAndAnUnaskedSessionIsDenied) {
  log::testing::CaptureLogs logs("info");
  set_ping_range("1 0");
  Lan lan;
  webrtc::testing::Runtime rt{2};
  host_session::testing::StateFixture fixture;
  Cuts cuts;
  {
    Session s;
    connect(s, rt, host_setup(fixture, rt, cuts, "dev-2", true));
    if (HasFatalFailure()) return;
    send(rt, *s.viewer.link, ping("192.168.77.2", 7, 1));
    auto refused = s.viewer.packet([](const Bytes& p) { return from(p, "192.168.77.2", 1); });
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[20], 3);
    EXPECT_EQ((*refused)[21], 13);
    EXPECT_EQ(logs.count("[VPN] ping yonlendirilemiyor"), 1u);
  }
  {
    // "ask" without the user's yes: no bridge, the tunnel is cut at once.
    Session s;
    connect(s, rt, host_setup(fixture, rt, cuts, "dev-3", false));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return cuts.saw("dev-3"); }));
    ASSERT_TRUE(s.viewer.link->send_net_query());
    send(rt, *s.viewer.link, udp("10.8.0.2", "192.168.77.2", 40000, 7777, "hello"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(s.viewer.outcome(link::Ingest::Kind::NetInfo));
    EXPECT_FALSE(s.viewer.packets->try_recv());
  }
  set_ping_range("1 0");
}

}  // namespace
}  // namespace talvenor::vpn
