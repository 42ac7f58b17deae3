// One decoded picture on its way from the decode thread to the converter.
#pragma once

#include "viewer_engine/decoder.h"

#include <cstdint>

namespace talvenor::viewer_engine {

struct FrameData {
  decoder::DecodedFrame picture;
  std::uint64_t recv_us = 0;     // receive time of the encoded frame; 0 = unknown
  std::uint64_t decoded_us = 0;  // taken right after the decoder gave it
};

}  // namespace talvenor::viewer_engine
