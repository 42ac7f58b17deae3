// The JSON-line protocol between the desktop program and one viewer program:
// what the viewer sends (its first line must be a "hello" with the launch
// token) and the four messages the desktop program writes back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor::viewer_engine::protocol {

namespace v2h {
struct Hello {
  std::string token;
  std::optional<std::uint64_t> adapter_luid;
  std::optional<double> scale;
};
struct Input { nlohmann::json msg; };
struct Codec { std::string codec; };
struct Audio { bool muted = false; };
struct Heartbeat {};
struct Fullscreen { bool on = false; };
struct Pin { bool on = false; };
struct Hud { bool on = false; };
struct Focus { bool on = false; };
struct Viewport { std::uint32_t width = 0, height = 0; };
struct Stats { std::string line; };
struct CloseSession {};
struct Close {};
}  // namespace v2h

using ViewerToHost = std::variant<v2h::Hello, v2h::Input, v2h::Codec, v2h::Audio, v2h::Heartbeat, v2h::Fullscreen,
                                  v2h::Pin, v2h::Hud, v2h::Focus, v2h::Viewport, v2h::Stats, v2h::CloseSession,
                                  v2h::Close>;

namespace h2v {
struct Init {
  std::uint32_t width = 0, height = 0;
  std::uint32_t source_width = 0, source_height = 0;
  std::vector<std::uint64_t> slots;
  std::string platform = "linux";
  std::optional<std::string> rendezvous;
  std::string theme, accent, lang, target_name, os;
  nlohmann::json rules = nlohmann::json::object();
};
struct Frame { std::uint64_t slot = 0, seq = 0, recv_us = 0; };
struct Event { std::string name; nlohmann::json payload; };
struct Focus {};
}  // namespace h2v

using HostToViewer = std::variant<h2v::Init, h2v::Frame, h2v::Event, h2v::Focus>;

// Trimmed, exactly one JSON object; the error is a reader's message.
std::expected<ViewerToHost, std::string> parse_line(std::string_view line);
// One compact object and a line feed; "{}\n" when it cannot be written.
std::string encode_line(const HostToViewer& message);

struct HelloInfo {
  std::optional<std::uint64_t> adapter_luid;
  double scale = 1.0;
};
// The first line of a connection: a hello carrying exactly `expected`.
std::optional<HelloInfo> authenticate(std::string_view line, std::string_view expected);

}  // namespace talvenor::viewer_engine::protocol
