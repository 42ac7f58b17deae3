// The host-to-viewer JSON messages of screen sharing. Each builder returns one
// compact text with every object's keys in byte order; none keeps state or fails.
#pragma once

#include "capture/display.h"
#include "codec/types.h"
#include "screen_engine/orchestrator.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::codec::descriptor {
class CodecDescriptor;
}

namespace talvenor::screen_engine::protocol {

using codec::CodecFamily;
using codec::QualityMode;
using orchestrator::DecisionInput;
using orchestrator::HostList;

struct CodecInfo {
  std::string codec;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  bool operator==(const CodecInfo&) const = default;
};

CodecInfo codec_info(const talvenor::codec::descriptor::CodecDescriptor& descriptor);

// The usable families of the host list, in descriptor order.
std::vector<CodecInfo> host_codec_list(const HostList& host);

std::string codec_changed_message(CodecFamily family, std::uint8_t fps);

struct EncoderStats {
  double fps = 0;
  std::uint64_t kbps = 0;
  std::uint64_t encode_avg_ms = 0;
  std::uint64_t capture_avg_ms = 0;
  std::uint64_t frames = 0;
  std::uint64_t skipped = 0;
  std::uint64_t empty = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t gap_max_ms = 0;
  std::uint64_t audio_kbps = 0;
  std::string audio_capture = "idle";
};

std::string encoder_stats_message(const EncoderStats& stats);

std::string available_codecs_message(const DecisionInput& input);

std::string displays_changed_message(const std::vector<talvenor::capture::DisplayInfo>& displays, std::uint32_t active_display);

std::string show_host_cursor_message(bool enabled);

std::string encode_group_changed_message(CodecFamily family, orchestrator::Mode mode, bool merged, bool over_cap,
                                         std::uint8_t requested_fps, QualityMode requested_mode,
                                         std::uint8_t applied_fps, QualityMode applied_mode);

std::string screen_share_stopped_message(std::string_view reason);

}  // namespace talvenor::screen_engine::protocol
