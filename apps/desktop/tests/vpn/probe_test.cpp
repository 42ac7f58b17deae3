// The host's ping socket on loopback, in a network namespace of the test's
// own (root) so that its ping group range can be opened to everyone.
#include "process.h"
#include "vpn/ip.h"
#include "vpn/probe.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace talvenor::vpn::probe {
namespace {

using namespace std::chrono_literals;

std::string g_skip;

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
    auto up = talvenor::test::run_process("/usr/sbin/ip", {"link", "set", "lo", "up"}, {}, 10s);
    if (up.signaled || up.timed_out || up.exit_code != 0) {
      g_skip = "ip link set lo up failed";
      return;
    }
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Netns);

constexpr std::uint32_t kLoopback = 0x7F000001;

// Replies read on a thread of their own, as the bridge reads them.
class Replies {
 public:
  explicit Replies(LinuxProbe probe)
      : reader_([this, probe = std::move(probe)]() mutable {
          while (!stop_.load()) {
            auto r = probe.recv();
            probe.prune();
            if (!r) continue;
            std::lock_guard lock(mutex_);
            got_[r->seq].push_back(std::move(*r));
            changed_.notify_all();
          }
        }) {}
  ~Replies() {
    stop_.store(true);
    reader_.join();
  }
  // The replies for `seq` once `count` of them are in, or what came by the deadline.
  std::vector<EchoReply> wait(std::uint16_t seq, std::size_t count = 1, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return got_[seq].size() >= count; });
    return got_[seq];
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint16_t, std::vector<EchoReply>> got_;
  std::thread reader_;
};

class ProbeSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

// A nearby target answers before the send returns: every reply must still
// find what was asked, however the two threads are scheduled.
TEST_F(ProbeSocket, EveryEchoComesBackWithTheAskersIdentifierSequenceAndData) {
  auto probe = LinuxProbe::open();
  ASSERT_TRUE(probe) << probe.error().to_string();
  Replies replies(probe->share());
  constexpr int kPings = 1000;
  for (int i = 1; i <= kPings; ++i) {
    const auto seq = static_cast<std::uint16_t>(i);
    const std::vector<std::uint8_t> data{'p', static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    const auto message = ip::build_icmp_echo(8, 0x4242, seq, data);
    ASSERT_TRUE(probe->send(message, kLoopback, 0x4242, seq));
    const auto got = replies.wait(seq);
    ASSERT_FALSE(got.empty()) << "echo " << i << " of " << kPings << " never came back";
    const auto& r = got[0];
    ASSERT_EQ(r.from, kLoopback);
    ASSERT_EQ(r.id, 0x4242);
    ASSERT_GE(r.payload.size(), 8u + data.size());
    EXPECT_EQ(r.payload[0], 0);  // echo reply
    EXPECT_EQ((r.payload[4] << 8) | r.payload[5], 0x4242);
    EXPECT_EQ((r.payload[6] << 8) | r.payload[7], seq);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.payload.begin() + 8));
  }
}

TEST_F(ProbeSocket, ASendThatCannotLeaveIsAnErrorAndTheSocketStillServes) {
  auto probe = LinuxProbe::open();
  ASSERT_TRUE(probe) << probe.error().to_string();
  Replies replies(probe->share());
  const auto message = ip::build_icmp_echo(8, 7, 1, std::vector<std::uint8_t>{'x'});
  // No route leaves this namespace but loopback.
  EXPECT_FALSE(probe->send(message, 0x0A010203, 7, 1));
  EXPECT_FALSE(probe->send(std::vector<std::uint8_t>(4), kLoopback, 7, 1));  // no ICMP header
  ASSERT_TRUE(probe->send(message, kLoopback, 7, 1));
  const auto got = replies.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 7);
}

}  // namespace
}  // namespace talvenor::vpn::probe
