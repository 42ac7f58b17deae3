/*
 * Decides when a keyframe is due, derives a bitrate from a picture size, and copies Annex-B output
 * into a frame unit by unit. The append functions set frame.keyframe but never clear it, so they
 * need a frame whose flag starts out false. KeyframeSchedule::delivered relies on such a flag to
 * end a forced request.
 */
#include "encoder/direct/common.h"

#include "codec/annexb.h"
#include "encoder/processors/sps_vui_rewriter.h"

#include <algorithm>

namespace talvenor::encoder::direct {

bool KeyframeSchedule::request(std::uint64_t frame_count, std::uint32_t interval, bool periodic_allowed,
                               bool first_allowed) const {
  // Tested first, so a forced keyframe also comes out on a repeated picture.
  if (forced) return true;
  if (!first_allowed) return false;
  if (frame_count == 0) return true;
  if (!periodic_allowed || cadence != IdrCadence::Periodic) return false;
  // The first comparison keeps the unsigned subtraction from wrapping. With the last keyframe at
  // 100 and an interval of 120 the next is due from 220; an interval of 0 acts as 1.
  return frame_count < last_keyframe || frame_count - last_keyframe >= std::max<std::uint32_t>(interval, 1);
}

std::uint32_t size_default_bps(std::uint32_t width, std::uint32_t height, double per_pixel, std::uint32_t lo_kbps,
                               std::uint32_t hi_kbps) {
  const double kbps = static_cast<double>(width) * static_cast<double>(height) * per_pixel;
  const double limited = std::clamp(kbps, static_cast<double>(lo_kbps), static_cast<double>(hi_kbps));
  // The fraction of a kbit is cut before scaling: 1280 * 720 * 0.004 is 3686.4, which gives
  // 3686000 bit/s if within the limits.
  return static_cast<std::uint32_t>(limited) * 1000;
}

std::uint8_t rewritten_nal_type(std::uint8_t type) {
  if (type >= 2 && type <= 9) return 1;
  if (type == 20) return 19;
  return type;
}

void append_h264_units(encoder::EncodedFrame& frame, std::span<const std::uint8_t> payload) {
  for (const auto& range : codec::annexb::find_annex_b_nals(payload)) {
    const auto unit = payload.subspan(range.start, range.end - range.start);
    // The low five bits are the type: 0x65 gives 5, an IDR slice, and 0x67 gives 7, an SPS.
    const std::uint8_t type = unit[0] & 0x1F;
    if (type == 5) frame.keyframe = true;
    if (type == 7) {
      append_unit(frame.data, processors::sps_vui_rewriter::rewrite_sps_vui(unit));
    } else {
      append_unit(frame.data, unit);
    }
  }
}

void append_h265_units(encoder::EncodedFrame& frame, std::span<const std::uint8_t> payload,
                       bool rewrite) {
  for (const auto& range : codec::annexb::find_annex_b_nals(payload)) {
    // A copy, because relabelling writes to the header and the payload is read-only.
    std::vector<std::uint8_t> unit(payload.begin() + static_cast<std::ptrdiff_t>(range.start),
                                   payload.begin() + static_cast<std::ptrdiff_t>(range.end));
    if (unit.size() < 2) continue;
    std::uint8_t type = (unit[0] >> 1) & 0x3F;
    if (rewrite) {
      const std::uint8_t relabelled = rewritten_nal_type(type);
      if (relabelled != type) {
        // 0x81 keeps the two bits of this byte outside the type: 0x28 (type 20) becomes 0x26 (type
        // 19).
        unit[0] = static_cast<std::uint8_t>((unit[0] & 0x81) | (relabelled << 1));
        type = relabelled;
      }
    }
    if (type == 19 || type == 20) frame.keyframe = true;
    append_unit(frame.data, unit);
  }
}

}  // namespace talvenor::encoder::direct
