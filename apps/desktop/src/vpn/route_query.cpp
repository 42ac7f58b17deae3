#include "vpn/route_query.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>

#include <cstring>
#include <memory>

namespace talvenor::vpn::route_query {

namespace {

std::optional<RoutePath> lookup(int family, const void* destination, int length) {
  std::unique_ptr<nl_sock, decltype(&nl_socket_free)> sock(nl_socket_alloc(), nl_socket_free);
  if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0) return std::nullopt;
  nl_socket_disable_auto_ack(sock.get());
  std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(nlmsg_alloc_simple(RTM_GETROUTE, 0), nlmsg_free);
  if (!msg) return std::nullopt;
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(family);
  header.rtm_dst_len = static_cast<unsigned char>(length * 8);
  if (nlmsg_append(msg.get(), &header, sizeof header, NLMSG_ALIGNTO) < 0 ||
      nla_put(msg.get(), RTA_DST, length, destination) < 0) {
    return std::nullopt;
  }
  if (nl_send_auto(sock.get(), msg.get()) < 0) return std::nullopt;
  struct Answer {
    bool seen = false;
    RoutePath path;
  } answer;
  auto on_valid = [](nl_msg* reply, void* arg) -> int {
    auto* out = static_cast<Answer*>(arg);
    rtnl_route* route = nullptr;
    if (rtnl_route_parse(nlmsg_hdr(reply), &route) < 0 || !route) return NL_STOP;
    out->seen = true;
    if (rtnl_route_get_nnexthops(route) > 0) {
      auto* hop = rtnl_route_nexthop_n(route, 0);
      char name[IF_NAMESIZE] = {};
      if (const int index = rtnl_route_nh_get_ifindex(hop); index > 0 && if_indextoname(static_cast<unsigned>(index), name)) {
        out->path.interface = name;
      }
      if (auto* gw = rtnl_route_nh_get_gateway(hop); gw && nl_addr_get_family(gw) == AF_INET) {
        std::uint32_t value = 0;
        std::memcpy(&value, nl_addr_get_binary_addr(gw), 4);
        out->path.gateway = ntohl(value);
        out->path.is_default = true;
      }
    }
    rtnl_route_put(route);
    return NL_STOP;
  };
  nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &answer);
  if (nl_recvmsgs_default(sock.get()) < 0 || !answer.seen) return std::nullopt;
  return answer.path;
}

}  // namespace

std::optional<RoutePath> route_iface(std::uint32_t destination) {
  const std::uint32_t dst = htonl(destination);
  return lookup(AF_INET, &dst, 4);
}

std::optional<RoutePath> route_iface6(const Ipv6& destination) {
  return lookup(AF_INET6, destination.data(), 16);
}

}  // namespace talvenor::vpn::route_query
