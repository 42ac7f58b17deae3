#include "screen_engine/protocol.h"

#include "codec/registry.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace talvenor::screen_engine::protocol {

namespace registry = talvenor::codec::registry;
using nlohmann::json;

namespace {

json to_json(const CodecInfo& info) {
  json out = json::object();
  out["codec"] = info.codec;
  out["maxWidth"] = info.max_width;
  out["maxHeight"] = info.max_height;
  return out;
}

json to_json(const std::vector<CodecInfo>& list) {
  json out = json::array();
  for (const auto& info : list) out.push_back(to_json(info));
  return out;
}

// Texts from callers may hold invalid UTF-8; they must not make a builder throw.
std::string write(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string quality_mode_name(QualityMode mode) { return std::string(codec::wire_name(mode)); }

}  // namespace

CodecInfo codec_info(const talvenor::codec::descriptor::CodecDescriptor& descriptor) {
  const auto res = descriptor.max_resolution();
  return CodecInfo{std::string(descriptor.wire_name()), res.width, res.height};
}

std::vector<CodecInfo> host_codec_list(const HostList& host) {
  std::vector<CodecInfo> out;
  for (const auto* d : registry::ALL) {
    if (orchestrator::host_usable(host, d->family())) out.push_back(codec_info(*d));
  }
  return out;
}

std::string codec_changed_message(CodecFamily family, std::uint8_t fps) {
  json out = json::object();
  out["codec"] = codec::wire_name(family);
  out["codecString"] = registry::for_family(family).decoder_codec_string();
  out["fps"] = fps;
  out["type"] = "codecChanged";
  return write(out);
}

std::string encoder_stats_message(const EncoderStats& stats) {
  json out = json::object();
  out["audioCapture"] = stats.audio_capture;
  out["audioKbps"] = stats.audio_kbps;
  out["captureAvgMs"] = stats.capture_avg_ms;
  out["empty"] = stats.empty;
  out["encodeAvgMs"] = stats.encode_avg_ms;
  // std::round rounds halves away from zero; a non-finite value writes null.
  out["fps"] = std::isfinite(stats.fps) ? json(std::round(stats.fps * 10.0) / 10.0) : json(nullptr);
  out["frames"] = stats.frames;
  out["gapMaxMs"] = stats.gap_max_ms;
  out["kbps"] = stats.kbps;
  out["keyframes"] = stats.keyframes;
  out["skipped"] = stats.skipped;
  out["type"] = "encoderStats";
  return write(out);
}

std::string available_codecs_message(const DecisionInput& input) {
  std::vector<CodecInfo> list;
  for (const auto* d : orchestrator::candidate_codecs(input)) list.push_back(codec_info(*d));
  json out = json::object();
  out["supportedCodecs"] = to_json(list);
  out["type"] = "availableCodecsUpdate";
  return write(out);
}

std::string displays_changed_message(const std::vector<talvenor::capture::DisplayInfo>& displays,
                                     std::uint32_t active_display) {
  json list = json::array();
  for (const auto& d : displays) list.push_back(talvenor::capture::to_json(d));
  json out = json::object();
  out["activeDisplay"] = active_display;
  out["displays"] = std::move(list);
  out["type"] = "displaysChanged";
  return write(out);
}

std::string show_host_cursor_message(bool enabled) {
  json out = json::object();
  out["enabled"] = enabled;
  out["type"] = "showHostCursorChanged";
  return write(out);
}

std::string encode_group_changed_message(CodecFamily family, orchestrator::Mode mode, bool merged, bool over_cap,
                                         std::uint8_t requested_fps, QualityMode requested_mode,
                                         std::uint8_t applied_fps, QualityMode applied_mode) {
  json applied = json::object();
  applied["fps"] = applied_fps;
  applied["qualityMode"] = quality_mode_name(applied_mode);
  json requested = json::object();
  requested["fps"] = requested_fps;
  requested["qualityMode"] = quality_mode_name(requested_mode);
  json out = json::object();
  out["applied"] = std::move(applied);
  out["codec"] = codec::wire_name(family);
  out["fps"] = applied_fps;
  out["merged"] = merged;
  out["mode"] = codec::wire_name(mode);
  out["overCap"] = over_cap;
  out["requested"] = std::move(requested);
  out["type"] = "encodeGroupChanged";
  return write(out);
}

std::string screen_share_stopped_message(std::string_view reason) {
  json out = json::object();
  out["reason"] = reason;
  out["type"] = "screenShareStopped";
  return write(out);
}

}  // namespace talvenor::screen_engine::protocol
