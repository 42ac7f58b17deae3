#include "core/session_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace talvenor::viewer {

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool is_true(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::int64_t int_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return static_cast<std::int64_t>(std::trunc(v.get<double>()));
}

std::string number_text(const Json& v) {
  if (!is_number(v)) return v.is_string() ? v.get<std::string>() : v.dump();
  return std::to_string(int_of(v));
}

}  // namespace

SessionState::SessionState(const I18n& texts, Sinks sinks, bool play_incoming, QObject* parent)
    : QObject(parent), play_incoming_audio(play_incoming), texts_(texts), sinks_(std::move(sinks)) {}

void SessionState::on_init(std::int64_t sw, std::int64_t sh, const ViewerRules& r, const std::string& target_name) {
  source_width = sw;
  source_height = sh;
  if (r.loaded()) rules = r;
  if (!target_name.empty()) host_name = target_name;
  notify();
}

void SessionState::on_frame() {
  ++frame_counter;
  if (streaming) return;
  streaming = true;
  if (overlay != OverlayKind::Error) overlay = OverlayKind::None;
  notify();
}

void SessionState::tick_second() {
  frames_per_second = frame_counter;
  frame_counter = 0;
  notify();
}

void SessionState::on_event(const std::string& name, const Json& payload) {
  if (name == "viewer:connected") {
    streaming = false;
    // The link came back: the picture that follows replaces the loss's overlay.
    if (std::exchange(lost_shown_, false) && overlay == OverlayKind::Error) {
      title_key.reset();
      desc_key.reset();
      overlay = OverlayKind::Waiting;
    } else if (overlay != OverlayKind::Error) {
      overlay = OverlayKind::Waiting;
    }
    notify();
  } else if (name == "viewer:disconnected") {
    show_error(text_of(payload, "titleKey").value_or("viewer.disconnect.normal.title"),
               text_of(payload, "descKey").value_or("viewer.disconnect.normal.desc"));
    lost_shown_ = true;
  } else if (name == "viewer:control") {
    on_control(payload);
  } else if (name == "viewer:status") {
    const Json* ts = member(payload, "ts");
    if (text_of(payload, "type") == std::optional<std::string>("pong") && ts && is_number(*ts)) {
      rtt_ms = sinks_.now_ms() - int_of(*ts);
      notify();
    }
  } else if (name == "viewer:stats") {
    if (const Json* k = member(payload, "kbps"); k && is_number(*k)) {
      kbps = int_of(*k);
      notify();
    }
  } else if (name == "viewer:deviceInfo") {
    if (auto n = text_of(payload, "name"); n && !n->empty()) {
      host_name = *n;
      notify();
    }
  } else if (name == "signaling:connectStatus") {
    if (overlay != OverlayKind::Connecting) return;
    const auto state = text_of(payload, "state").value_or("");
    status_key = state == "awaitingApproval" ? "viewer.awaitingApproval"
                 : state == "autoAccepted"   ? "viewer.autoAccepted"
                 : state == "delivered"      ? "viewer.requestSent"
                                             : "viewer.connecting";
    notify();
  } else if (name == "mobile_input_forward") {
    if (streaming && text_of(payload, "type")) sinks_.to_host(payload);
  }
}

void SessionState::on_control(const Json& m) {
  const auto type = text_of(m, "type");
  if (!type) return;
  const std::string& t = *type;
  if (t == "encoderStats") {
    encoder_stats = m;
  } else if (t == "ping") {
    const Json* ts = member(m, "ts");
    if (!ts || !is_number(*ts)) return;
    const std::int64_t vts = sinks_.now_ms();
    sinks_.to_host(protocol::pong(int_of(*ts), vts));
    rtt_ms = vts - int_of(*ts);
  } else if (t == "screenShareStopped") {
    auto tk = text_of(m, "titleKey"), dk = text_of(m, "descKey");
    if (tk && dk) show_error(*tk, *dk);
    if (is_true(m, "closeSession")) emit close_session_requested();
    return;
  } else if (t == "codecChanged") {
    auto codec = text_of(m, "codec");
    if (codec) {
      if (active_codec && *active_codec != *codec) show_waiting();
      active_codec = *codec;
      codec_dropped_check(*codec);
    }
  } else if (t == "encodeGroupChanged") {
    group_notice(m);
  } else if (t == "accurateColorsChanged") {
    accurate_colors = is_true(m, "enabled");
  } else if (t == "showHostCursorChanged") {
    show_host_cursor = is_true(m, "enabled");
  } else if (t == "viewerFpsAdapted") {
    const Json* f = member(m, "fps");
    if (!f || !is_number(*f)) return;
    const std::string key = is_true(m, "restored") ? "viewer.fpsAdapted.restored" : "viewer.fpsAdapted.lowered";
    toast("info", texts_.t("viewer.groupNotice.title"), fill(texts_.t(key), "fps", std::to_string(int_of(*f))), 8000);
    return;
  } else if (t == "cursorShape") {
    auto shape = HostCursorShape::from_message(m);
    if (!shape) return;
    host_cursor_shape = std::move(shape);
  } else if (t == "availableCodecsUpdate") {
    if (const Json* c = member(m, "supportedCodecs")) apply_codecs(*c);
    return;
  } else if (t == "hello") {
    if (auto os = text_of(m, "os")) host_os = *os;
    if (const Json* c = member(m, "supportedCodecs"); c && c->is_array()) {
      apply_codecs(*c);
      return;
    }
  } else if (t == "screenShareStarted") {
    const auto codec = text_of(m, "codec");
    jpeg_stream = codec == std::optional<std::string>("jpeg");
    if (codec) {
      active_codec = *codec;
      codec_dropped_check(*codec);
    }
    if (const Json* a = member(m, "accurateColors"); a && !a->is_null()) accurate_colors = is_true(m, "accurateColors");
    if (const Json* h = member(m, "showHostCursor"); h && !h->is_null()) show_host_cursor = is_true(m, "showHostCursor");
    if (const Json* audio = member(m, "audio"); audio && audio->is_boolean()) {
      if (audio->get<bool>()) {
        if (!host_audio) audio_muted = !play_incoming_audio;
        host_audio = true;
        apply_audio();
      } else {
        host_audio = false;
      }
    }
    apply_displays(member(m, "displays") ? *member(m, "displays") : Json(), member(m, "activeDisplay") ? *member(m, "activeDisplay") : Json());
    if (auto os = text_of(m, "os")) host_os = *os;
  } else if (t == "displaysChanged") {
    apply_displays(member(m, "displays") ? *member(m, "displays") : Json(), member(m, "activeDisplay") ? *member(m, "activeDisplay") : Json());
  } else {
    return;
  }
  notify();
}

void SessionState::apply_displays(const Json& list, const Json& active) {
  if (!list.is_array() || list.empty()) return;
  std::vector<HostDisplay> next;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto num = [&](const char* k) -> std::int64_t {
      const Json* v = member(e, k);
      return v && is_number(*v) ? int_of(*v) : 0;
    };
    next.push_back({num("id"), num("width"), num("height")});
  }
  if (next.empty()) return;
  active_display = is_number(active) ? int_of(active) : next.front().id;
  const HostDisplay* shown = &next.front();
  for (const auto& d : next)
    if (d.id == active_display) {
      shown = &d;
      break;
    }
  display_width = shown->width;
  display_height = shown->height;
  displays = std::move(next);
}

void SessionState::apply_codecs(const Json& value) {
  if (!value.is_array()) return;
  std::vector<std::string> names;
  for (const auto& e : value) {
    std::optional<std::string> name;
    if (e.is_string()) name = e.get<std::string>();
    else if (e.is_object()) name = text_of(e, "codec");
    if (name && *name != "jpeg") names.push_back(*name);
  }
  codecs = names;
  if (selected_codec != "auto" && std::find(names.begin(), names.end(), selected_codec) == names.end()) {
    selected_codec = "auto";
    if (wanted_codec) codec_request_pending = true;
  }
  notify();
}

void SessionState::codec_dropped_check(const std::string& streamed) {
  if (codec_request_pending && wanted_codec && *wanted_codec != streamed) {
    const std::string title = fill(fill(texts_.t("viewer.codecDropped"), "dropped", upper(*wanted_codec)), "active", upper(streamed));
    codec_request_pending = false;
    wanted_codec.reset();
    toast("warning", title, std::nullopt, 5000);
    return;
  }
  codec_request_pending = false;
}

void SessionState::group_notice(const Json& m) {
  static const Json empty = Json::object();
  const Json* rq = member(m, "requested");
  const Json* ap = member(m, "applied");
  const Json& requested = rq && rq->is_object() ? *rq : empty;
  const Json& applied = ap && ap->is_object() ? *ap : empty;
  std::vector<std::string> lines;
  if (is_true(m, "merged")) lines.push_back(texts_.t("viewer.groupNotice.merged"));
  if (is_true(m, "overCap")) lines.push_back(texts_.t("viewer.groupNotice.overCap"));
  const Json* rf = member(requested, "fps");
  const Json* af = member(applied, "fps");
  if (rf && af && !rf->is_null() && !af->is_null() && *rf != *af)
    lines.push_back(fill(fill(texts_.t("viewer.groupNotice.fps"), "req", number_text(*rf)), "app", number_text(*af)));
  auto label = [&](const std::string& mode) {
    return texts_.t(mode == "maxQuality" ? "viewer.qualityMax" : mode == "minLatency" ? "viewer.qualityMin" : "viewer.qualityBalanced");
  };
  const auto rq_mode = text_of(requested, "qualityMode"), ap_mode = text_of(applied, "qualityMode");
  if (rq_mode && ap_mode && *rq_mode != *ap_mode)
    lines.push_back(fill(fill(texts_.t("viewer.groupNotice.qualityMode"), "req", label(*rq_mode)), "app", label(*ap_mode)));
  if (ap_mode) quality_mode = *ap_mode;
  if (!lines.empty()) {
    std::string detail;
    for (std::size_t i = 0; i < lines.size(); ++i) detail += (i ? "\n" : "") + lines[i];
    group_notice_active = true;
    toast("info", texts_.t("viewer.groupNotice.title"), detail, 8000);
  } else if (group_notice_active) {
    group_notice_active = false;
    toast("info", texts_.t("viewer.groupNotice.title"), texts_.t("viewer.groupNotice.restored"), 8000);
  }
}

void SessionState::send_stream_request() {
  sinks_.to_host(protocol::start_screen_share(fps, low_latency, quality_mode, preferred_codec()));
}

void SessionState::apply_audio() {
  sinks_.to_desktop(protocol::audio(audio_muted));
  sinks_.to_host(protocol::set_audio_enabled(!audio_muted));
}

void SessionState::set_fps(int f) {
  fps = f;
  send_stream_request();
  notify();
}

void SessionState::set_quality_mode(const std::string& mode) {
  quality_mode = mode;
  send_stream_request();
  notify();
}

void SessionState::toggle_low_latency() {
  low_latency = !low_latency;
  send_stream_request();
  notify();
}

void SessionState::select_display(std::int64_t id) {
  show_waiting();
  sinks_.to_host(protocol::select_monitor(id));
  send_stream_request();
  notify();
}

void SessionState::set_codec(const std::string& codec) {
  selected_codec = codec;
  wanted_codec = codec == "auto" ? std::nullopt : std::optional<std::string>(codec);
  codec_request_pending = false;
  toast("info", "Codec: " + (codec == "auto" ? texts_.t("viewer.codecAuto") : upper(codec)), texts_.t("viewer.codecSwitching"), 2000);
  sinks_.to_desktop(protocol::codec(codec));
}

void SessionState::toggle_host_cursor() {
  show_host_cursor = !show_host_cursor;
  sinks_.to_host(protocol::set_show_host_cursor(show_host_cursor));
  notify();
}

void SessionState::toggle_accurate_colors() {
  accurate_colors = !accurate_colors;
  sinks_.to_host(protocol::set_accurate_colors(accurate_colors));
  notify();
}

void SessionState::toggle_audio() {
  audio_muted = !audio_muted;
  apply_audio();
  notify();
}

void SessionState::show_waiting() {
  if (overlay == OverlayKind::Error) return;
  overlay = OverlayKind::Waiting;
  streaming = false;
  notify();
}

void SessionState::show_error(const std::string& tk, const std::string& dk) {
  overlay = OverlayKind::Error;
  lost_shown_ = false;
  title_key = tk;
  desc_key = dk;
  notify();
}

void SessionState::toast(const std::string& kind, const std::string& title, std::optional<std::string> detail, int duration) {
  static std::int64_t next_id = 0;
  toasts.push_back({++next_id, kind, title, std::move(detail), duration});
  notify();
}

void SessionState::dismiss_toast(std::int64_t id) {
  std::erase_if(toasts, [id](const ViewerToast& t) { return t.id == id; });
  notify();
}

std::optional<std::string> SessionState::preferred_codec() const {
  if (selected_codec == "auto") return std::nullopt;
  return selected_codec;
}

}  // namespace talvenor::viewer
