// Readers of what the desktop program sends: the four host messages, the
// viewer rules carried by "init" and the host's cursor picture.
#pragma once

#include "core/protocol.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace talvenor::viewer {

using Json = protocol::Json;

// A required member missing or of the wrong kind.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HudRowSpec {
  std::string label, field, format;
  static std::vector<HudRowSpec> parse(const Json& value);
  bool operator==(const HudRowSpec&) const = default;
};

struct ViewerRules {
  std::vector<std::string> special_keys;
  std::vector<std::int64_t> fps_options;
  std::vector<HudRowSpec> hud_rows;
  double height_px = 0.0, trigger_px = 0.0;
  std::int64_t hide_ms = 0;
  double toast_gap_px = 0.0;

  static ViewerRules parse(const Json& value);
  bool loaded() const { return height_px > 0 && !fps_options.empty(); }
};

struct InitMessage {
  std::int64_t width = 0, height = 0, source_width = 0, source_height = 0;
  std::vector<std::int64_t> slot_ids;
  std::optional<std::string> rendezvous;
  std::string theme, accent, lang, target_name, os;
  ViewerRules rules;
};
struct FrameMessage {
  std::int64_t slot = 0, seq = 0, recv_us = 0;
};
struct EventMessage {
  std::string name;
  Json payload;  // always an object
};
struct FocusMessage {};

using HostMessage = std::variant<InitMessage, FrameMessage, EventMessage, FocusMessage>;

// None for an unknown "type"; throws ReadError for a known message that
// lacks a required member.
std::optional<HostMessage> parse_host_message(const Json& object);

struct HostCursorShape {
  std::vector<std::uint8_t> png;
  double hot_x = 0, hot_y = 0, scale = 1;
  static std::optional<HostCursorShape> from_message(const Json& message);
  bool operator==(const HostCursorShape&) const = default;
};

// Helpers shared by the readers: numbers are JSON integers or floats only.
bool is_number(const Json& v);
double number_or(const Json& object, const char* key, double fallback);
// Rounds halves away from zero.
std::int64_t round_half_away(double v);

}  // namespace talvenor::viewer
