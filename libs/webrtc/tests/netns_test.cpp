// ICE between two network namespaces joined by a veth pair, with the address
// filter leaving one local address out of gathering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/runtime.h"

namespace talvenor::webrtc {
namespace {

using namespace testing;

int run(const std::vector<std::string>& argv) {
  ChildProcess p(argv);
  return p.started() ? p.wait(10s) : -1;
}

class NetnsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    a_ = fmt::format("tvw-a-{}", getpid());
    b_ = fmt::format("tvw-b-{}", getpid());
    ASSERT_EQ(run({"ip", "netns", "add", a_}), 0);
    ASSERT_EQ(run({"ip", "netns", "add", b_}), 0);
    ASSERT_EQ(run({"ip", "link", "add", "tvw0", "netns", a_, "type", "veth", "peer", "name", "tvw1", "netns", b_}), 0);
    for (const auto& [ns, dev, first, second] :
         {std::tuple{a_, "tvw0", "10.77.0.1/24", "10.77.1.1/24"}, std::tuple{b_, "tvw1", "10.77.0.2/24", "10.77.1.2/24"}}) {
      ASSERT_EQ(run({"ip", "-n", ns, "addr", "add", first, "dev", dev}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "addr", "add", second, "dev", dev}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", dev, "up"}), 0);
      ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}), 0);
    }
    // The veth carrier comes up a moment after both ends are set up.
    ASSERT_TRUE(eventually([&] { return running_in(a_, "tvw0") && running_in(b_, "tvw1"); }, 10s));
  }

  static bool running_in(const std::string& ns, const std::string& dev) {
    bool running = false;
    std::thread t([&] {
      int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) != 0) return;
      for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_name && dev == it->ifa_name && (it->ifa_flags & IFF_RUNNING)) running = true;
      }
      freeifaddrs(list);
    });
    t.join();
    return running;
  }

  void TearDown() override {
    if (!a_.empty()) run({"ip", "netns", "del", a_});
    if (!b_.empty()) run({"ip", "netns", "del", b_});
  }

  // The connection's ICE thread is started inside `ns` and stays there.
  std::shared_ptr<PeerConnection> create_in(const std::string& ns, Configuration config) {
    std::shared_ptr<PeerConnection> pc;
    std::thread t([&] {
      int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      pc = PeerConnection::create(rt_.executor(), std::move(config)).value();
    });
    t.join();
    return pc;
  }

  Runtime rt_;
  std::string a_, b_;
};

TEST_F(NetnsPair, ConnectsOverVethAndTheFilterLeavesAnAddressOut) {
  Configuration ca;
  ca.ipv4_only = true;
  ca.address_filter = [](const LocalAddress& a) { return a.address != "10.77.1.1"; };
  Configuration cb;
  cb.ipv4_only = true;
  auto pair = std::make_unique<Pair>();
  pair->a = create_in(a_, ca);
  pair->b = create_in(b_, cb);
  ASSERT_TRUE(pair->a && pair->b);
  pair->to_a = std::make_shared<CandidateLink>(pair->a);
  pair->to_b = std::make_shared<CandidateLink>(pair->b);
  std::mutex mu;
  std::vector<std::string> a_candidates;
  Latch<bool> a_done, connected;
  pair->a->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    if (!c) {
      a_done.set(true);
      return;
    }
    {
      std::lock_guard lock(mu);
      a_candidates.push_back(c->candidate);
    }
    pair->to_b->deliver(*c);
  });
  pair->b->on_ice_candidate([&](std::optional<IceCandidateInit> c) {
    if (c) pair->to_a->deliver(*c);
  });
  pair->a->on_connection_state_change([&](PeerConnectionState s) {
    if (s == PeerConnectionState::connected) connected.set(true);
    if (s == PeerConnectionState::failed) connected.set(false);
  });
  auto channel = pair->a->create_data_channel("control").value();
  Latch<std::string> got;
  pair->b->on_data_channel([&](std::shared_ptr<DataChannel> c) {
    c->on_message([&](DataChannelMessage m) { got.set(std::string(m.text())); });
  });
  Latch<bool> open;
  channel->on_open([&] { open.set(true); });
  auto error = negotiate(*pair);
  ASSERT_FALSE(error) << *error;
  ASSERT_EQ(connected.wait(), true);
  ASSERT_TRUE(a_done.wait());
  {
    std::lock_guard lock(mu);
    bool has_kept = false;
    for (const auto& c : a_candidates) {
      EXPECT_EQ(c.find("10.77.1.1"), std::string::npos) << "filtered address gathered: " << c;
      EXPECT_EQ(c.find("127.0.0.1"), std::string::npos) << "loopback gathered: " << c;
      has_kept = has_kept || c.find(" 10.77.0.1 ") != std::string::npos;
    }
    EXPECT_TRUE(has_kept);
  }
  auto selected = pair->a->selected_candidate_pair();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->local.address, "10.77.0.1");
  EXPECT_TRUE(selected->remote.address == "10.77.0.2" || selected->remote.address == "10.77.1.2")
      << selected->remote.address;
  ASSERT_TRUE(open.wait());
  ASSERT_TRUE(channel->send("across namespaces"));
  EXPECT_EQ(got.wait(), "across namespaces");
  pair->a->close();
  pair->b->close();
}

}  // namespace
}  // namespace talvenor::webrtc
