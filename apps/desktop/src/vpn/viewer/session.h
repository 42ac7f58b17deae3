// The one record of the tunnel this device uses as a viewer: the host it
// joined, the plan's blocks and routes, the host's devices and the local
// addresses given to them, the state flags and the traffic statistics. The
// client writes it, the commands and the tunnel module read it; every change
// is announced through the installed hooks.
#pragma once

#include "vpn/devices.h"
#include "vpn/link.h"
#include "vpn/viewer/addr_alloc.h"
#include "vpn/viewer/mappings.h"
#include "vpn/viewer/pump.h"

#include "talvenor/rt/task.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::vpn::viewer::session {

using Override = mappings::Device;

// Counters the client keeps while the tunnel runs.
struct Extras {
  std::atomic<std::uint64_t> repairs{0}, dropped{0}, rebuilds{0}, reserved3{0}, reserved4{0};
};

struct SessionView {
  std::string host;
  std::vector<addr_alloc::Pair> blocks;
  std::vector<net_info::Net> routes;
  std::vector<devices::Device> devices;
  std::vector<Override> overrides;
  std::uint64_t list_seq = 0;
  std::uint64_t sent = 0, received = 0, dropped = 0, repairs = 0;
  double rate_in = 0, rate_out = 0;
  std::uint64_t uptime = 0;
  std::uint64_t sent_frames = 0, delivered = 0, invalid = 0, datagram_frames = 0, rebuilds = 0;
  bool truncated = false, loading = false, listed = false, failed = false;
  bool internet_allowed = false, internet_active = false, link_lost = false;
  std::optional<bool> upstream;

  // The override's address, else the block-translated one, else its own.
  std::uint32_t local_of(const devices::Device& device) const;
  // Without overrides: through the first containing block, else unchanged.
  std::uint32_t derived(std::uint32_t remote) const;
  std::vector<devices::MacAddr> conflicting() const;
};

// What a change is told to: the pages' "module:changed", the status.
struct Hooks {
  std::function<void()> changed;
  std::function<void()> status;
  std::optional<rt::Executor> executor;  // runs the device query
  std::chrono::milliseconds query_wait{1500};
};
void set_hooks(Hooks hooks);

void begin(const std::string& host, std::vector<addr_alloc::Pair> blocks, std::vector<net_info::Net> routes,
           std::shared_ptr<pump::SharedTable> table, std::shared_ptr<link::VpnLink> link, std::vector<Override> overrides);
void end(const std::string& host);
std::optional<SessionView> current();
std::shared_ptr<Extras> extras();
void update_networks(const std::string& host, std::vector<addr_alloc::Pair> blocks, std::vector<net_info::Net> routes);
void set_devices(const std::string& host, const devices::DeviceList& list);
bool apply_overrides(const std::string& host, std::vector<Override> overrides);
std::vector<devices::MacAddr> devices_to_move(const SessionView& view);
void set_internet_allowed(const std::string& host, bool allowed, std::optional<bool> upstream);
void set_internet_active(const std::string& host, bool active);
void set_link_lost(const std::string& host, bool lost);
bool request_devices();
std::pair<bool, std::uint64_t> answer_seq(const std::string& host);
void mark_failed(const std::string& host);

// The address table's rules for blocks and overrides.
std::vector<addr_map::Rule> table_rules(const SessionView& view);

}  // namespace talvenor::vpn::viewer::session
