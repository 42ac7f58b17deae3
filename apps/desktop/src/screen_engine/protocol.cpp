#include "screen_engine/protocol.h"

#include "codec/registry.h"
#include "platform/host.h"
#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cmath>
#include <filesystem>
#include <fstream>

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

bool private_ipv4(std::uint32_t host_order) {
  return (host_order >> 24) == 10 || (host_order >> 20) == ((172u << 4) | 1u) || (host_order >> 16) == ((192u << 8) | 168u);
}

// Ethernet and Wi-Fi both report the Ethernet link type; bridges, tunnels
// and loopback do not count as LAN interfaces.
bool lan_link(const char* name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::ifstream type(dir / "type");
  int link = 0;
  if (!(type >> link) || link != 1) return false;
  std::error_code ec;
  if (std::filesystem::exists(dir / "bridge", ec) || std::filesystem::exists(dir / "tun_flags", ec)) return false;
  return true;
}

std::vector<std::string> lan_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!private_ipv4(ntohl(in->sin_addr.s_addr)) || !lan_link(a->ifa_name)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeifaddrs(list);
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

ClipboardState clipboard_state(std::string_view device_id, bool same_account) {
  const auto settings = settings::load_settings();
  if (!settings->clipboard.enabled || (settings->clipboard.own_devices_only && !same_account)) {
    return {false, "host"};
  }
  if (!settings::device_clipboard_allowed(device_id)) return {false, "device"};
  return {true, std::nullopt};
}

std::string hello_message(const HelloInputs& inputs) {
  json features = json::object();
  features["clipboardProtocol"] = true;
  features["clipboard_sync"] = inputs.clipboard ? inputs.clipboard->enabled : true;
  if (inputs.clipboard && inputs.clipboard->reason) features["clipboardReason"] = *inputs.clipboard->reason;
  features["file_manager"] = true;
  features["screen_share"] = true;
  features["transferResume"] = true;

  json out = json::object();
  out["actions"] = inputs.actions_json.empty() ? json::object() : json::parse(inputs.actions_json);
  out["capabilities"] = json::array({"viewerFeedback", "qualityMode", "encoderBackend"});
  out["features"] = std::move(features);
  out["lanAddrs"] = inputs.lan_addrs;
  out["os"] = "linux";
  out["protocolVersion"] = 2;
  out["supportedCodecs"] = to_json(host_codec_list(inputs.host));
  out["type"] = "hello";
  return write(out);
}

std::string hello_message(std::optional<std::string_view> device_id, bool same_account) {
  HelloInputs inputs;
  inputs.actions_json = platform::host_actions_json();
  inputs.lan_addrs = lan_addresses();
  const auto& host = encoder::codec_probe::host();
  inputs.host.assign(host.begin(), host.end());
  if (device_id) inputs.clipboard = clipboard_state(*device_id, same_account);
  return hello_message(inputs);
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
