#include "power/wake.h"

#include "identity/net_identity.h"
#include "network/net_iface.h"
#include "power/power.h"
#include "power/state_parts.h"
#include "talvenor/log/log.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <algorithm>

#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::wake");

namespace talvenor::power::wake {
namespace {

class EthtoolQuery final : public WolQuery {
 public:
  std::expected<std::uint32_t, int> options(std::string_view name) override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    ethtool_wolinfo wol{};
    wol.cmd = ETHTOOL_GWOL;
    ifreq request{};
    std::strncpy(request.ifr_name, std::string(name).c_str(), IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&wol);
    const int rc = ::ioctl(fd, SIOCETHTOOL, &request);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(error);
    // A driver that offers no wake mode cannot be woken, whatever is set.
    if (wol.supported == 0) return std::unexpected(EOPNOTSUPP);
    return wol.wolopts;
  }
  std::optional<std::string> mac(std::string_view name) override {
    return identity::net_identity::hardware_mac_for(name);
  }
};

std::shared_ptr<WolQuery> query(State::Parts& s) {
  std::lock_guard lock(s.wol_mutex);
  if (!s.wol_query) s.wol_query = std::make_shared<EthtoolQuery>();
  return s.wol_query;
}

}  // namespace

bool WakeInfo::ready() const {
  for (const auto& a : adapters) {
    if (adapter_ready(a)) return true;
  }
  return false;
}

nlohmann::json WakeInfo::capability_json() const {
  const bool is_ready = ready();
  nlohmann::json out;
  out["powerOn"] = power_on;
  out["ready"] = is_ready;
  if (is_ready) {
    out["reason"] = nullptr;
  } else if (adapters.empty()) {
    out["reason"] = "no_adapter";
  } else if (unknown) {
    out["reason"] = "unknown";
  } else {
    bool explicit_wake = false;
    for (const auto& a : adapters) explicit_wake = explicit_wake || a.wake.has_value();
    out["reason"] = explicit_wake ? "device_wake_disabled" : "womp_off";
  }
  return out;
}

nlohmann::json WakeInfo::wire_json() const {
  nlohmann::json macs = nlohmann::json::array();
  nlohmann::json nets = nlohmann::json::array();
  for (const auto& a : adapters) {
    if (adapter_ready(a) && a.mac) macs.push_back(*a.mac);
    nlohmann::json net;
    net["ip"] = fmt::format("{}.{}.{}.{}", a.ipv4[0], a.ipv4[1], a.ipv4[2], a.ipv4[3]);
    net["prefix"] = a.prefix;
    nets.push_back(std::move(net));
  }
  nlohmann::json out;
  out["autoPacket"] = auto_packet;
  out["macs"] = std::move(macs);
  out["nets"] = std::move(nets);
  out["powerOn"] = power_on;
  out["ready"] = ready();
  return out;
}

std::shared_ptr<WolQuery> install_query(std::shared_ptr<WolQuery> replacement) {
  auto held = state_parts();
  std::lock_guard lock(held->wol_mutex);
  return std::exchange(held->wol_query, std::move(replacement));
}

Measured measure(const std::vector<network::net_iface::IfaceInfo>& interfaces, WolQuery& q) {
  Measured out;
  std::size_t unreadable = 0;
  for (const auto& i : interfaces) {
    Adapter a;
    a.mac = q.mac(i.name);
    a.ipv4 = i.address;
    a.prefix = network::net_iface::prefix_length(i.netmask);
    if (auto options = q.options(i.name)) {
      a.wake = (*options & WAKE_MAGIC) != 0;
    } else if (options.error() == EOPNOTSUPP) {
      a.wake = false;
    } else {
      ++unreadable;
      LOG_DEBUG("[Uyandirma] {} okunamadi: {}", i.name, std::strerror(options.error()));
    }
    out.adapters.push_back(std::move(a));
  }
  out.unknown = !interfaces.empty() && unreadable == interfaces.size();
  return out;
}

void refresh(bool awake) {
  if (!awake) return;
  auto held = state_parts();
  Measured m = measure(network::net_iface::enumerate(), *query(*held));
  LOG_INFO("[Uyandirma] olcum: {} kart, okunamadi={}", m.adapters.size(), m.unknown);
  std::unique_lock lock(held->measured_mutex);
  held->measured = std::move(m);
}

WakeInfo current() {
  WakeInfo info;
  {
    auto held = state_parts();
    std::shared_lock lock(held->measured_mutex);
    if (held->measured) {
      info.adapters = held->measured->adapters;
      info.unknown = held->measured->unknown;
    }
  }
  info.wol = reachable_while_asleep();
  return info;
}

}  // namespace talvenor::power::wake
