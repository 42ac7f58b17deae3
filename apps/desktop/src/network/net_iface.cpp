#include "network/net_iface.h"

#include "base/owner.h"
#include "network/net_iface_state.h"

#include "talvenor/log/log.h"

// net/if.h before the kernel's headers, which then leave its names alone.
#include <net/if.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::net_iface");

namespace talvenor::network::net_iface {

using TimePoint = std::chrono::steady_clock::time_point;

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex clock_mutex;
  Clock clock;
  std::mutex built_mutex;
  std::optional<TimePoint> last_filter_built;
  std::mutex failure_mutex;
  std::optional<TimePoint> last_filtered_failure;
};

namespace {

using namespace std::chrono_literals;

constexpr auto kFailureWindow = 120s;  // a failure this soon after a filter counts against it
constexpr auto kUnfilteredFor = 60s;

std::uint32_t as_u32(const Ipv4& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

Ipv4 from_sockaddr(const sockaddr* sa) {
  Ipv4 out{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  std::memcpy(out.data(), &in->sin_addr.s_addr, 4);
  return out;
}

using Memory = State::Parts;

std::shared_ptr<Memory> memory() { return base::installed_or_fresh<Memory>(); }

TimePoint now(Memory& m) {
  Clock clock;
  {
    std::lock_guard lock(m.clock_mutex);
    clock = m.clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

bool sysfs_says_wlan(std::string_view name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / std::string(name);
  std::error_code ec;
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec)) return true;
  std::ifstream uevent(dir / "uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wlan") return true;
  }
  return false;
}

bool wireless_extensions_answer(std::string_view name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  iwreq request{};
  std::strncpy(request.ifr_ifrn.ifrn_name, std::string(name).c_str(), IFNAMSIZ - 1);
  const bool answered = ::ioctl(fd, SIOCGIWNAME, &request) == 0;
  ::close(fd);
  return answered;
}

}  // namespace

std::string to_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::uint8_t prefix_length(const Ipv4& netmask) {
  return static_cast<std::uint8_t>(std::popcount(as_u32(netmask)));
}

bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

KindProbe system_kind_probe() {
  return [](std::string_view name, std::uint16_t hardware_type) -> std::optional<bool> {
    if (hardware_type != ARPHRD_ETHER) return std::nullopt;
    return wireless_extensions_answer(name) || sysfs_says_wlan(name);
  };
}

std::vector<IfaceInfo> enumerate(const KindProbe& kind) {
  std::vector<IfaceInfo> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // The link-level entries carry the hardware type of each interface.
  std::map<std::string, bool, std::less<>> kinds;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (auto wifi = kind(it->ifa_name, ll->sll_hatype)) kinds.emplace(it->ifa_name, *wifi);
  }
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING)) continue;
    const auto found = kinds.find(std::string_view(it->ifa_name));
    if (found == kinds.end()) continue;
    IfaceInfo info;
    info.name = it->ifa_name;
    info.address = from_sockaddr(it->ifa_addr);
    if (!is_private(info.address)) continue;
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) info.netmask = from_sockaddr(it->ifa_netmask);
    info.wifi = found->second;
    out.push_back(std::move(info));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::vector<Exclusion>> decide_exclusions(const std::vector<IfaceInfo>& interfaces) {
  std::vector<const IfaceInfo*> wired, wifi;
  for (const auto& i : interfaces) (i.wifi ? wifi : wired).push_back(&i);
  if (wired.empty() || wifi.empty()) return std::nullopt;
  std::vector<Exclusion> out;
  for (const IfaceInfo* w : wifi) {
    for (const IfaceInfo* e : wired) {
      if (((as_u32(e->address) ^ as_u32(w->address)) & as_u32(e->netmask)) == 0) {
        out.push_back(Exclusion{w->name, w->address});
        break;
      }
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void install_clock(Clock clock) {
  auto held = memory();
  std::lock_guard lock(held->clock_mutex);
  held->clock = std::move(clock);
}

std::optional<std::vector<Exclusion>> wifi_exclusions(const KindProbe& kind) {
  auto decided = decide_exclusions(enumerate(kind));
  if (decided) note_filter_built();
  return decided;
}

void note_filter_built() {
  auto held = memory();
  Memory& m = *held;
  const TimePoint t = now(m);
  std::lock_guard lock(m.built_mutex);
  m.last_filter_built = t;
}

void note_pc_failed() {
  auto held = memory();
  Memory& m = *held;
  std::optional<TimePoint> built;
  {
    std::lock_guard lock(m.built_mutex);
    built = m.last_filter_built;
  }
  const TimePoint t = now(m);
  if (!built || t - *built >= kFailureWindow) return;
  {
    std::lock_guard lock(m.failure_mutex);
    m.last_filtered_failure = t;
  }
  LOG_WARN("[ICE] filtreli baglanti basarisiz isaretlendi — {}sn filtresiz denenecek", kUnfilteredFor.count());
}

bool recent_filtered_failure() {
  auto held = memory();
  Memory& m = *held;
  std::optional<TimePoint> failed;
  {
    std::lock_guard lock(m.failure_mutex);
    failed = m.last_filtered_failure;
  }
  return failed && now(m) - *failed < kUnfilteredFor;
}

std::optional<std::vector<Exclusion>> exclusions_for_new_connection(bool prefer_wired, const KindProbe& kind) {
  if (!prefer_wired || recent_filtered_failure()) return std::nullopt;
  auto exclusions = wifi_exclusions(kind);
  if (exclusions) {
    for (const auto& e : *exclusions) LOG_INFO("[ICE] kablolu yol tercih ediliyor, dislanan: {} {}", e.name, to_text(e.address));
  }
  return exclusions;
}

}  // namespace talvenor::network::net_iface

template class talvenor::base::Owner<talvenor::network::net_iface::Parts>;
