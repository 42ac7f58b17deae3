// The devices on the shared networks, from the kernel's neighbour table
// after a nudge to every address within a budget.
#pragma once

#include "vpn/devices.h"
#include "vpn/net_info.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace talvenor::vpn::neighbors {

inline constexpr std::size_t kBudget = 1024;

struct Neighbor {
  std::uint32_t ip = 0;
  std::uint32_t expires = 0;  // 4294967295 for a permanent entry
  devices::MacAddr mac;
};

std::vector<std::size_t> split_budget(std::span<const std::size_t> hosts, std::size_t budget);
// One line of /proc/net/arp; none for the header, incomplete entries and anything else.
std::optional<Neighbor> parse_neighbor_line(std::string_view line);

struct ScanOptions {
  std::filesystem::path table = "/proc/net/arp";
  std::chrono::milliseconds settle{700};
  std::chrono::milliseconds echo_wait{600};
};

devices::DeviceList collect(std::span<const net_info::Net> nets, const ScanOptions& options = {});
// A scan at most every 5 s serves every viewer.
devices::DeviceList collect_throttled(std::span<const net_info::Net> nets, const ScanOptions& options = {});

}  // namespace talvenor::vpn::neighbors
