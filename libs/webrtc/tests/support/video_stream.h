// Real H.264/H.265 streams for the stack's tests: synthetic pictures encoded
// by libx264 or libx265 through FFmpeg, FFmpeg decoding with a hash per
// picture, and an H.264 depacketizer for what arrives.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenor::webrtc::testing {

enum class VideoCodec { h264, h265 };

struct VideoOptions {
  static VideoOptions of(VideoCodec codec, int frames, int gop) {
    VideoOptions o;
    o.codec = codec;
    o.frames = frames;
    o.gop = gop;
    return o;
  }

  VideoCodec codec = VideoCodec::h264;
  int width = 320;
  int height = 240;
  int frames = 30;
  int gop = 10;         // frames between keyframes
  std::string profile;  // x264 only: "baseline", "high", ... (empty: encoder default)
};

struct EncodedVideo {
  std::vector<std::vector<std::uint8_t>> access_units;  // Annex-B, one per picture
  std::vector<bool> keyframe;
};

std::expected<EncodedVideo, std::string> encode_synthetic(const VideoOptions& options);

struct DecodedVideo {
  std::map<std::size_t, std::uint64_t> pictures;  // hash by the index of the frame that produced it
  int send_errors = 0;                            // packets the decoder refused
  int corrupt_frames = 0;                         // pictures the decoder flagged as damaged
};

// Decodes the access units in order.
std::expected<DecodedVideo, std::string> decode(VideoCodec codec, const std::vector<std::vector<std::uint8_t>>& frames);

// Packetization mode 1 (single NAL units, STAP-A, FU-A) back into Annex-B
// access units, one per marker bit. Packets come in sequence order; a gap or
// a fragment without its start damages the access unit, which is dropped.
class H264Depacketizer {
 public:
  std::optional<std::vector<std::uint8_t>> push(std::uint16_t sequence, std::span<const std::uint8_t> payload,
                                                bool marker);
  int damaged() const { return damaged_; }

 private:
  void append_nal(std::span<const std::uint8_t> nal);

  std::optional<std::uint16_t> last_sequence_;
  std::vector<std::uint8_t> unit_;
  bool unit_damaged_ = false;
  bool in_fragment_ = false;
  int damaged_ = 0;
};

}  // namespace talvenor::webrtc::testing
