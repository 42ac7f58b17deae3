// Every codec-specific answer the rest of the system needs about one of the
// three video codecs, behind one stateless interface.
#pragma once

#include "codec/types.h"
#include "rtp/reassembler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::codec::descriptor {

using codec::ClientCapabilities;
using codec::CodecFamily;
using codec::Mode;

// How a client's video travels.
enum class Transport : std::uint8_t { VideoTrack = 0, DataChannel = 1 };

// FFmpeg's codec identifiers of the decoders the viewing side opens (the
// values of AVCodecID; checked against FFmpeg's headers where they are defined).
enum class DecoderId : int { Mjpeg = 7, H264 = 27, Hevc = 173 };

// One rtcp-fb attribute: feedback type and parameter (possibly empty).
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

// What a codec's fitness for one client depends on.
struct FitnessInput {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  Mode mode = Mode::Desktop;
  bool force_jpeg = false;  // the host's forceJpeg setting
};

struct QualityBand {
  std::uint8_t fps_min = 0;
  std::uint8_t fps_max = 0;
  std::uint8_t quality_min = 0;
  std::uint8_t quality_max = 0;
  bool operator==(const QualityBand&) const = default;
};

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

// floor(3 * width * height / 1000) from the 64-bit product, raised to `low`
// and lowered to `high`.
std::uint32_t clamped_pixel_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t low,
                                    std::uint32_t high);

// Immutable; called from any thread at once. Operations with a body here are
// the defaults a codec may replace.
class CodecDescriptor {
 public:
  virtual ~CodecDescriptor() = default;

  virtual CodecFamily family() const = 0;
  virtual std::string_view wire_name() const = 0;
  // True when the viewer's preferred codec is another family.
  virtual bool rejected_by_viewer(const ClientCapabilities& caps) const = 0;
  // 0 means unfit; higher is better.
  virtual std::uint8_t fitness(const FitnessInput& input) const = 0;
  // Preference when clients are merged onto one codec; higher wins.
  virtual std::uint8_t merge_rank(Mode mode) const = 0;
  virtual std::span<const Transport> transports() const = 0;
  virtual std::optional<std::string_view> rtp_mime() const = 0;
  virtual std::string_view sdp_fmtp() const { return {}; }
  virtual std::vector<RtcpFeedback> rtcp_feedback() const { return {}; }
  // Whether a client whose sink carries this codec may take frames of `family`.
  virtual bool accepts_output_from(CodecFamily family) const = 0;
  // The viewing side's RTP depacketizer, or none when the codec has no RTP form.
  virtual std::unique_ptr<rtp::reassembler::NalReassembler> reassembler() const { return nullptr; }
  // Whether a sink must ask for a keyframe after dropping a frame of this codec.
  virtual bool keyframe_after_drop() const = 0;
  virtual std::size_t dc_queue_chunks() const { return 512; }
  virtual std::optional<QualityBand> quality_band(std::uint8_t /*fps*/, std::uint8_t /*quality*/) const {
    return std::nullopt;
  }
  virtual DecoderId decoder_id() const = 0;
  virtual bool hardware_decode() const { return true; }
  virtual bool sniff(std::span<const std::uint8_t> frame) const = 0;
  virtual bool is_keyframe(std::span<const std::uint8_t> frame) const = 0;
  virtual Resolution max_resolution() const = 0;
  virtual std::string_view decoder_codec_string() const = 0;
  virtual bool supports_downscale() const { return false; }
  // Base target in kbit/s; the frame rate does not enter it.
  virtual std::uint32_t bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t fps) const = 0;
  // Target for Desktop clients; `hardware`: the host has a working hardware
  // encoder of this family.
  virtual std::uint32_t desktop_bitrate_kbps(std::uint32_t width, std::uint32_t height, std::uint8_t /*fps*/,
                                             bool /*hardware*/) const {
    return clamped_pixel_bitrate(width, height, 4000, 30000);
  }
  // Keyframe interval in frames.
  virtual std::uint32_t gop(std::uint8_t fps) const = 0;
};

// The SDP attribute lines of the codec's RTP video track for one payload
// type: rtpmap, fmtp when there are format parameters, one rtcp-fb per entry.
// Empty for a codec without an RTP form.
std::vector<std::string> sdp_attribute_lines(const CodecDescriptor& descriptor, std::uint8_t payload_type);

}  // namespace talvenor::codec::descriptor
