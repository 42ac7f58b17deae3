/*
 * Turns each link, address, route and lookup operation into a request to the kernel through libnl.
 * The public calls take the same path: describe names the operation for error texts, index_of
 * resolves the interface where one is given, open_socket connects, and libnl objects are filled in
 * and sent. Nothing is kept between calls; what lasts is the kernel's own state. The order
 * therefore lies with the caller: an interface has to be up before routes go through it, which is
 * why configure_card calls link_up first.
 */
#include "bin/vpn_helper/netlink.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>

#include <cstring>
#include <memory>

namespace talvenor::vpn_helper::netlink {
namespace {

// The handles below release their object on whichever return is taken. For addresses, links and
// routes that drops one reference, so an object libnl has also attached elsewhere lives on.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using Sock = std::unique_ptr<nl_sock, Deleter<nl_sock, nl_socket_free>>;
using Addr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;
using RtAddr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using Link = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using Route = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using Msg = std::unique_ptr<nl_msg, Deleter<nl_msg, nlmsg_free>>;

// For link_up on tun0 with an MTU of 1400 the result is: rtnetlink ["link", "set", "tun0", "mtu",
// "1400", "up"].
std::string describe(std::initializer_list<std::string> args) {
  std::string out = "rtnetlink [";
  bool first = true;
  for (const auto& arg : args) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + arg + "\"";
  }
  return out + "]";
}

// nl_geterror ignores the sign, so this takes both the negative codes libnl returns and the
// positive NLE_ constants passed by hand.
std::unexpected<std::string> failed(const std::string& what, int error) {
  return std::unexpected(what + " basarisiz: " + nl_geterror(error));
}

std::expected<Sock, std::string> open_socket(const std::string& what) {
  Sock sock(nl_socket_alloc());
  if (!sock) return failed(what, NLE_NOMEM);
  if (int rc = nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) return failed(what, rc);
  return sock;
}

// An empty handle means the allocation failed, which the caller has to check. Only the first 4
// bytes are read for IPv4, all 16 for IPv6.
Addr build(const Ip& ip, unsigned prefix) {
  Addr addr(nl_addr_build(ip.family, ip.bytes, ip.family == AF_INET ? 4 : 16));
  if (addr) nl_addr_set_prefixlen(addr.get(), static_cast<int>(prefix));
  return addr;
}

std::expected<int, std::string> index_of(const std::string& name, const std::string& what) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return failed(what, NLE_NODEV);
  return static_cast<int>(index);
}

}  // namespace

Ip Ip::v4(helper_proto::Ipv4 address) {
  Ip ip;
  ip.family = AF_INET;
  const auto in = address.to_in_addr();
  // The bytes stay in network order, the form inet_ntop and nl_addr_build read.
  std::memcpy(ip.bytes, &in, 4);
  return ip;
}

std::optional<Ip> Ip::parse(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) return ip;
  ip.family = AF_INET6;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) return ip;
  return std::nullopt;
}

std::string Ip::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, text, sizeof(text));
  return text;
}

std::expected<void, std::string> link_up(const std::string& name, unsigned mtu) {
  const auto what = describe({"link", "set", name, "mtu", std::to_string(mtu), "up"});
  auto index = index_of(name, what);
  if (!index) return std::unexpected(index.error());
  auto sock = open_socket(what);
  if (!sock) return std::unexpected(sock.error());
  // The first object only identifies the interface by index; the second carries what is to change,
  // so MTU and up flag travel in one request.
  Link original(rtnl_link_alloc());
  Link change(rtnl_link_alloc());
  if (!original || !change) return failed(what, NLE_NOMEM);
  rtnl_link_set_ifindex(original.get(), *index);
  rtnl_link_set_mtu(change.get(), mtu);
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (int rc = rtnl_link_change(sock->get(), original.get(), change.get(), 0); rc < 0) return failed(what, rc);
  return {};
}

// With a peer this makes a point-to-point pair: configure_card passes prefix 32, which goes on
// both addresses. Without one, as for fe80::1 with 64, the prefix describes the subnet on the
// interface.
std::expected<void, std::string> add_address(const std::string& name, const Ip& local, std::optional<Ip> peer,
                                             unsigned prefix) {
  const auto what = peer ? describe({"addr", "add", local.to_string(), "peer", peer->to_string(), "dev", name})
                         : describe({"addr", "add", local.to_string() + "/" + std::to_string(prefix), "dev", name});
  auto index = index_of(name, what);
  if (!index) return std::unexpected(index.error());
  auto sock = open_socket(what);
  if (!sock) return std::unexpected(sock.error());
  RtAddr addr(rtnl_addr_alloc());
  Addr local_addr = build(local, prefix);
  if (!addr || !local_addr) return failed(what, NLE_NOMEM);
  rtnl_addr_set_ifindex(addr.get(), *index);
  rtnl_addr_set_family(addr.get(), local.family);
  if (int rc = rtnl_addr_set_local(addr.get(), local_addr.get()); rc < 0) return failed(what, rc);
  if (peer) {
    Addr peer_addr = build(*peer, prefix);
    if (!peer_addr) return failed(what, NLE_NOMEM);
    if (int rc = rtnl_addr_set_peer(addr.get(), peer_addr.get()); rc < 0) return failed(what, rc);
  }
  // No duplicate detection on a point-to-point tunnel: the address is usable at once.
  if (local.family == AF_INET6) rtnl_addr_set_flags(addr.get(), IFA_F_NODAD);
  if (int rc = rtnl_addr_add(sock->get(), addr.get(), 0); rc < 0) return failed(what, rc);
  return {};
}

std::expected<void, std::string> add_route(const Ip& destination, unsigned prefix, const std::string& interface,
                                           std::optional<Ip> gateway) {
  const auto dst_text = destination.to_string() + "/" + std::to_string(prefix);
  const auto what = gateway ? describe({"route", "add", dst_text, "via", gateway->to_string(), "dev", interface})
                            : describe({"route", "add", dst_text, "dev", interface});
  auto index = index_of(interface, what);
  if (!index) return std::unexpected(index.error());
  auto sock = open_socket(what);
  if (!sock) return std::unexpected(sock.error());
  Route route(rtnl_route_alloc());
  Addr dst = build(destination, prefix);
  if (!route || !dst) return failed(what, NLE_NOMEM);
  rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(destination.family));
  if (int rc = rtnl_route_set_dst(route.get(), dst.get()); rc < 0) return failed(what, rc);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_protocol(route.get(), kRouteProtocol);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  rtnl_route_set_scope(route.get(),
                       gateway || destination.family == AF_INET6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  if (!hop) return failed(what, NLE_NOMEM);
  rtnl_route_nh_set_ifindex(hop, *index);
  if (gateway) {
    Addr via = build(*gateway, gateway->family == AF_INET ? 32 : 128);
    if (!via) {
      // No route owns the hop yet and it has no smart handle, so this exit has to free it by hand.
      rtnl_route_nh_free(hop);
      return failed(what, NLE_NOMEM);
    }
    rtnl_route_nh_set_gateway(hop, via.get());
  }
  rtnl_route_add_nexthop(route.get(), hop);  // the route owns it now
  // With NLM_F_EXCL an existing route of the same destination and metric makes the call fail
  // instead of being replaced.
  if (int rc = rtnl_route_add(sock->get(), route.get(), NLM_F_EXCL); rc < 0) return failed(what, rc);
  return {};
}

// Names the route by destination, table and protocol, and leaves out interface and gateway, so a
// pin is found without knowing which way it was laid.
std::expected<void, std::string> delete_host_route(helper_proto::Ipv4 host) {
  const auto what = describe({"route", "del", host.to_string() + "/32", "proto", std::to_string(kRouteProtocol)});
  auto sock = open_socket(what);
  if (!sock) return std::unexpected(sock.error());
  Route route(rtnl_route_alloc());
  Addr dst = build(Ip::v4(host), 32);
  if (!route || !dst) return failed(what, NLE_NOMEM);
  rtnl_route_set_family(route.get(), AF_INET);
  if (int rc = rtnl_route_set_dst(route.get(), dst.get()); rc < 0) return failed(what, rc);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  // The kernel deletes an IPv4 route only when its protocol matches this one.
  rtnl_route_set_protocol(route.get(), kRouteProtocol);
  // Works as a wildcard when deleting: pins through a gateway were added with universe scope,
  // those without one with link scope.
  rtnl_route_set_scope(route.get(), RT_SCOPE_NOWHERE);
  const int rc = rtnl_route_delete(sock->get(), route.get(), 0);
  // An absent route counts as done, so an address that is listed twice, or that never needed a
  // pin, does not fail a sweep.
  if (rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NOADDR) return {};
  if (rc < 0) return failed(what, rc);
  return {};
}

std::expected<RoutePath, std::string> lookup(const Ip& destination) {
  const auto what = describe({"route", "get", "fibmatch", destination.to_string()});
  auto sock = open_socket(what);
  if (!sock) return std::unexpected(sock.error());
  // The route message is itself the answer, so no separate acknowledgement is requested. A refusal
  // still arrives as an error message and makes the receive below return a negative code.
  nl_socket_disable_auto_ack(sock->get());
  Msg msg(nlmsg_alloc_simple(RTM_GETROUTE, 0));
  if (!msg) return failed(what, NLE_NOMEM);
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(destination.family);
  header.rtm_dst_len = destination.family == AF_INET ? 32 : 128;
  header.rtm_flags = RTM_F_FIB_MATCH;
  if (nlmsg_append(msg.get(), &header, sizeof(header), NLMSG_ALIGNTO) < 0 ||
      nla_put(msg.get(), RTA_DST, destination.family == AF_INET ? 4 : 16, destination.bytes) < 0) {
    return failed(what, NLE_NOMEM);
  }
  if (int rc = nl_send_auto(sock->get(), msg.get()); rc < 0) return failed(what, rc);
  struct Answer {
    bool seen = false;
    RoutePath path;
  } answer;
  // Without captures the lambda converts to the function pointer libnl takes, and the result
  // travels through arg. The destination, hop and gateway are borrowed from route, so what is
  // needed is copied out before rtnl_route_put.
  auto on_valid = [](nl_msg* reply, void* arg) -> int {
    auto* out = static_cast<Answer*>(arg);
    rtnl_route* route = nullptr;
    if (rtnl_route_parse(nlmsg_hdr(reply), &route) < 0 || !route) return NL_STOP;
    out->seen = true;
    if (auto* dst = rtnl_route_get_dst(route)) {
      const int prefix = nl_addr_get_prefixlen(dst);
      out->path.is_default = prefix == 0;
      out->path.is_host = prefix == (nl_addr_get_family(dst) == AF_INET ? 32 : 128);
    }
    // Of a multipath route only the first hop is reported.
    if (rtnl_route_get_nnexthops(route) > 0) {
      auto* hop = rtnl_route_nexthop_n(route, 0);
      char name[IF_NAMESIZE] = {};
      if (const int index = rtnl_route_nh_get_ifindex(hop); index > 0 && if_indextoname(index, name)) {
        out->path.interface = name;
      }
      if (auto* gw = rtnl_route_nh_get_gateway(hop); gw && nl_addr_get_family(gw) == AF_INET) {
        std::uint32_t value;
        std::memcpy(&value, nl_addr_get_binary_addr(gw), 4);
        out->path.gateway = helper_proto::Ipv4{ntohl(value)};
      }
    }
    rtnl_route_put(route);
    return NL_STOP;
  };
  nl_socket_modify_cb(sock->get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &answer);
  if (int rc = nl_recvmsgs_default(sock->get()); rc < 0) return failed(what, rc);
  // The receive can succeed without a route that parsed; the defaults in path must not pass for an
  // answer then.
  if (!answer.seen) return failed(what, NLE_OBJ_NOTFOUND);
  return answer.path;
}

}  // namespace talvenor::vpn_helper::netlink
