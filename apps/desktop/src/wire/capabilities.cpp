#include "wire/capabilities.h"

#include <nlohmann/json.hpp>

#include "talvenor/json/parse.h"
#include "talvenor/json/write.h"
#include "wire/schema_io.h"
#include "wire/text_position.h"

namespace talvenor::wire {

namespace {

const json::Record<WireCapabilities>& record() {
  static const json::Record<WireCapabilities> r =
      schema::make_record<WireCapabilities>("struct WireCapabilities");
  return r;
}

// Where a reader that met `v` and refused it stops: the last character of a
// scalar, or, for an array or object it only peeked at, the character before.
json::Position refused_at(std::string_view text, const json::Value& v) {
  if (!v.is_array() && !v.is_object()) return v.end_position();
  const std::size_t open = text::offset_of(text, v.position());
  return text::position_of(text, open == 0 ? 0 : open - 1);
}

// The node inside a field's value that its reader refuses: the first
// non-string element of a word list, else the value itself.
template <class F>
json::Position field_refused_at(std::string_view text, const F&, const json::Value& v) {
  using M = typename F::Member;
  constexpr bool word_list = std::is_same_v<M, std::vector<std::string>> ||
                             std::is_same_v<M, std::optional<std::vector<std::string>>>;
  if constexpr (word_list) {
    if (const json::Value::Array* elements = v.if_array()) {
      for (const json::Value& e : *elements) {
        if (!e.is_string()) return refused_at(text, e);
      }
    }
  }
  return refused_at(text, v);
}

// Finds where in `text` the reading of `v` failed, following the record
// reader's order: members in order, then what is missing at the end.
json::Position locate_failure(std::string_view text, const json::Value& v) {
  if (const json::Value::Object* members = v.if_object()) {
    std::vector<bool> seen(schema::field_count<WireCapabilities>(), false);
    for (const json::Member& m : *members) {
      std::optional<json::Position> where;
      schema::with_field<WireCapabilities>(m.key, [&](std::size_t i, const auto& field) {
        if (seen[i]) {
          where = text::after_key(text, text::offset_of(text, m.key_position));
          return;
        }
        seen[i] = true;
        if (schema::field_error(field, m.value)) where = field_refused_at(text, field, m.value);
      });
      if (where) return *where;
    }
    return v.end_position();
  }
  if (const json::Value::Array* elements = v.if_array()) {
    for (std::size_t i = 0; i < elements->size(); ++i) {
      std::optional<json::Position> where;
      schema::with_field_at<WireCapabilities>(i, [&](const auto& field) {
        if (schema::field_error(field, (*elements)[i])) {
          where = field_refused_at(text, field, (*elements)[i]);
        }
      });
      if (where) return *where;
    }
    return v.end_position();
  }
  return refused_at(text, v);
}

nlohmann::ordered_json words(const std::vector<std::string>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& w : list) out.push_back(w);
  return out;
}

std::vector<codec::CodecFamily> families(const std::vector<std::string>& list) {
  std::vector<codec::CodecFamily> out;
  out.reserve(list.size());
  for (const std::string& w : list) {
    if (auto f = codec::family_from_wire(w)) out.push_back(*f);
  }
  return out;
}

codec::ViewerOs viewer_os(std::string_view os) {
  if (os == "windows") return codec::ViewerOs::Windows;
  if (os == "macos") return codec::ViewerOs::MacOs;
  if (os == "linux") return codec::ViewerOs::Linux;
  if (os == "ios") return codec::ViewerOs::Ios;
  if (os == "android") return codec::ViewerOs::Android;
  return codec::ViewerOs::Unknown;
}

}  // namespace

std::string default_device_type() { return "desktop"; }
std::string default_os() { return "unknown"; }

std::expected<WireCapabilities, json::Error> WireCapabilities::read(const json::Value& value) {
  return record().read(value);
}

std::expected<WireCapabilities, json::Error> WireCapabilities::read_object(
    const json::Value& value) {
  return record().read_object(value);
}

std::expected<WireCapabilities, json::Error> WireCapabilities::parse(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  auto caps = record().read(*tree);
  if (!caps) return std::unexpected(std::move(caps).error().at(locate_failure(text, *tree)));
  return caps;
}

nlohmann::ordered_json WireCapabilities::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (codecs) j["codecs"] = words(*codecs);
  if (preferred_codec) j["preferredCodec"] = *preferred_codec;
  j["deviceType"] = device_type;
  j["os"] = os;
  if (prefer_data_channel) j["preferDataChannel"] = true;
  if (transport) j["transport"] = *transport;
  j["retransmit"] = retransmit;
  j["lossTolerant"] = words(loss_tolerant);
  j["cursorPosition"] = cursor_position;
  j["drawsCursor"] = draws_cursor;
  if (dc_codecs) j["dcCodecs"] = words(*dc_codecs);
  j["audio"] = audio;
  j["audioOnDemand"] = audio_on_demand;
  j["textFocus"] = text_focus;
  j["hostState"] = host_state;
  return j;
}

std::string WireCapabilities::serialize() const { return json::write_compact(to_json()); }

codec::ClientCapabilities WireCapabilities::to_client_capabilities() const {
  codec::ClientCapabilities out;
  out.codecs = codecs ? families(*codecs) : std::vector{codec::CodecFamily::Jpeg};
  out.loss_tolerant = families(loss_tolerant);
  if (dc_codecs) out.dc_codecs = families(*dc_codecs);
  out.mobile = device_type == "mobile";
  out.retransmit = retransmit;
  out.cursor_position = cursor_position;
  out.draws_cursor = draws_cursor;
  if (!transport) {
    out.transport = prefer_data_channel ? codec::TransportPreference::DataChannel
                                        : codec::TransportPreference::Auto;
  } else if (*transport == "datachannel" || *transport == "dc") {
    out.transport = codec::TransportPreference::DataChannel;
  } else if (*transport == "videotrack" || *transport == "vt") {
    out.transport = codec::TransportPreference::VideoTrack;
  } else {
    out.transport = codec::TransportPreference::Auto;
  }
  if (preferred_codec) out.preferred_codec = codec::family_from_wire(*preferred_codec);
  out.os = viewer_os(os);
  return out;
}

std::string debug_text(const WireCapabilities& capabilities) {
  std::string out;
  schema::append_debug_struct(out, "WireCapabilities", capabilities);
  return out;
}

}  // namespace talvenor::wire

std::expected<talvenor::wire::WireCapabilities, talvenor::json::Error>
talvenor::json::Read<talvenor::wire::WireCapabilities>::operator()(const Value& v) const {
  return talvenor::wire::WireCapabilities::read(v);
}
