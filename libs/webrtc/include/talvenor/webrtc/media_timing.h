// Moving a sending transceiver's media clock on without sending: the next
// sample's RTP timestamp lies `time` later, as after samples left unsent.
#pragma once

#include <chrono>

#include "talvenor/webrtc/peer_connection.h"

namespace talvenor::webrtc {

void skip_media_time(Transceiver& transceiver, std::chrono::microseconds time);

}  // namespace talvenor::webrtc
