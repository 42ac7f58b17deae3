// The viewers that use this host's tunnel now, with their traffic.
#pragma once

#include "vpn/link.h"
#include "vpn/net_info.h"

#include "talvenor/rt/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::vpn::guests {

struct Extras {
  std::atomic<std::uint64_t> udp_flows{0}, udp_opened{0}, internet_packets{0};
  void raise_opened(std::uint64_t v) {
    auto cur = udp_opened.load();
    while (cur < v && !udp_opened.compare_exchange_weak(cur, v)) {
    }
  }
};

struct GuestView {
  std::string id, label;
  std::vector<net_info::SharedNet> nets;
  std::uint64_t connected_secs = 0;
  std::uint64_t sent_bytes = 0, sent_packets = 0, inbox_bytes = 0, inbox_packets = 0, inbox_dropped = 0,
                inbox_invalid = 0, udp_flows = 0, udp_opened = 0, internet_packets = 0;
  double bps = 0, in_bps = 0, out_bps = 0;
  bool internet = false, internet_active = false;
};

struct Totals {
  std::uint64_t sent_bytes = 0, sent_packets = 0, inbox_bytes = 0, inbox_packets = 0, inbox_dropped = 0,
                inbox_invalid = 0, udp_flows = 0, udp_opened = 0;
};

std::shared_ptr<Extras> join(const std::string& device_id, const std::string& label, std::weak_ptr<link::VpnLink> link);
void leave(const std::string& device_id);
void note_announcement(const std::string& device_id, const std::vector<net_info::SharedNet>& nets, bool internet);
std::shared_ptr<Extras> extras_of(const std::string& device_id);
std::vector<GuestView> list();
Totals totals();

// Called (outside the registry lock) after every change of membership or of
// what a guest was offered; start-up points it at the module descriptor.
void set_on_change(std::function<void()> hook);

}  // namespace talvenor::vpn::guests
