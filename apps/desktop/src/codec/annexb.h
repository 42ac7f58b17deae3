// Read-only tests on one encoded video frame in Annex-B form.
#pragma once

#include "encoder/preferences.h"

#include <cstdint>
#include <optional>
#include <span>

namespace talvenor::codec::annexb {

using encoder::preferences::CodecFamily;

// Any NAL unit of type 5 (IDR slice). The forbidden bit is not looked at.
bool h264_has_idr(std::span<const std::uint8_t> frame);
// Any NAL unit of type 16 to 21 (BLA, IDR, CRA).
bool h265_has_irap(std::span<const std::uint8_t> frame);
// H.264, H.265 or none. The buffer must begin with a start code; the first
// unit that looks like either codec decides, H.265 when its second header byte
// fits a layer-0 H.265 unit.
std::optional<CodecFamily> family_of(std::span<const std::uint8_t> frame);

}  // namespace talvenor::codec::annexb
