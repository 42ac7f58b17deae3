// What the host-state coordinator asks of the machine's power life: whether
// it really slept since sleep was announced, whether it is fully awake, and
// whether it wakes for network traffic while asleep.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::power {

enum class Awake : std::uint8_t { yes, no, unknown };

// The system facilities behind the queries; tests install their own.
class SystemQueries {
 public:
  virtual ~SystemQueries() = default;
  // A clock that stops while the machine is suspended.
  virtual std::uint64_t monotonic_ns() = 0;
  // A clock that keeps running through suspend, in the same units.
  virtual std::uint64_t continuous_ns() = 0;
  virtual Awake fully_awake() = 0;
  virtual bool wake_on_lan() = 0;
};

// Linux: CLOCK_MONOTONIC and CLOCK_BOOTTIME; "fully awake" is logind's
// PreparingForSleep (set: no, clear: yes, no logind: unknown) on the system
// bus or the bus at `bus_address`; Wake-on-LAN is the magic-packet option of
// an interface that is up, read through the ethtool ioctl.
std::shared_ptr<SystemQueries> linux_queries(std::optional<std::string> bus_address = std::nullopt);

// Installs `queries` in the power::State in use (the Linux ones until then)
// and forgets
// the sleep mark, which belongs to the clocks it was read from. Returns the
// previous queries.
std::shared_ptr<SystemQueries> install_queries(std::shared_ptr<SystemQueries> queries);

// Records both clocks as the sleep mark; a later mark replaces an earlier one.
void mark_sleep_clocks();
// True when the continuous clock advanced more than the monotonic one since
// the mark (the machine slept), or when no mark was ever recorded.
bool slept_since_mark();
Awake system_fully_awake();
bool reachable_while_asleep();

// One interface as the Wake-on-LAN question sees it.
struct InterfaceWol {
  std::string name;
  bool loopback = false;
  bool up = false;
  std::optional<std::uint32_t> wol_options;  // none: the driver cannot tell
};

// True when an interface that is up, and no loopback, wakes on a magic packet.
bool any_wakes_on_magic_packet(const std::vector<InterfaceWol>& interfaces);

// The interfaces of this network namespace with their Wake-on-LAN options.
std::vector<InterfaceWol> read_interfaces_wol();

}  // namespace talvenor::power
