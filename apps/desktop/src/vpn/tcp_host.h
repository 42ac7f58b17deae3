// The viewer's TCP connections end here, on the user-space TCP endpoint, and
// continue on ordinary sockets to their real destinations. One host per
// bridge; its output towards the tunnel is paced by the measured delivery rate.
#pragma once

#include "vpn/dns_steer.h"
#include "vpn/flow.h"
#include "vpn/link.h"

#include "talvenor/rt/channel.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::vpn::tcp_host {

inline constexpr std::size_t kPacketQueue = 256;
// What one read from a destination, or from a stack socket towards it, may
// take: fewer, larger steps at speed.
inline constexpr std::size_t kReadChunk = 65536;
inline constexpr std::size_t kSocketBuffer = 262144;
inline constexpr std::size_t kMaxFlows = 64;
inline constexpr std::size_t kMtu = 1340;

struct PaceBudget {
  bool active = false;
  double rate = 0;    // bytes per second
  double tokens = 0;  // may go below 0
  std::uint64_t gate_closed = 0;
  bool gate = false;
  // How long until half a burst has refilled, while the gate is closed.
  std::optional<rt::Duration> next_delay() const;
};

struct DeliveryMeter {
  rt::Duration elapsed{};
  std::uint64_t bytes = 0;
  std::array<double, 8> samples{};
  std::size_t next = 0;
  double peak = 0;
  bool startup = true;
  std::uint8_t stalls = 0;
  void tick(rt::Duration dt);
  double max_sample() const;
};

// The pacing rate from the delivery samples and the sockets' windows; none when nothing is measured.
struct SocketNote {
  std::uint32_t cwnd = 0;
  std::optional<std::uint64_t> srtt_ms;
};
std::optional<double> pace_rate(const DeliveryMeter& meter, const std::vector<SocketNote>& notes);
// Refills the budget for `dt` seconds at `rate` (none: pacing off).
void refill(PaceBudget& budget, std::optional<double> rate, double dt);

// The receive batch ceiling, from TALVENOR_VPN_RXBATCH (1..4096, default 32).
std::size_t rx_batch();
std::vector<link::Bytes> drain_ready(link::Bytes first, rt::Receiver<link::Bytes>& rx, std::size_t ceiling);

// Seen from outside, for status and tests.
struct Stats {
  std::atomic<std::uint64_t> attempts{0}, rejected{0}, connected{0}, unreachable{0};
  std::atomic<std::size_t> flows{0};
};

struct Options {
  rt::Duration connect_timeout = std::chrono::seconds(10);
  // Bytes read from a destination and not yet taken by the viewer's socket;
  // its reader pauses above this.
  std::size_t pending_cap = 262144;
  std::shared_ptr<Stats> stats;
};

// Starts the host; the bridge hands it every TCP packet of the viewer, whole.
// It ends when that queue closes or the wire is gone.
rt::Sender<link::Bytes> spawn(rt::Executor executor, std::string label, link::WireTx wire,
                              std::shared_ptr<dns_steer::DnsSteer> steer, Options options = {});

}  // namespace talvenor::vpn::tcp_host
