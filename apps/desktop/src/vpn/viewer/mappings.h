// vpn_mappings.json: per remote host, the local block each colliding network
// was given and the local address of each mapped device, so they keep their
// numbers from one tunnel to the next. Every call reads, changes and writes
// the whole file under one process-wide lock.
#pragma once

#include "vpn/devices.h"
#include "vpn/viewer/addr_alloc.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace talvenor::vpn::viewer::mappings {

struct Entry {
  std::string remote, local;
  bool operator==(const Entry&) const = default;
};
struct DeviceEntry {
  std::string mac, local;
  bool manual = false;
  bool operator==(const DeviceEntry&) const = default;
};
struct HostEntry {
  std::vector<Entry> blocks;
  std::vector<DeviceEntry> devices;
  bool operator==(const HostEntry&) const = default;
};
using Book = std::map<std::string, HostEntry>;

struct Device {
  devices::MacAddr mac;
  std::uint32_t local = 0;  // host order
  bool manual = false;
  bool operator==(const Device&) const = default;
};

std::filesystem::path path();

std::vector<addr_alloc::Pair> load(const std::string& host);
void save(const std::string& host, std::span<const addr_alloc::Pair> pairs);
std::vector<Device> load_devices(const std::string& host);
void set_device(const std::string& host, const devices::MacAddr& mac, std::uint32_t local, bool manual);
void clear_device(const std::string& host, const devices::MacAddr& mac);

// A record that does not read is dropped on its own (the file is first kept
// aside as "vpn_mappings.json.bad"); the other hosts stay.
Book read_all();
std::expected<void, std::string> write_all(const Book& book);

}  // namespace talvenor::vpn::viewer::mappings
