#include "vpn/neighbors.h"

#include "vpn/ip.h"
#include "vpn/probe.h"
#include "vpn/state_parts.h"

#include "talvenor/log/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

TLOG_TARGET("talvenor_desktop::vpn::neighbors");

namespace talvenor::vpn::neighbors {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

bool answers(probe::LinuxProbe& socket, std::uint32_t target, std::uint16_t seq, std::chrono::milliseconds wait) {
  static constexpr std::uint8_t kPayload[] = {'t', 'a', 'l', 'v', 'e', 'n', 'o', 'r'};
  const auto id = static_cast<std::uint16_t>(::getpid());
  const auto message = ip::build_icmp_echo(8, id, seq, kPayload);
  if (auto sent = socket.send(message, target, id, seq); !sent) {
    LOG_INFO("[VPN] {} yoklanamadi: {}", ip::to_text(ip::from_u32(target)), sent.error().to_string());
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto reply = socket.recv(); reply && reply->from == target) return true;
  }
  return false;
}

}  // namespace

std::vector<std::size_t> split_budget(std::span<const std::size_t> hosts, std::size_t budget) {
  std::vector<std::size_t> share(hosts.size(), 0);
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (hosts[i] > 0) active.push_back(i);
  }
  while (!active.empty() && budget > 0) {
    if (budget < active.size()) {
      for (std::size_t k = 0; k < budget; ++k) share[active[k]] += 1;
      break;
    }
    const auto even = budget / active.size();
    std::vector<std::size_t> rest;
    bool satisfied = false;
    for (auto i : active) {
      if (hosts[i] - share[i] <= even) {
        budget -= hosts[i] - share[i];
        share[i] = hosts[i];
        satisfied = true;
      } else {
        rest.push_back(i);
      }
    }
    if (!satisfied) {
      for (auto i : active) share[i] += even;
      budget -= even * active.size();
      for (std::size_t k = 0; k < active.size() && budget > 0; ++k, --budget) share[active[k]] += 1;
      break;
    }
    active = std::move(rest);
  }
  return share;
}

std::optional<Neighbor> parse_neighbor_line(std::string_view line) {
  // IP address, HW type, Flags, HW address, Mask, Device
  const auto f = fields(line);
  if (f.size() < 6) return std::nullopt;
  auto addr = ip::parse_addr(f[0]);
  if (!addr) return std::nullopt;
  unsigned flags = 0;
  try {
    flags = static_cast<unsigned>(std::stoul(std::string(f[2]), nullptr, 16));
  } catch (...) {
    return std::nullopt;
  }
  constexpr unsigned kComplete = 0x2, kPermanent = 0x4;
  if (!(flags & kComplete)) return std::nullopt;
  auto mac = devices::MacAddr::from_text(f[3]);
  if (!mac) return std::nullopt;
  return Neighbor{ip::to_u32(*addr), (flags & kPermanent) ? 4294967295U : 0U, *mac};
}

namespace {

// One datagram to each host address of the nets, within the budget, so the
// kernel resolves them and the neighbour table fills.
void touch_hosts(std::span<const net_info::Net> nets) {
  std::vector<std::size_t> hosts;
  std::size_t total = 0;
  for (const auto& n : nets) {
    const std::size_t h = n.len >= 31 ? 0 : (std::size_t{1} << (32 - n.len)) - 2;
    hosts.push_back(h);
    total += h;
  }
  const auto share = split_budget(hosts, kBudget);
  for (std::size_t i = 0; i < nets.size(); ++i) {
    if (share[i] == 0) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      LOG_INFO("[VPN] cihaz derlemesi icin soket acilamadi");
      continue;
    }
    const std::uint8_t zero = 0;
    for (std::size_t k = 1; k <= share[i] && k <= hosts[i]; ++k) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      to.sin_addr.s_addr = htonl(nets[i].addr + static_cast<std::uint32_t>(k));
      (void)::sendto(fd, &zero, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  }
  const auto touched = std::min(total, kBudget);
  if (touched < total) {
    LOG_INFO("[VPN] genis ag: {} adres tarandi, {} adrese dokunulmadi (sessiz cihazlar gorunmeyebilir)", touched,
             total - touched);
  }
}

// The table's complete unicast entries inside the nets, the first of each address.
std::vector<Neighbor> entries_within(std::istream& in, std::span<const net_info::Net> nets) {
  std::vector<Neighbor> kept;
  std::string line;
  while (std::getline(in, line)) {
    auto n = parse_neighbor_line(line);
    if (!n || (n->mac.bytes[0] & 1) != 0) continue;
    if (!std::any_of(nets.begin(), nets.end(), [&](const net_info::Net& net) { return net.contains(n->ip); })) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const Neighbor& k) { return k.ip == n->ip; })) continue;
    kept.push_back(*n);
  }
  return kept;
}

using MacGroups = std::vector<std::pair<devices::MacAddr, std::vector<Neighbor>>>;

MacGroups group_by_mac(const std::vector<Neighbor>& kept) {
  MacGroups groups;
  for (const auto& n : kept) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == n.mac; });
    if (it == groups.end()) {
      groups.push_back({n.mac, {n}});
    } else {
      it->second.push_back(n);
    }
  }
  return groups;
}

// The echo socket, opened at the first hardware address seen at several
// addresses, and the count of probes sent.
struct Prober {
  std::optional<probe::LinuxProbe> socket;
  bool socket_tried = false;
  std::uint16_t probes = 0;
};

// Of the addresses behind one hardware address, the live one (or, when none
// answers, any one) whose entry expires last.
const Neighbor* choose_member(const std::vector<Neighbor>& members, Prober& p, const ScanOptions& options) {
  if (members.size() == 1) return &members.front();
  if (!p.socket_tried) {
    p.socket_tried = true;
    if (auto opened = probe::LinuxProbe::open(std::chrono::milliseconds(100))) {
      p.socket.emplace(std::move(*opened));
    } else {
      LOG_INFO("[VPN] canlilik yoklamasi acilamadi: {}", opened.error().to_string());
    }
  }
  std::vector<const Neighbor*> alive;
  for (const auto& m : members) {
    ++p.probes;
    if (p.socket && answers(*p.socket, m.ip, p.probes, options.echo_wait)) alive.push_back(&m);
  }
  if (alive.empty()) {
    for (const auto& m : members) alive.push_back(&m);
  }
  const Neighbor* chosen = alive.front();
  for (auto* a : alive) {
    if (a->expires >= chosen->expires) chosen = a;
  }
  return chosen;
}

}  // namespace

devices::DeviceList collect(std::span<const net_info::Net> nets, const ScanOptions& options) {
  touch_hosts(nets);
  std::this_thread::sleep_for(options.settle);
  std::ifstream in(options.table);
  if (!in) {
    LOG_INFO("[VPN] cihaz onbellegi okunamadi: {}", options.table.string());
    return {};
  }
  const auto groups = group_by_mac(entries_within(in, nets));
  devices::DeviceList list;
  Prober prober;
  for (const auto& [mac, members] : groups) {
    if (list.devices.size() == devices::kMaxDevices) {
      list.truncated = true;
      break;
    }
    const Neighbor* chosen = choose_member(members, prober, options);
    list.devices.push_back({chosen->ip, chosen->mac});
  }
  std::sort(list.devices.begin(), list.devices.end());
  if (prober.probes > 0) LOG_INFO("[VPN] {} adres ayni donanim adresinde gorundu, canlilik yoklandi", prober.probes);
  if (list.truncated) LOG_INFO("[VPN] cihaz listesi kesildi: {} cihaz bildiriliyor", list.devices.size());
  return list;
}

devices::DeviceList collect_throttled(std::span<const net_info::Net> nets, const ScanOptions& options) {
  auto parts = state_parts();
  {
    std::lock_guard lock(parts->scan_mutex);
    const auto& last = parts->last_scan;
    if (last && std::chrono::steady_clock::now() - last->first < std::chrono::seconds(5)) return last->second;
  }
  auto list = collect(nets, options);
  std::lock_guard lock(parts->scan_mutex);
  parts->last_scan.emplace(std::chrono::steady_clock::now(), list);
  return list;
}

}  // namespace talvenor::vpn::neighbors
