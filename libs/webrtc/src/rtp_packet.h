// RTP header parsing and writing (RFC 3550) and the payload packetizers:
// H.264 (RFC 6184, non-interleaved mode), H.265 (RFC 7798) and whole-frame
// audio.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "talvenor/webrtc/error.h"
#include "talvenor/webrtc/media.h"
#include "talvenor/webrtc/types.h"

namespace talvenor::webrtc::detail {

struct RtpHeader {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::uint16_t extension_profile = 0;  // 0xBEDE one-byte, 0x100x two-byte (RFC 8285)
  std::size_t extension_offset = 0;     // of the extension data, after its 4-byte header
  std::size_t extension_size = 0;
};

inline constexpr std::string_view kVideoOrientationUri = "urn:3gpp:video-orientation";
inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct ExtensionElement {
  int id = 0;
  std::vector<std::uint8_t> data;  // 1 to 16 bytes
};

// The element `id` of a packet's RFC 8285 header extension.
std::optional<std::vector<std::uint8_t>> find_extension(std::span<const std::uint8_t> packet, const RtpHeader& header,
                                                        int id);

std::expected<RtpHeader, Error> parse_rtp(std::span<const std::uint8_t> packet);
std::expected<RtpPacket, Error> parse_rtp_packet(std::span<const std::uint8_t> packet);
// A 12-byte header followed by `payload`.
std::vector<std::uint8_t> build_rtp(std::uint8_t payload_type, bool marker, std::uint16_t sequence_number,
                                    std::uint32_t timestamp, std::uint32_t ssrc,
                                    std::span<const std::uint8_t> payload,
                                    std::span<const ExtensionElement> extensions = {});

// NAL units of an Annex-B stream, start codes removed.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

// h264_single_nal: packetization-mode 0, where a NAL unit may not be split.
enum class Packetization { h264, h264_single_nal, h265, whole_frame };
std::expected<Packetization, Error> packetization_for(std::string_view codec_name);
std::expected<Packetization, Error> packetization_for(const RtpCodec& codec);

// RTP payloads of one frame, none larger than `max_payload`.
std::expected<std::vector<std::vector<std::uint8_t>>, Error> packetize(Packetization kind,
                                                                      std::span<const std::uint8_t> frame,
                                                                      std::size_t max_payload);

}  // namespace talvenor::webrtc::detail
