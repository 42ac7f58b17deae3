#include "core/host_messages.h"

#include <QByteArray>

#include <cmath>

namespace talvenor::viewer {

bool is_number(const Json& v) { return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float(); }

double number_or(const Json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !is_number(*it)) return fallback;
  return it->get<double>();
}

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

namespace {

std::int64_t to_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return static_cast<std::int64_t>(std::trunc(v.get<double>()));
}

const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::int64_t required_int(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !is_number(*v)) throw ReadError(std::string("type '") + (v ? v->type_name() : "Null") + "' is not a subtype of type 'num' (" + key + ")");
  return to_int(*v);
}

// Text or null/missing; another kind fails the read.
std::optional<std::string> text_or_none(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw ReadError(std::string("type '") + v->type_name() + "' is not a subtype of type 'String?' (" + key + ")");
  return v->get<std::string>();
}

std::string to_text(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d == std::trunc(d) && std::abs(d) < 1e15) return std::to_string(static_cast<std::int64_t>(d)) + ".0";
    return v->dump();
  }
  return v->dump();
}

}  // namespace

std::vector<HudRowSpec> HudRowSpec::parse(const Json& value) {
  std::vector<HudRowSpec> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    out.push_back({to_text(member(e, "label")), to_text(member(e, "field")), to_text(member(e, "format"))});
  }
  return out;
}

ViewerRules ViewerRules::parse(const Json& value) {
  ViewerRules r;
  if (!value.is_object()) return r;
  static const Json empty = Json::object();
  const Json* tb = member(value, "toolbar");
  const Json& toolbar = tb && tb->is_object() ? *tb : empty;
  auto list_or_none = [&](const char* key) -> const Json* {
    const Json* v = member(value, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) throw ReadError(std::string("type '") + v->type_name() + "' is not a subtype of type 'List?' (" + key + ")");
    return v;
  };
  if (const Json* keys = list_or_none("specialKeys"))
    for (const auto& k : *keys)
      if (k.is_string()) r.special_keys.push_back(k.get<std::string>());
  if (const Json* fps = list_or_none("fpsOptions"))
    for (const auto& f : *fps)
      if (is_number(f)) r.fps_options.push_back(to_int(f));
  if (const Json* rows = member(value, "hudRows")) r.hud_rows = HudRowSpec::parse(*rows);
  r.height_px = number_or(toolbar, "heightPx", 0.0);
  r.trigger_px = number_or(toolbar, "triggerPx", 0.0);
  r.toast_gap_px = number_or(toolbar, "toastGapPx", 0.0);
  if (const Json* h = member(toolbar, "hideMs"); h && is_number(*h)) r.hide_ms = round_half_away(h->get<double>());
  return r;
}

std::optional<HostMessage> parse_host_message(const Json& o) {
  const Json* type = member(o, "type");
  const std::string t = type && type->is_string() ? type->get<std::string>() : std::string();
  if (t == "init") {
    InitMessage m;
    m.width = required_int(o, "width");
    m.height = required_int(o, "height");
    const Json* sw = member(o, "sourceWidth");
    m.source_width = sw && !sw->is_null() ? required_int(o, "sourceWidth") : m.width;
    const Json* sh = member(o, "sourceHeight");
    m.source_height = sh && !sh->is_null() ? required_int(o, "sourceHeight") : m.height;
    if (const Json* ring = member(o, "slots"); ring && !ring->is_null()) {
      if (!ring->is_array()) throw ReadError("type is not a subtype of type 'List?' (slots)");
      for (const auto& s : *ring) {
        if (!is_number(s)) throw ReadError("type is not a subtype of type 'num' (slots)");
        m.slot_ids.push_back(to_int(s));
      }
    }
    (void)text_or_none(o, "platform");
    m.rendezvous = text_or_none(o, "rendezvous");
    m.theme = text_or_none(o, "theme").value_or("dark");
    m.accent = text_or_none(o, "accent").value_or("green");
    m.lang = text_or_none(o, "lang").value_or("tr");
    m.target_name = text_or_none(o, "targetName").value_or("");
    m.os = text_or_none(o, "os").value_or("");
    if (const Json* rules = member(o, "rules")) m.rules = ViewerRules::parse(*rules);
    return m;
  }
  if (t == "frame") {
    FrameMessage m;
    m.slot = required_int(o, "slot");
    m.seq = required_int(o, "seq");
    const Json* recv = member(o, "recvUs");
    if (recv && !recv->is_null()) m.recv_us = required_int(o, "recvUs");
    return m;
  }
  if (t == "event") {
    EventMessage m;
    m.name = text_or_none(o, "name").value_or("");
    const Json* payload = member(o, "payload");
    if (payload && payload->is_object()) {
      m.payload = *payload;
    } else {
      m.payload = Json::object();
      m.payload["value"] = payload ? *payload : Json(nullptr);
    }
    return m;
  }
  if (t == "focus") return FocusMessage{};
  return std::nullopt;
}

std::optional<HostCursorShape> HostCursorShape::from_message(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  const Json* png = member(m, "png");
  if (!png || !png->is_string()) return std::nullopt;
  const double w = number_or(m, "width", 0), h = number_or(m, "height", 0);
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  const std::string& text = png->get_ref<const std::string&>();
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  auto optional_number = [&](const char* key, double fallback) {
    const Json* v = member(m, key);
    if (!v || v->is_null()) return fallback;
    if (!is_number(*v)) throw ReadError(std::string("type is not a subtype of type 'num?' (") + key + ")");
    return v->get<double>();
  };
  HostCursorShape s;
  s.png.assign(decoded.decoded.cbegin(), decoded.decoded.cend());
  s.hot_x = optional_number("hotX", 0);
  s.hot_y = optional_number("hotY", 0);
  s.scale = optional_number("scale", 1);
  return s;
}

}  // namespace talvenor::viewer
