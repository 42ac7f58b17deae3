#include "bin/vpn_helper/helper.h"
#include "bin/vpn_helper/netlink.h"

#include "helper_proto/fd_passing.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace talvenor::vpn_helper {
namespace {

using helper_proto::Ipv4;
using helper_proto::fd_passing::os_error_text;
using netlink::Ip;

// A route check: the interface the table would use, none when it has no
// answer.
std::optional<std::string> route_iface(const Ip& destination) {
  auto path = netlink::lookup(destination);
  if (!path) return std::nullopt;
  return path->interface;
}

std::expected<void, std::string> pin_hosts(const std::string& name, const helper_proto::TunConfig& config) {
  (void)name;
  for (auto host : config.keep_out) {
    auto path = netlink::lookup(Ip::v4(host));
    if (!path) return std::unexpected("civileme: " + host.to_string() + " icin yol okunamadi: " + path.error());
    if (path->is_host) {
      // A host route of someone else's (ours were swept): it already keeps
      // the host outside the tunnel, and it is not ours to replace.
      log_line("kendi yolu var, civileme gerekmedi: " + host.to_string());
      continue;
    }
    std::optional<Ip> gateway;
    std::string interface;
    if (path->gateway && path->interface) {
      gateway = Ip::v4(*path->gateway);
      interface = *path->interface;
    } else if (path->is_default && path->interface) {
      interface = *path->interface;
    } else {
      log_line("ayni bagli agda, civileme gerekmedi: " + host.to_string());
      continue;
    }
    (void)netlink::delete_host_route(host);
    if (auto pinned = netlink::add_route(Ip::v4(host), 32, interface, gateway); !pinned) {
      return std::unexpected("civileme: " + pinned.error());
    }
    log_line("tunel disinda tutuluyor: " + host.to_string());
  }
  return {};
}

std::expected<void, std::string> internet_mode(const std::string& name, const helper_proto::TunConfig& config) {
  if (auto pinned = pin_hosts(name, config); !pinned) return pinned;
  for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
    if (auto added = netlink::add_route(*Ip::parse(half), 1, name, std::nullopt); !added) {
      return std::unexpected("cikis rotasi: " + added.error());
    }
  }
  if (auto added = netlink::add_address(name, *Ip::parse("fe80::1"), std::nullopt, 64); !added) {
    return std::unexpected("ipv6: adres verilemedi: " + added.error());
  }
  for (const char* half : {"::", "8000::"}) {
    if (auto added = netlink::add_route(*Ip::parse(half), 1, name, std::nullopt); !added) {
      return std::unexpected("ipv6: " + added.error());
    }
  }
  for (auto host : config.keep_out) {
    if (auto via = route_iface(Ip::v4(host)); via && *via == name) {
      return std::unexpected("sinama: " + host.to_string() + " tunele dustu (" + name + ")");
    }
  }
  if (route_iface(*Ip::parse("8.8.8.8")) != name) {
    return std::unexpected(std::string("cikis rotasi: 8.8.8.8 tunele girmiyor"));
  }
  if (route_iface(*Ip::parse("2001:4860:4860::8888")) != name) {
    return std::unexpected(std::string("ipv6: 2001:4860:4860::8888 tunel disina cikiyor"));
  }
  return {};
}

}  // namespace

std::expected<int, std::string> create_tun() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected("denetim soketi acilamadi: " + os_error_text(errno));
  // No name asked for: the kernel takes the first free tunN. Not persistent:
  // the interface goes with its last descriptor. The offload header lets the
  // program hand runs of segments to the system as one packet.
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected("kart olusturulamadi: " + os_error_text(error));
  }
  return fd;
}

std::expected<void, std::string> configure_card(const std::string& name, const helper_proto::TunConfig& config) {
  if (auto up = netlink::link_up(name, config.mtu); !up) return up;
  if (auto added = netlink::add_address(name, Ip::v4(config.local), Ip::v4(config.peer), 32); !added) return added;
  for (const auto& route : config.routes) {
    if (auto added = netlink::add_route(Ip::v4(route.address), route.prefix, name, std::nullopt); !added) {
      return added;
    }
  }
  if (config.mode == helper_proto::TunMode::Shared) return {};
  (void)sweep_pins();
  auto result = internet_mode(name, config);
  // Listed even when the attempt failed, so that the next sweep removes
  // whatever it pinned.
  record_pins(config.keep_out);
  if (result) log_line("tum trafik kipi kuruldu: " + name);
  return result;
}

std::string classify(std::string_view error) {
  if (error.starts_with("civileme:")) return "keep_out_failed";
  if (error.starts_with("ipv6:")) return "ipv6_block_failed";
  if (error.starts_with("cikis rotasi:")) return "default_route_failed";
  if (error.starts_with("sinama:")) return "keep_out_verify_failed";
  return "utun_config_failed";
}

}  // namespace talvenor::vpn_helper
