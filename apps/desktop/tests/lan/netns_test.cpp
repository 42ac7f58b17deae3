// A viewer in one network namespace finds the host in another, joined by a
// veth pair, through the broadcast beacon and a discover request.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../host_session/fixture.h"
#include "lan/server.h"
#include "process.h"

namespace talvenor::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Builds two network namespaces joined by a veth pair, runs the host's UDP discovery in one and
// plays a viewer in the other. A thread's namespace decides which network its new sockets belong
// to, so work meant for one side runs on a thread that has entered it. The fixture makes the link
// and waits for its carrier before the test body starts discovery; teardown ends the host thread
// before it deletes the namespaces.
constexpr std::uint16_t kUdpPort = 8766;

// Gives -1 when the command was killed or timed out, so a caller's comparison with 0 covers every
// kind of failure.
int ip(const std::vector<std::string>& args) {
  auto r = talvenor::test::run_process("/usr/sbin/ip", args, {}, 10s);
  return r.signaled || r.timed_out ? -1 : r.exit_code;
}

// Runs `body` on a fresh thread inside the named namespace; false when the
// thread could not enter it.
bool in_netns(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  // setns moves only the calling thread, so a throwaway thread leaves the test's own thread where
  // it was. An exception leaving `body` would end the process.
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (!ok) return;
    entered = true;
    body();
  });
  t.join();
  return entered;
}

bool running_in(const std::string& ns, const std::string& dev) {
  bool running = false;
  in_netns(ns, [&] {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // getifaddrs can list a device once per address, so all entries are looked at.
      if (it->ifa_name && dev == it->ifa_name && (it->ifa_flags & IFF_RUNNING)) running = true;
    }
    freeifaddrs(list);
  });
  return running;
}

class LanNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    host_ns_ = fmt::format("tvl-h-{}", getpid());
    viewer_ns_ = fmt::format("tvl-v-{}", getpid());
    if (ip({"netns", "add", host_ns_}) != 0) {
      // TearDown runs after a skip too; an empty name tells it there is nothing to delete.
      host_ns_.clear();
      GTEST_SKIP() << "ip netns add failed";
    }
    ASSERT_EQ(ip({"netns", "add", viewer_ns_}), 0);
    // Both ends are created directly inside their namespaces, so the fixed device names cannot
    // clash with those of another run.
    ASSERT_EQ(ip({"link", "add", "tvl0", "netns", host_ns_, "type", "veth", "peer", "name", "tvl1", "netns",
                  viewer_ns_}),
              0);
    for (const auto& [ns, dev, addr] :
         {std::tuple{host_ns_, "tvl0", "10.78.0.1/24"}, std::tuple{viewer_ns_, "tvl1", "10.78.0.2/24"}}) {
      ASSERT_EQ(ip({"-n", ns, "addr", "add", addr, "dev", dev}), 0);
      ASSERT_EQ(ip({"-n", ns, "link", "set", dev, "up"}), 0);
      ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A veth end has carrier only once its peer is up as well, so both are polled; a beacon sent
    // earlier could be lost.
    while (!(running_in(host_ns_, "tvl0") && running_in(viewer_ns_, "tvl1"))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "veth carrier never came up";
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    // The work guard keeps run() from returning by itself, so the stop must come before the join.
    // If the thread has not reached run() yet, run() returns at once.
    io_.stop();
    if (host_thread_.joinable()) host_thread_.join();
    if (!host_ns_.empty()) ip({"netns", "del", host_ns_});
    if (!viewer_ns_.empty()) ip({"netns", "del", viewer_ns_});
  }

  // The discovery task's socket is made on this thread, inside the host's
  // namespace, and stays there.
  void start_host(std::shared_ptr<host_session::ServerState> state) {
    ServerOptions options;
    options.broadcast_address = asio::ip::make_address_v4("10.78.0.255");
    host_thread_ = std::thread([this, state, options] {
      int fd = open(("/run/netns/" + host_ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      // The coroutine first runs inside io_.run() below, hence on this thread, after setns.
      asio::co_spawn(io_, udp_discovery(state, options), asio::detached);
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }

  std::string host_ns_, viewer_ns_;
  asio::io_context io_;
  std::thread host_thread_;
};

// One datagram within the deadline, with its source; empty on timeout.
std::pair<std::string, udp::endpoint> receive(udp::socket& socket, std::chrono::seconds deadline) {
  timeval tv{static_cast<time_t>(deadline.count()), 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::array<char, 1500> buf{};
  udp::endpoint from;
  boost::system::error_code ec;
  const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return {};
  return {std::string(buf.data(), n), from};
}

TEST_F(LanNetns, ViewerFindsTheHostByBeaconAndByDiscoverRequest) {
  host_session::testing::StateFixture f(host_session::testing::StateFixture::Options{.ws_port = 8765, .udp_port = kUdpPort});
  // Set before discovery starts, so that the first beacon already carries the id.
  f.state->set_talvenor_id("123456789");
  start_host(f.state);
  // Compared as text, so key order and spacing count too.
  const std::string expected =
      R"({"deviceId":"host-id","name":"Host","os":"linux","service":"talvenor","talvenorId":"123456789","wsPort":8765})";

  ASSERT_TRUE(in_netns(viewer_ns_, [&] {
    asio::io_context io;
    // The wildcard address lets the socket take broadcasts; the host can use the same port because
    // each namespace has its own ports.
    udp::socket socket(io, udp::endpoint(udp::v4(), kUdpPort));
    auto [beacon, from] = receive(socket, 10s);
    EXPECT_EQ(beacon, expected);
    EXPECT_EQ(from.address().to_string(), "10.78.0.1");

    // A viewer that asks gets the beacon back at its own port.
    udp::socket asker(io, udp::endpoint(udp::v4(), 0));
    asker.send_to(asio::buffer(std::string(R"({"type":"discover","v":2})")),
                  udp::endpoint(asio::ip::make_address_v4("10.78.0.1"), kUdpPort));
    auto [answer, answer_from] = receive(asker, 10s);
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(answer_from.port(), kUdpPort);
  }));
}

}  // namespace
}  // namespace talvenor::lan
