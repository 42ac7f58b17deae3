/*
 * Carries a packed picture to the library session: it is converted to planes, the session is
 * fitted to its size, the schedule is asked about a keyframe, and the derived class encodes in
 * encode_planes. keyframe_due reads the frame count and schedule that delivered moves on, so
 * delivered has to be called once for each frame that comes out. A repeat skips the conversion and
 * reuses the planes already held.
 */
#include "encoder/direct/session_codec.h"

#include <algorithm>

namespace talvenor::encoder::direct {

using processors::i420::Source;

// now_ is declared before clock_, so it copies the clock before clock_ takes it by move.
SessionCodec::SessionCodec(std::uint8_t fps, rtp_clock::MonotonicClock clock)
    : now_(clock), clock_(fps, std::move(clock)), fps_(fps) {}

void SessionCodec::adjust_bitrate(std::uint32_t drops, std::uint64_t) { adjust_bitrate_at(drops, now_()); }

void SessionCodec::start_controller(const encoder::EncoderParams& params, adaptive::ModeTable modes,
                                    std::uint32_t base_bps, std::uint32_t cap_bps, std::uint32_t floor_bps) {
  auto& c = controller_;
  c.modes = modes;
  c.cap_bps = cap_bps;
  c.floor_bps = floor_bps;
  // retarget reads the modes, cap and floor, so they are set first. It leaves current at the
  // target, which the next line replaces: a start_ratio of 0.5 on a target of 6000000 starts at
  // 3000000, unless the minimum is higher.
  c.retarget(base_bps, params.quality_mode);
  c.current_bps = std::max(adaptive::saturate_bps(params.start_ratio * c.target_bps), c.minimum_bps);
}

EncodeResult PlanarSessionCodec::encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                             std::uint32_t height, std::uint32_t stride, std::uint8_t) {
  return encode_packed(Source::Bgra, bgra, width, height, stride, false);
}

EncodeResult PlanarSessionCodec::encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t stride, std::uint8_t) {
  return encode_packed(Source::Bgra, bgra, width, height, stride, true);
}

EncodeResult PlanarSessionCodec::encode_packed(Source source, std::span<const std::uint8_t> bytes,
                                               std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                               bool repeat) {
  if (auto converted = convert_packed(source, bytes, width, height, stride); !converted) {
    // After a failed conversion the planes may not hold a whole picture, so the size is forgotten
    // and encode_own_picture_repeat refuses until a picture converts again.
    converted_.reset();
    return std::unexpected(std::move(converted.error()));
  }
  converted_ = std::pair{width, height};
  converted_source_ = source;
  fit_session(width, height, source);
  // keyframe_due is asked after fit_session, so a keyframe forced while the session is fitted
  // applies to this very picture.
  return encode_planes(keyframe_due(repeat));
}

EncodeResult PlanarSessionCodec::encode_own_picture_repeat() {
  if (!converted_) return std::unexpected(std::string("tekrarlanacak resim yok"));
  fit_session(converted_->first, converted_->second, converted_source_);
  return encode_planes(keyframe_due(true));
}

bool SessionCodec::keyframe_due(bool repeat) const {
  if (repeat) return schedule_.request(frame_count_, controller_.idr_interval, false, false);
  return schedule_.request(frame_count_, controller_.idr_interval);
}

std::expected<void, std::string> SessionCodec::convert_packed(Source source, std::span<const std::uint8_t> bytes,
                                                              std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t stride) {
  const bool rgb = source == Source::Rgb24;
  // RGB24 is sized as tightly packed, without the stride: 1920x1080 needs 6220800 bytes. BGRA with
  // a stride of 7680 needs 8294400 at that size.
  const std::size_t needed =
      rgb ? static_cast<std::size_t>(width) * height * 3 : static_cast<std::size_t>(stride) * height;
  if (bytes.size() < needed) {
    return std::unexpected(std::string(rgb ? "RGB buffer cok kucuk" : "BGRA buffer cok kucuk"));
  }
  if (!converter_.convert_packed(source, bytes, width, height, stride)) {
    return std::unexpected(std::string(rgb ? "RGB donusturulemedi" : "BGRA donusturulemedi"));
  }
  return {};
}

std::int64_t SessionCodec::picture_pts() {
  std::uint64_t stamp = clock_.stamp();
  // Two pictures on the same clock tick still get rising times: a stamp of 9000 twice gives 9000
  // and 9001.
  if (last_pts_ && stamp <= *last_pts_) stamp = *last_pts_ + 1;
  last_pts_ = stamp;
  return static_cast<std::int64_t>(stamp);
}

void SessionCodec::delivered(encoder::EncodedFrame& frame, std::int64_t pts) {
  // Only the low 32 bits travel with the frame, so at 90 kHz the timestamp wraps after about 13
  // hours while last_pts_ keeps counting in 64 bits.
  frame.timestamp = static_cast<std::uint32_t>(pts);
  // Runs before the increment so that the period counts from this frame's own number: a keyframe
  // at 0 with an interval of 120 makes the next due at 120.
  schedule_.delivered(frame.keyframe, frame_count_);
  ++frame_count_;
}

}  // namespace talvenor::encoder::direct
