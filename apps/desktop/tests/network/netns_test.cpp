// Interfaces, the ICE gatherer's filter, the path monitor and the wake
// measurement inside a network namespace of the test's own, with veth pairs
// standing in for a wired and a Wi-Fi adapter.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_queries.h"
#include "network/ice_filter.h"
#include "network/net_iface.h"
#include "network/net_iface_state.h"
#include "network/network_monitor.h"
#include "power/wake.h"
#include "process.h"
#include "support/runtime.h"
#include "talvenor/webrtc/peer_connection.h"

namespace talvenor::network {
namespace {

using namespace std::chrono_literals;

int ip(const std::vector<std::string>& args) {
  auto r = test::run_process("/usr/sbin/ip", args, {}, 10s);
  return r.signaled || r.timed_out ? -1 : r.exit_code;
}

// "tvw*" interfaces play the Wi-Fi adapter.
std::optional<bool> veth_kinds(std::string_view name, std::uint16_t type) {
  if (type != ARPHRD_ETHER) return std::nullopt;
  return name.starts_with("tvw");
}

class NetworkNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ns_ = fmt::format("tvn-{}", getpid());
    if (ip({"netns", "add", ns_}) != 0) {
      ns_.clear();
      GTEST_SKIP() << "ip netns add failed";
    }
    for (const char* pair : {"tve", "tvw"}) {
      ASSERT_EQ(ip({"-n", ns_, "link", "add", std::string(pair) + "0", "type", "veth", "peer", "name",
                    std::string(pair) + "1"}),
                0);
      for (const char* end : {"0", "1"}) ASSERT_EQ(ip({"-n", ns_, "link", "set", std::string(pair) + end, "up"}), 0);
    }
    ASSERT_EQ(ip({"-n", ns_, "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(ip({"-n", ns_, "addr", "add", "192.168.50.1/24", "dev", "tve0"}), 0);
    ASSERT_EQ(ip({"-n", ns_, "addr", "add", "192.168.50.2/24", "dev", "tvw0"}), 0);
    // A public address is no local network.
    ASSERT_EQ(ip({"-n", ns_, "addr", "add", "203.0.113.7/24", "dev", "tvw0"}), 0);
    ASSERT_TRUE(eventually([&] { return running("tve0") && running("tvw0"); }));
  }
  void TearDown() override {
    if (!ns_.empty()) ip({"netns", "del", ns_});
  }

  // Runs `body` on a thread inside the namespace; threads it starts stay there.
  void in_ns(const std::function<void()>& body) {
    std::thread t([&] {
      const int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      body();
    });
    t.join();
  }

  bool running(const std::string& dev) {
    bool up = false;
    in_ns([&] {
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) != 0) return;
      for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_name && dev == it->ifa_name && (it->ifa_flags & IFF_RUNNING)) up = true;
      }
      freeifaddrs(list);
    });
    return up;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string ns_;
};

TEST_F(NetworkNetns, InterfacesAreThePrivateAddressesOfUpAdapters) {
  std::vector<network::net_iface::IfaceInfo> found;
  in_ns([&] { found = network::net_iface::enumerate(&veth_kinds); });
  const std::vector<network::net_iface::IfaceInfo> expected = {
      {"tve0", {192, 168, 50, 1}, {255, 255, 255, 0}, false},
      {"tvw0", {192, 168, 50, 2}, {255, 255, 255, 0}, true},
  };
  EXPECT_EQ(found, expected);
  std::optional<std::vector<network::net_iface::Exclusion>> excluded;
  in_ns([&] { excluded = network::net_iface::decide_exclusions(network::net_iface::enumerate(&veth_kinds)); });
  EXPECT_EQ(excluded, (std::vector<network::net_iface::Exclusion>{{"tvw0", {192, 168, 50, 2}}}));

  // A wired adapter that goes down leaves Wi-Fi in use.
  ASSERT_EQ(ip({"-n", ns_, "link", "set", "tve0", "down"}), 0);
  in_ns([&] { excluded = network::net_iface::decide_exclusions(network::net_iface::enumerate(&veth_kinds)); });
  EXPECT_FALSE(excluded.has_value());
}

TEST_F(NetworkNetns, TheIceGathererLeavesTheSharedWifiAddressOut) {
  network::net_iface::State memory;  // no filtered connection failed lately
  webrtc::set_default_gathering_filter([] { return network::net_iface::gathering_filter(true, &veth_kinds); });
  webrtc::testing::Runtime rt;
  std::mutex mu;
  std::vector<std::string> candidates;
  webrtc::testing::Latch<bool> done;
  std::shared_ptr<webrtc::PeerConnection> pc;
  in_ns([&] {
    webrtc::Configuration config;
    config.ipv4_only = true;
    pc = webrtc::PeerConnection::create(rt.executor(), std::move(config)).value();
  });
  ASSERT_TRUE(pc);
  pc->on_ice_candidate([&](std::optional<webrtc::IceCandidateInit> c) {
    if (!c) {
      done.set(true);
      return;
    }
    std::lock_guard lock(mu);
    candidates.push_back(c->candidate);
  });
  ASSERT_TRUE(pc->create_data_channel("control"));
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pc->set_local_description(*offer));
  ASSERT_TRUE(done.wait());
  {
    std::lock_guard lock(mu);
    bool wired = false;
    for (const auto& c : candidates) {
      EXPECT_EQ(c.find(" 192.168.50.2 "), std::string::npos) << "Wi-Fi address gathered: " << c;
      wired = wired || c.find(" 192.168.50.1 ") != std::string::npos;
    }
    EXPECT_TRUE(wired);
  }
  pc->close();
  webrtc::set_default_gathering_filter({});
}

// What the reactor was told, in order.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> events;

  void push(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  // The next event, or "" after the deadline.
  std::string next(std::chrono::milliseconds deadline = 5s) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, deadline, [&] { return !events.empty(); })) return "";
    std::string e = std::move(events.front());
    events.pop_front();
    return e;
  }
};

TEST_F(NetworkNetns, ThePathMonitorHearsAddressesAndRoutesComeAndGo) {
  Seen seen;
  network::network_monitor::Reactions r;
  r.went_offline = [&] { seen.push("offline"); };
  r.came_online = [&] { seen.push("online"); };
  r.changed = [&](const network::network_monitor::Path& p) { seen.push(fmt::format("changed {} {}", p.available, p.ip)); };
  auto reactor = std::make_shared<network::network_monitor::Reactor>(std::move(r));
  std::unique_ptr<network::network_monitor::Monitor> monitor;
  in_ns([&] { monitor = network::network_monitor::Monitor::start(reactor); });
  ASSERT_TRUE(monitor);
  // No default route yet.
  EXPECT_EQ(seen.next(), "offline");
  EXPECT_EQ(seen.next(), "changed false 0.0.0.0");

  ASSERT_EQ(ip({"-n", ns_, "route", "add", "default", "via", "192.168.50.254", "dev", "tve0"}), 0);
  EXPECT_EQ(seen.next(), "online");
  EXPECT_EQ(seen.next(), "changed true 192.168.50.1");

  // The route goes with the adapter's address.
  ASSERT_EQ(ip({"-n", ns_, "addr", "del", "192.168.50.1/24", "dev", "tve0"}), 0);
  EXPECT_EQ(seen.next(), "offline");
  EXPECT_EQ(seen.next(), "changed false 0.0.0.0");

  ASSERT_EQ(ip({"-n", ns_, "addr", "add", "192.168.50.9/24", "dev", "tve0"}), 0);
  ASSERT_EQ(ip({"-n", ns_, "route", "add", "default", "via", "192.168.50.254", "dev", "tve0"}), 0);
  EXPECT_EQ(seen.next(), "online");
  EXPECT_EQ(seen.next(), "changed true 192.168.50.9");
  monitor.reset();
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.events.empty());
}

class FakeWol final : public power::wake::WolQuery {
 public:
  std::expected<std::uint32_t, int> options(std::string_view name) override {
    if (name == "tve0") return 0x20u;  // magic packet
    return std::unexpected(EPERM);
  }
  std::optional<std::string> mac(std::string_view name) override {
    if (name == "tve0") return "02:00:00:00:00:01";
    return std::nullopt;
  }
};

TEST_F(NetworkNetns, TheWakeMeasurementListsTheAdapters) {
  power::testing::ScopedFakeQueries queries;  // a power state of its own: nothing measured yet
  power::wake::install_query(std::make_shared<FakeWol>());
  // A host that is not awake measures nothing.
  in_ns([] { power::wake::refresh(false); });
  EXPECT_EQ(power::wake::current().capability_json()["reason"], "no_adapter");
  in_ns([] { power::wake::refresh(true); });
  const auto info = power::wake::current();
  EXPECT_EQ(info.capability_json().dump(), R"({"powerOn":false,"ready":true,"reason":null})");
  EXPECT_EQ(info.wire_json().dump(),
            R"({"autoPacket":true,"macs":["02:00:00:00:00:01"],"nets":[{"ip":"192.168.50.1","prefix":24},)"
            R"({"ip":"192.168.50.2","prefix":24}],"powerOn":false,"ready":true})");
}

}  // namespace
}  // namespace talvenor::network
