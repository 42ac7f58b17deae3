// Real H.264/H.265 streams for tests: synthetic pictures encoded by libx264 or
// libx265 through FFmpeg, and FFmpeg decoding with a hash per picture.
#pragma once

#include "codec/types.h"

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace talvenor::test_media {

using codec::CodecFamily;

struct EncodeOptions {
  static EncodeOptions of(CodecFamily family, int frames, int gop) {
    EncodeOptions o;
    o.family = family;
    o.frames = frames;
    o.gop = gop;
    return o;
  }

  CodecFamily family = CodecFamily::H264;
  int width = 320;
  int height = 240;
  int frames = 30;
  int gop = 10;                 // frames between keyframes
  std::string profile;          // x264 only: "baseline", "high", ... (empty: encoder default)
  std::string extra_params;     // appended to x264-params / x265-params
};

struct EncodedStream {
  std::vector<std::vector<std::uint8_t>> access_units;  // Annex-B, one per picture
  std::vector<bool> keyframe;
};

std::expected<EncodedStream, std::string> encode_synthetic(const EncodeOptions& options);

struct DecodeResult {
  // Picture hash by the index of the frame that produced it.
  std::map<std::size_t, std::uint64_t> pictures;
  int send_errors = 0;     // packets the decoder refused
  int corrupt_frames = 0;  // pictures the decoder flagged as damaged
};

// Decodes the frames in order with FFmpeg's decoder `codec_id` (an AVCodecID);
// `indices` names each frame's picture (defaults to 0, 1, 2 ...).
std::expected<DecodeResult, std::string> decode(int codec_id, const std::vector<std::vector<std::uint8_t>>& frames,
                                                std::vector<std::size_t> indices = {});

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // packed, row by row

  const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// The last picture the frames decode to, as RGB; an error when none does.
std::expected<RgbPicture, std::string> decode_last_rgb(int codec_id, const std::vector<std::vector<std::uint8_t>>& frames);

// The NAL units of an Annex-B buffer, without start codes.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> annexb);

}  // namespace talvenor::test_media
