// The route lookup against a namespace's real table (root): a card
// carrying the halves of both address families, the way internet mode sets
// them up, and the answers the lookup gives before and after.
#include "vpn/route_query.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace talvenor::vpn::route_query {
namespace {

constexpr Ipv6 kProbe6 = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};
constexpr std::uint32_t kProbe4 = 0x08080808;

using test::in_netns;

struct Answers {
  std::optional<RoutePath> v4, v6;
};
Answers ask(const test::Netns& ns) {
  Answers a;
  EXPECT_TRUE(in_netns(ns.name(), [&] {
    a.v4 = route_iface(kProbe4);
    a.v6 = route_iface6(kProbe6);
  }));
  return a;
}

TEST(RouteQuery, AnswersBothFamiliesFromTheNamespaceTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test::Netns ns("rq");
  for (const char* key : {"net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0"}) {
    (void)test::run_tool({"ip", "netns", "exec", ns.name(), "sysctl", "-q", "-w", key});
  }

  // No route at all: neither family answers.
  auto none = ask(ns);
  EXPECT_FALSE(none.v4);
  EXPECT_FALSE(none.v6);

  ns.must({"link", "add", "tvq0", "type", "veth", "peer", "name", "tvq0p"});
  ns.must({"link", "set", "tvq0p", "up"});
  ns.must({"link", "set", "tvq0", "up"});
  ns.must({"addr", "add", "10.5.0.1/24", "dev", "tvq0"});
  ns.must({"-6", "addr", "add", "fe80::1/64", "dev", "tvq0"});
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    ns.must({"route", "add", half, "dev", "tvq0"});
  }
  auto card = ask(ns);
  ASSERT_TRUE(card.v4 && card.v6);
  EXPECT_EQ(card.v4->interface, "tvq0");
  EXPECT_EQ(card.v6->interface, "tvq0");
  EXPECT_FALSE(card.v4->gateway);
  EXPECT_FALSE(card.v6->gateway);

  // A more specific route through a gateway wins and names its next hop.
  ns.must({"link", "add", "tvq1", "type", "veth", "peer", "name", "tvq1p"});
  ns.must({"link", "set", "tvq1p", "up"});
  ns.must({"link", "set", "tvq1", "up"});
  ns.must({"addr", "add", "10.6.0.1/24", "dev", "tvq1"});
  ns.must({"-6", "addr", "add", "2001:db8:6::1/64", "dev", "tvq1"});
  ns.must({"route", "add", "8.8.8.0/24", "via", "10.6.0.254", "dev", "tvq1"});
  ns.must({"-6", "route", "add", "2001:4860::/32", "via", "2001:db8:6::fe", "dev", "tvq1"});
  auto other = ask(ns);
  ASSERT_TRUE(other.v4 && other.v6);
  EXPECT_EQ(other.v4->interface, "tvq1");
  EXPECT_EQ(other.v4->gateway, 0x0a0600fe);
  EXPECT_EQ(other.v6->interface, "tvq1");
  EXPECT_FALSE(other.v6->gateway) << "gateways are IPv4 next hops only";

  // A route that sends nothing anywhere counts as none.
  ns.must({"-6", "route", "add", "unreachable", "2001:4860:4860::/48"});
  ns.must({"route", "add", "blackhole", "8.8.8.8/32"});
  auto dead = ask(ns);
  EXPECT_FALSE(dead.v4);
  EXPECT_FALSE(dead.v6);
}

}  // namespace
}  // namespace talvenor::vpn::route_query
