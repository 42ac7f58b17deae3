#include "core/protocol.h"

namespace talvenor::viewer::protocol {

namespace {
void put_mods(Json& j, Modifiers m) {
  j["ctrl"] = m.ctrl;
  j["alt"] = m.alt;
  j["shift"] = m.shift;
  j["meta"] = m.meta;
}
Json typed(const char* type) {
  Json j = Json::object();
  j["type"] = type;
  return j;
}
}  // namespace

Json key_press(const std::string& key, const std::string& code, Modifiers mods, bool caps_lock) {
  Json j = typed("keyPress");
  j["key"] = key;
  j["code"] = code;
  put_mods(j, mods);
  j["capsLock"] = caps_lock;
  return j;
}

Json typed_text(const std::string& text, bool caps_lock) {
  Json j = typed("typedText");
  j["text"] = text;
  j["capsLock"] = caps_lock;
  return j;
}

Json mouse_move_to(double x, double y, std::int64_t display_id) {
  Json j = typed("mouseMoveTo");
  j["x"] = x;
  j["y"] = y;
  j["displayId"] = display_id;
  return j;
}

Json mouse_click(const std::string& button, Modifiers mods, int click_count) {
  Json j = typed("mouseClick");
  j["button"] = button;
  j["clickCount"] = click_count;
  put_mods(j, mods);
  return j;
}

Json scroll(std::int64_t dy, std::int64_t dx, int phase) {
  Json j = typed("scroll");
  j["dy"] = dy;
  j["dx"] = dx;
  j["pixel"] = true;
  j["viewer"] = true;
  if (phase != 0) j["phase"] = phase;
  return j;
}

Json select_monitor(std::int64_t display_id) {
  Json j = typed("selectMonitor");
  j["displayId"] = display_id;
  return j;
}

Json start_screen_share(int fps, bool low_latency, const std::string& quality_mode,
                        const std::optional<std::string>& preferred_codec) {
  Json j = typed("startScreenShare");
  j["fps"] = fps;
  j["lowLatency"] = low_latency;
  j["qualityMode"] = quality_mode;
  j["preferredCodec"] = preferred_codec ? Json(*preferred_codec) : Json(nullptr);
  return j;
}

namespace {
Json enabled(const char* type, bool on) {
  Json j = typed(type);
  j["enabled"] = on;
  return j;
}
}  // namespace

Json set_audio_enabled(bool on) { return enabled("setAudioEnabled", on); }
Json set_show_host_cursor(bool on) { return enabled("setShowHostCursor", on); }
Json set_accurate_colors(bool on) { return enabled("setAccurateColors", on); }

Json pong(std::int64_t ts, std::int64_t vts) {
  Json j = typed("pong");
  j["ts"] = ts;
  j["vts"] = vts;
  return j;
}

Json viewer_diag(const std::string& line) {
  Json j = typed("viewerDiag");
  j["line"] = line;
  return j;
}

Json hello(const std::string& token, double scale) {
  Json j = typed("hello");
  j["token"] = token;
  j["scale"] = scale;
  return j;
}

Json heartbeat() { return typed("heartbeat"); }

Json input(const Json& message) {
  Json j = typed("input");
  j["msg"] = message;
  return j;
}

Json on_off(const char* type, bool on) {
  Json j = typed(type);
  j["on"] = on;
  return j;
}

Json audio(bool muted) {
  Json j = typed("audio");
  j["muted"] = muted;
  return j;
}

Json codec(const std::string& c) {
  Json j = typed("codec");
  j["codec"] = c;
  return j;
}

Json viewport(std::uint32_t width, std::uint32_t height) {
  Json j = typed("viewport");
  j["width"] = width;
  j["height"] = height;
  return j;
}

Json stats(const std::string& line) {
  Json j = typed("stats");
  j["line"] = line;
  return j;
}

Json simple(const char* type) { return typed(type); }

}  // namespace talvenor::viewer::protocol
