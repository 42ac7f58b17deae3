#include "codec/jpeg.h"


#include <algorithm>
#include <limits>

namespace talvenor::codec::jpeg {

using descriptor::CodecFamily;

CodecFamily Jpeg::family() const { return CodecFamily::Jpeg; }
std::string_view Jpeg::wire_name() const { return "jpeg"; }
bool Jpeg::rejected_by_viewer(const descriptor::ClientCapabilities&) const { return false; }
std::uint8_t Jpeg::fitness(const descriptor::FitnessInput& input) const { return input.force_jpeg ? 3 : 1; }
std::uint8_t Jpeg::merge_rank(descriptor::Mode) const { return 1; }

std::span<const descriptor::Transport> Jpeg::transports() const {
  static constexpr descriptor::Transport kTransports[] = {descriptor::Transport::DataChannel};
  return kTransports;
}

std::optional<std::string_view> Jpeg::rtp_mime() const { return std::nullopt; }
bool Jpeg::accepts_output_from(CodecFamily family) const { return family == CodecFamily::Jpeg; }
bool Jpeg::keyframe_after_drop() const { return false; }
std::size_t Jpeg::dc_queue_chunks() const { return 64; }
descriptor::DecoderId Jpeg::decoder_id() const { return descriptor::DecoderId::Mjpeg; }
bool Jpeg::hardware_decode() const { return false; }

bool Jpeg::sniff(std::span<const std::uint8_t> frame) const {
  return frame.size() >= 3 && frame[0] == 0xFF && frame[1] == 0xD8 && frame[2] == 0xFF;
}

// Every JPEG picture stands alone.
bool Jpeg::is_keyframe(std::span<const std::uint8_t>) const { return true; }

descriptor::Resolution Jpeg::max_resolution() const {
  constexpr auto kNoLimit = std::numeric_limits<std::uint32_t>::max();
  return {kNoLimit, kNoLimit};
}

std::string_view Jpeg::decoder_codec_string() const { return {}; }
std::uint32_t Jpeg::bitrate_kbps(std::uint32_t, std::uint32_t, std::uint8_t) const { return 0; }
std::uint32_t Jpeg::desktop_bitrate_kbps(std::uint32_t, std::uint32_t, std::uint8_t, bool) const { return 0; }
std::uint32_t Jpeg::gop(std::uint8_t) const { return 0; }

}  // namespace talvenor::codec::jpeg
