// The parts of a vpn::State, shared by the folder's files.
#pragma once

#include "vpn/devices.h"
#include "vpn/guests.h"
#include "vpn/link.h"
#include "vpn/net_info.h"
#include "vpn/state.h"
#include "talvenor/rt/clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::vpn {
namespace guests::detail {

struct Guest {
  std::string label;
  std::vector<net_info::SharedNet> nets;
  rt::TimePoint joined;
  std::array<std::uint64_t, 9> sample{};
  double out_rate = 0, in_rate = 0, out_peak = 0, in_peak = 0;
  rt::TimePoint sampled;
  std::optional<rt::TimePoint> internet_seen;
  std::weak_ptr<link::VpnLink> link;
  std::shared_ptr<Extras> extras;
  std::uint64_t internet_total = 0;
  bool internet = false;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Guest> guests;
  std::function<void()> on_change;
};

}  // namespace guests::detail

struct Parts : std::enable_shared_from_this<Parts> {
  guests::detail::Registry guests;
  std::mutex scan_mutex;
  // The last neighbour scan and when it ended; every viewer's query within
  // the throttle's span gets it.
  std::optional<std::pair<std::chrono::steady_clock::time_point, devices::DeviceList>> last_scan;
};

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::vpn
