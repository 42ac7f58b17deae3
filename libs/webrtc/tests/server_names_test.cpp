// The ICE servers' name lookups against a resolver of our own that answers
// only when told to, in private network and mount namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "server_names.h"

namespace talvenor::webrtc::detail {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void check(bool ok, const std::string& why) {
  if (!ok) fail(why);
}

// Loopback up, and /etc/resolv.conf replaced by one naming 127.0.0.1, seen by
// this process only.
void private_resolver() {
  check(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0, "unshare");
  check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  check(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "lo flags");
  ifr.ifr_flags |= IFF_UP;
  check(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "lo up");
  close(s);
  char dir[] = "/tmp/server-names-XXXXXX";
  check(mkdtemp(dir) != nullptr, "temp dir");
  const std::string conf = std::string(dir) + "/resolv.conf";
  // The resolver would wait a minute for an answer: longer than any bound here.
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  check(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0, "bind resolv.conf");
}

struct Query {
  std::vector<unsigned char> bytes;
  sockaddr_in from{};
};

std::optional<Query> next_query(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) return std::nullopt;
  Query q;
  q.bytes.resize(512);
  socklen_t len = sizeof q.from;
  const auto n = recvfrom(fd, q.bytes.data(), q.bytes.size(), 0, reinterpret_cast<sockaddr*>(&q.from), &len);
  if (n < 12) return std::nullopt;
  q.bytes.resize(static_cast<std::size_t>(n));
  return q;
}

// The query's id and question, one A record.
void answer(int fd, const Query& q, const unsigned char (&address)[4]) {
  std::vector<unsigned char> out(q.bytes.begin(), q.bytes.end());
  out[2] = 0x81;
  out[3] = 0x80;
  out[6] = 0;
  out[7] = 1;  // one answer
  out[10] = 0;
  out[11] = 0;  // the question only: no additional records
  const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  out.insert(out.end(), std::begin(record), std::end(record));
  out.insert(out.end(), std::begin(address), std::end(address));
  (void)sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
}

void slow_resolver_scenario() {
  private_resolver();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0, "bind port 53");

  const ServerNameTimes times{.wait = 200ms};
  const std::string name = "stun.example.test";
  const auto began = std::chrono::steady_clock::now();
  check(!resolve_server_name(name, true, times), "an unanswered name has no address");
  // The resolver's own wait is a minute; the caller's is its bound.
  check(std::chrono::steady_clock::now() - began < 20s, "the caller waited for the resolver");
  auto query = next_query(fd, 10'000);
  check(query.has_value(), "the lookup reached the resolver");
  // A second session while the lookup runs asks nothing new.
  check(!resolve_server_name(name, true, times), "still unanswered");
  answer(fd, *query, {192, 0, 2, 7});
  const ServerNameTimes patient{.wait = 20s};
  check(resolve_server_name(name, true, patient) == std::optional<std::string>("192.0.2.7"),
        "the late answer serves the next caller");
  check(resolve_server_name(name, true, times) == std::optional<std::string>("192.0.2.7"), "kept");
  check(!next_query(fd, 0), "one query for every caller");
  std::_Exit(0);
}

TEST(ServerNames, ASilentResolverHoldsNoSessionAndItsLateAnswerIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "namespaces need root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(slow_resolver_scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(ServerNames, ANameFromTheHostsFileResolvesAtOnce) {
  EXPECT_EQ(resolve_server_name("localhost", true), std::optional<std::string>("127.0.0.1"));
}

}  // namespace
}  // namespace talvenor::webrtc::detail
