// The one descriptor object per codec, and every walk over all codecs.
#pragma once

#include "codec/h264.h"
#include "codec/h265.h"
#include "codec/jpeg.h"

#include <array>

namespace talvenor::codec::registry {

inline constinit const h264::H264 H264{};
inline constinit const h265::H265 H265{};
inline constinit const jpeg::Jpeg JPEG{};

// The order of every walk over all codecs.
inline constexpr std::array<const descriptor::CodecDescriptor*, 3> ALL{&H265, &H264, &JPEG};

// H.264 and H.265 by family; any other value, also a byte outside the three
// families, gives JPEG.
const descriptor::CodecDescriptor& for_family(descriptor::CodecFamily family);

}  // namespace talvenor::codec::registry
