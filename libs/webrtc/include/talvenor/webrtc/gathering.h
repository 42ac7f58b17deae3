// A process-wide choice of the addresses an ICE agent gathers on, for agents
// whose configuration brings no filter of their own.
#pragma once

#include <functional>

#include "talvenor/webrtc/types.h"

namespace talvenor::webrtc {

// Chosen when an agent starts gathering.
struct GatheringFilter {
  AddressFilter filter;             // empty: every address passes
  std::function<void()> on_failed;  // the agent that gathered with `filter` failed
};
using GatheringFilterSource = std::function<GatheringFilter()>;

// An empty source installs none.
void set_default_gathering_filter(GatheringFilterSource source);

}  // namespace talvenor::webrtc
