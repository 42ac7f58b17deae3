#include "viewer_engine/stream_request.h"

#include <nlohmann/json.hpp>

namespace talvenor::viewer_engine {

wire::WireCapabilities viewer_capabilities() {
  wire::WireCapabilities c;
  c.codecs = std::vector<std::string>{"h264", "h265", "jpeg"};
  c.device_type = "desktop";
  c.os = "linux";
  c.prefer_data_channel = false;
  c.retransmit = false;
  c.loss_tolerant = {};
  c.cursor_position = false;
  c.draws_cursor = true;
  c.audio = true;
  c.audio_on_demand = false;
  c.text_focus = false;
  c.host_state = false;
  return c;
}

std::string start_screen_share_message(std::uint8_t fps, const std::optional<std::string>& preferred_codec,
                                       bool low_latency, std::uint8_t quality_mode) {
  nlohmann::json caps;
  try {
    caps = nlohmann::json::parse(viewer_capabilities().to_json().dump());
  } catch (const nlohmann::json::exception&) {
    caps = nlohmann::json::object();
  }
  caps["preferredCodec"] = preferred_codec ? nlohmann::json(*preferred_codec) : nlohmann::json(nullptr);
  nlohmann::json m;
  m["type"] = "startScreenShare";
  m["touchpadWidth"] = 1280;
  m["touchpadHeight"] = 720;
  m["scaleFactor"] = 1;
  m["quality"] = 100;
  m["fps"] = fps;
  m["highRes"] = false;
  m["fullScreen"] = true;
  m["lowLatency"] = low_latency;
  m["qualityMode"] = quality_mode == 1 ? "maxQuality" : quality_mode == 2 ? "minLatency" : "balanced";
  m["capabilities"] = std::move(caps);
  return m.dump();
}

}  // namespace talvenor::viewer_engine
