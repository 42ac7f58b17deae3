// Opens one encoder of a codec family: the first candidate that opens for
// H.264 and H.265, the adaptive JPEG encoder for JPEG.
#pragma once

#include "codec/types.h"
#include "encoder/frame_codec.h"

#include <memory>

namespace talvenor::encoder::selection::factory {

// A ready encoder, or none when no encoder could be opened.
std::unique_ptr<FrameCodec> create_encoder(codec::CodecFamily family, const EncoderConfig& config);

}  // namespace talvenor::encoder::selection::factory
