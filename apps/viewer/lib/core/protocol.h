// The messages the interface writes: lines for the desktop program and the
// ClientMessage objects it passes on to the host, members in a fixed order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace talvenor::viewer::protocol {

using Json = nlohmann::ordered_json;

struct Modifiers {
  bool ctrl = false, alt = false, shift = false, meta = false;
};

Json key_press(const std::string& key, const std::string& code, Modifiers mods, bool caps_lock);
Json typed_text(const std::string& text, bool caps_lock);
Json mouse_move_to(double x, double y, std::int64_t display_id);
Json mouse_click(const std::string& button, Modifiers mods, int click_count = 1);
Json scroll(std::int64_t dy, std::int64_t dx, int phase = 0);
Json select_monitor(std::int64_t display_id);
Json start_screen_share(int fps, bool low_latency, const std::string& quality_mode,
                        const std::optional<std::string>& preferred_codec);
Json set_audio_enabled(bool enabled);
Json set_show_host_cursor(bool enabled);
Json set_accurate_colors(bool enabled);
Json pong(std::int64_t ts, std::int64_t vts);
Json viewer_diag(const std::string& line);

// Viewer-to-desktop lines.
Json hello(const std::string& token, double scale);
Json heartbeat();
Json input(const Json& message);
Json on_off(const char* type, bool on);  // fullscreen, pin, hud, focus
Json audio(bool muted);
Json codec(const std::string& codec);
Json viewport(std::uint32_t width, std::uint32_t height);
Json stats(const std::string& line);
Json simple(const char* type);  // closeSession, close

}  // namespace talvenor::viewer::protocol
