// The codec vocabulary every media module shares: codec family, quality mode,
// how a client views the host, and what one viewer can decode and prefers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvenor::codec {

enum class CodecFamily : std::uint8_t { Jpeg = 0, H264 = 1, H265 = 2 };

// "jpeg", "h264", "h265".
std::string_view wire_name(CodecFamily family);
// "Jpeg", "H264", "H265": the form log lines print.
std::string_view debug_name(CodecFamily family);
// Exactly "jpeg", "h264", "h265" or "hevc" (case-sensitive); anything else is none.
std::optional<CodecFamily> family_from_wire(std::string_view word);

enum class QualityMode : std::uint8_t { Balanced = 0, MaxQuality = 1, MinLatency = 2 };

// "balanced", "maxQuality", "minLatency".
std::string_view wire_name(QualityMode mode);
std::string_view debug_name(QualityMode mode);
// "maxQuality" and "minLatency" (case-sensitive); every other text is Balanced.
QualityMode quality_mode_from_wire(std::string_view word);

// How a client views the host.
enum class Mode : std::uint8_t { Desktop = 0, Mobile = 1 };

constexpr std::string_view wire_name(Mode mode) { return mode == Mode::Mobile ? "mobile" : "desktop"; }
constexpr std::string_view debug_name(Mode mode) { return mode == Mode::Mobile ? "Mobile" : "Desktop"; }

enum class TransportPreference : std::uint8_t { Auto = 0, DataChannel = 1, VideoTrack = 2 };

enum class ViewerOs : std::uint8_t { Windows = 0, MacOs = 1, Linux = 2, Ios = 3, Android = 4, Unknown = 5 };

// What one viewer decodes and how it wants to be served. A default-built
// record is the one used for a viewer that announced no capabilities.
struct ClientCapabilities {
  std::vector<CodecFamily> codecs{CodecFamily::Jpeg};  // viewer's order, repeats kept
  std::vector<CodecFamily> loss_tolerant;
  std::optional<std::vector<CodecFamily>> dc_codecs;  // none: the same as codecs
  bool mobile = false;
  bool retransmit = true;
  bool cursor_position = false;
  bool draws_cursor = false;
  TransportPreference transport = TransportPreference::Auto;
  std::optional<CodecFamily> preferred_codec;
  ViewerOs os = ViewerOs::Unknown;

  static ClientCapabilities defaults() { return {}; }
  bool operator==(const ClientCapabilities&) const = default;
};

}  // namespace talvenor::codec
