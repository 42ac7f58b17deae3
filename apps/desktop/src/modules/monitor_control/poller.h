// The monitor-control state that the poller keeps and everything else reads:
// the readings cache, the counts of silent cycles, the read timings, the
// probe memory, the DDC/CI bus lock, and the poller thread with its cycle.
//
// Lock order on every path: probes, bus, cache, misses, timings, ceilings.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/monitor_control/ddc.h"
#include "monitors/monitors.h"
#include "platform/displays.h"
#include "talvenor/rt/thread_set.h"

namespace talvenor::modules::monitor_control {

struct Readings {
  std::optional<ddc::Pair> brightness;
  std::optional<ddc::Pair> volume;
  std::optional<ddc::Pair> mute;
  bool operator==(const Readings&) const = default;
};

struct ProbeMemory {
  std::map<std::pair<std::string, std::uint8_t>, std::uint8_t> strikes;
  std::map<std::pair<std::string, std::uint8_t>, std::uint32_t> excluded;
};

template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

// What wakes the poller before its period is out.
struct PollerSignal {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool wake = false;
};

// What the poller and the backend ask of the machine's displays.
class DisplayEnv {
 public:
  virtual ~DisplayEnv() = default;
  // The active displays, in the system's order.
  virtual std::vector<platform::Display> active() = 0;
  // The online displays that sleep (at most 16).
  virtual std::vector<platform::Display> asleep() = 0;
  virtual std::unique_ptr<ddc::Link> open(const platform::Display& display) = 0;
  virtual std::optional<platform::DisplayDetails> info(const platform::Display& display) = 0;
  // The pause between read attempts.
  virtual void pause(std::chrono::milliseconds d) = 0;
};

// Kept in the modules' state by start-up; tests put in their own. Without
// one there are no displays and no links.
void set_display_env(std::shared_ptr<DisplayEnv> env);
std::shared_ptr<DisplayEnv> display_env();

// RandR's displays (asleep while the screen is in a DPMS power-saving
// state) and links found through the DRM connectors' "ddc" links.
std::shared_ptr<DisplayEnv> linux_display_env(std::shared_ptr<platform::DisplaySource> source,
                                              std::shared_ptr<platform::Displays> displays,
                                              const std::string& display_name = {});

// Reads one control with the probe memory held; sets `answered` on success.
std::optional<ddc::Pair> read_display(ProbeMemory& probes, const std::string& id, ddc::Link& link, bool& answered,
                                      std::uint8_t code, DisplayEnv& env);

// One cycle; true when the readings cache changed.
bool refresh_all();

// Starts the poller's thread in `threads` unless one runs; `on_change` runs
// after a cycle that changed the cache.
void start_poller(rt::ThreadSet& threads, void (*on_change)());
void wake_poller();

}  // namespace talvenor::modules::monitor_control
