// The parts of a power::State, shared by the folder's files.
#pragma once

#include "power/power.h"
#include "power/sleep.h"
#include "power/state.h"
#include "power/wake.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace talvenor::power {

struct Parts : std::enable_shared_from_this<Parts> {
  struct Mark {
    std::uint64_t monotonic = 0;
    std::uint64_t continuous = 0;
  };

  std::mutex queries_mutex;
  std::shared_ptr<SystemQueries> queries;  // the Linux ones from the first use
  std::optional<Mark> mark;

  std::mutex wol_mutex;
  std::shared_ptr<wake::WolQuery> wol_query;  // ethtool's from the first use
  std::shared_mutex measured_mutex;
  std::optional<wake::Measured> measured;

  std::mutex assertions_mutex;
  std::shared_ptr<DisplayAssertions> assertions;  // the X ones from the first use
  std::atomic<std::uint32_t> active_guards{0};
  std::atomic<std::uint32_t> assertion_id{0};
};

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::power
