// What the H.264/H.265 encoders share: the keyframe schedule, the bitrate a
// size is reopened at, and Annex-B assembly with 4-byte start codes.
#pragma once

#include "encoder/frame_codec.h"
#include "encoder/idr_cadence.h"

#include <cstdint>
#include <span>
#include <vector>

namespace talvenor::encoder::direct {

using idr_cadence::IdrCadence;

// A forced keyframe stays requested until a keyframe actually comes out.
struct KeyframeSchedule {
  IdrCadence cadence = IdrCadence::Periodic;
  bool forced = false;
  // The frame count at the last keyframe. The period counts from there, so
  // that repeated pictures, which are never periodic keyframes, cannot step
  // over the frame a keyframe was due on.
  std::uint64_t last_keyframe = 0;

  // periodic_allowed false: only forced keyframes and the first frame (the
  // repeat path passes first_allowed false as well).
  bool request(std::uint64_t frame_count, std::uint32_t interval, bool periodic_allowed = true,
               bool first_allowed = true) const;
  // `frame_count`: the count of the frame that came out, before it is counted.
  void delivered(bool keyframe, std::uint64_t frame_count) {
    if (!keyframe) return;
    forced = false;
    last_keyframe = frame_count;
  }
};

// width * height * per_pixel kbit/s limited to lo ... hi, in bit/s.
std::uint32_t size_default_bps(std::uint32_t width, std::uint32_t height, double per_pixel, std::uint32_t lo_kbps,
                               std::uint32_t hi_kbps);

inline void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  static constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

// Relabels H.265 temporal sub-layer pictures as TRAIL_R and IDR_N_LP as
// IDR_W_RADL; CRA and BLA are left alone because their slice headers differ
// from an IDR's.
std::uint8_t rewritten_nal_type(std::uint8_t type);

// Appends the units of an encoder's H.264 Annex-B output to `frame`, each SPS
// with its VUI rewritten; an IDR slice makes the frame a keyframe.
void append_h264_units(encoder::EncodedFrame& frame, std::span<const std::uint8_t> payload);
// The same for H.265 output, relabelling NAL types when `rewrite`; an IDR
// makes the frame a keyframe.
void append_h265_units(encoder::EncodedFrame& frame, std::span<const std::uint8_t> payload,
                       bool rewrite);

}  // namespace talvenor::encoder::direct
