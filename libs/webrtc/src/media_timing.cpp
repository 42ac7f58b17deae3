/*
 * Moves a track's media clock forward by a positive gap, so the next sample gets a later RTP
 * timestamp.
 */
#include "talvenor/webrtc/media_timing.h"

#include "peer_connection_impl.h"

namespace talvenor::webrtc {

void skip_media_time(Transceiver& transceiver, std::chrono::microseconds time) {
  if (time.count() <= 0) return;
  auto& state = *transceiver.state();
  std::lock_guard lock(state.mu);
  state.sample_time_us += static_cast<std::uint64_t>(time.count());
}

}  // namespace talvenor::webrtc
