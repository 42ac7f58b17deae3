// The host's packet bridge for one viewer: every packet the viewer sends is
// classified against its gate and handed to the echo relay or the UDP host;
// their answers go back through one two-lane queue.
#pragma once

#include "vpn/ip.h"
#include "vpn/link.h"
#include "vpn/net_info.h"
#include "vpn/tcp_host.h"

#include "talvenor/rt/thread_set.h"
#include "talvenor/rt/channel.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace talvenor::vpn::bridge {

struct Gate {
  std::vector<net_info::Net> shared;
  std::vector<net_info::Net> blocked;
  bool internet = false;
  std::vector<net_info::SharedNet> nets;
  bool upstream = false;
  bool denied = false;
  bool operator==(const Gate&) const = default;
};

struct GateSnapshot {
  std::vector<net_info::Net> shared;
  std::vector<net_info::Net> blocked;
  bool internet = false;
};

struct Verdict {
  enum class Kind : std::uint8_t {
    Probe, Stream, TargetNotAllowed, NotUnicast, UnsupportedProto, NotEchoRequest, Invalid, NotIpv4,
    Fragment  // a piece of a fragmented datagram: dropped and counted
  };
  Kind kind = Kind::NotIpv4;
  std::uint32_t target = 0, source = 0;  // host order
  std::uint16_t id = 0, seq = 0;         // Probe
  std::uint8_t proto = 0;                // Stream, UnsupportedProto
  std::uint16_t target_port = 0, source_port = 0;
  std::uint8_t icmp_type = 0;
  ip::IpError error;
  std::string debug() const;
};

Verdict classify(std::span<const std::uint8_t> packet, const GateSnapshot& gate);

using GateFn = std::function<Gate()>;

struct GateCell {
  mutable std::shared_mutex mutex;
  Gate gate;
};
// True when the gate changed (and was replaced).
bool refresh_gate(GateCell& cell, const GateFn& gate_fn);

struct Options {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  rt::Duration refresh_tick = std::chrono::seconds(1);
  rt::Duration stale_after = std::chrono::seconds(15);
  rt::Duration udp_idle = std::chrono::seconds(45);
  rt::Clock* clock = nullptr;
  // The TCP host's counters, when the caller wants to watch them.
  std::shared_ptr<tcp_host::Stats> tcp_stats;
};

// Starts the bridge; it runs until the inbox's queue closes, its probe
// threads (in `threads`) until then or the set's stop. Returns false (and
// starts nothing) for a viewer whose gate is denied already; `revoke` has
// then been called.
bool spawn(rt::Executor executor, rt::ThreadSet& threads, std::string label, std::shared_ptr<link::VpnLink> link,
           rt::Receiver<link::Bytes> inbox, GateFn gate_fn, std::function<void()> revoke, Options options = {});

}  // namespace talvenor::vpn::bridge
