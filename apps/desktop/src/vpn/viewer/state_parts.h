// The parts of a vpn::viewer::State, shared by the folder's files.
#pragma once

#include "vpn/viewer/session.h"
#include "vpn/viewer/state.h"
#include "talvenor/rt/clock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace talvenor::vpn::viewer {
namespace session::detail {

struct Active {
  SessionView view;
  rt::TimePoint started;
  rt::TimePoint sample_at;
  std::uint64_t sample_in = 0, sample_out = 0;
  bool sampled = false;
  double peak_in = 0, peak_out = 0;
  std::shared_ptr<pump::SharedTable> table;
  std::shared_ptr<link::VpnLink> link;
  std::shared_ptr<Extras> extras;
};

struct Store {
  std::mutex mutex;
  std::optional<Active> active;
  Hooks hooks;
};

}  // namespace session::detail

struct Parts : std::enable_shared_from_this<Parts> {
  session::detail::Store session;
};

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::vpn::viewer
