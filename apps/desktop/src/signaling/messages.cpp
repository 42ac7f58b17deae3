/*
 * Moves signaling messages between JSON text and C++ values. An incoming frame is parsed into a
 * JSON tree, and its members are then looked up one by one in a shared table that maps a key to
 * the function filling the matching field; the first error ends the parse. A new incoming field
 * therefore needs a member in the record and a row in the table. Lists kept as raw JSON get their
 * typed form in a second step, where read_results drops bad elements, while read_queries refuses
 * the whole list. The outgoing builders use neither the table nor any other state: they assemble
 * an object and pass it to write.
 */
#include "signaling/messages.h"

#include "talvenor/json/json.h"

#include <cstdio>
#include <functional>
#include <map>

namespace talvenor::signaling {
namespace {

using nlohmann::json;
using Value = talvenor::json::Value;

// Appends the key to the reader's own message, so a bad "seq" ends in " (seq)" and the log shows
// which field failed.
std::string type_error(const std::string& key, const Value& found, std::string_view expected) {
  return talvenor::json::invalid_type(found, expected).message + " (" + key + ")";
}

using Setter = std::function<std::optional<std::string>(SignalingMsg&, const std::string&, const Value&)>;

// Binds one field of the record to a check for its type. The returned function reports success as
// nullopt and failure as the error text, so a set optional means the frame is refused. The field
// is assigned only after the type matched.
Setter text(std::optional<std::string> SignalingMsg::*field) {
  return [field](SignalingMsg& m, const std::string& key, const Value& v) -> std::optional<std::string> {
    if (const auto* s = v.if_string()) {
      m.*field = *s;
      return std::nullopt;
    }
    return type_error(key, v, "a string");
  };
}

Setter flag(std::optional<bool> SignalingMsg::*field) {
  return [field](SignalingMsg& m, const std::string& key, const Value& v) -> std::optional<std::string> {
    if (const auto* b = v.if_bool()) {
      m.*field = *b;
      return std::nullopt;
    }
    return type_error(key, v, "a boolean");
  };
}

Setter number(std::optional<std::uint64_t> SignalingMsg::*field) {
  return [field](SignalingMsg& m, const std::string& key, const Value& v) -> std::optional<std::string> {
    if (const auto* u = v.if_unsigned()) {
      m.*field = *u;
      return std::nullopt;
    }
    return type_error(key, v, "u64");
  };
}

// Checks only that the value is an array. The elements are converted as they are, so a malformed
// one does not fail the frame here; read_results sorts those out later.
Setter raw_list(std::optional<std::vector<nlohmann::ordered_json>> SignalingMsg::*field) {
  return [field](SignalingMsg& m, const std::string& key, const Value& v) -> std::optional<std::string> {
    const auto* items = v.if_array();
    if (items == nullptr) return type_error(key, v, "a sequence");
    std::vector<nlohmann::ordered_json> out;
    out.reserve(items->size());
    for (const Value& item : *items) out.push_back(talvenor::json::to_nlohmann(item));
    m.*field = std::move(out);
    return std::nullopt;
  };
}

const std::map<std::string, Setter, std::less<>>& setters() {
  // Built on the first call, which the language makes safe between threads, and never deleted, so
  // look-ups stay valid while other statics are being destroyed at exit.
  static const auto* table = new std::map<std::string, Setter, std::less<>>{
      {"success", flag(&SignalingMsg::success)},
      {"error", text(&SignalingMsg::error)},
      {"sdp", text(&SignalingMsg::sdp)},
      {"candidate", text(&SignalingMsg::candidate)},
      {"fromDeviceId", text(&SignalingMsg::from_device_id)},
      {"fromName", text(&SignalingMsg::from_name)},
      {"fromDeviceUuid", text(&SignalingMsg::from_device_uuid)},
      {"fromDeviceType", text(&SignalingMsg::from_device_type)},
      {"fromOs", text(&SignalingMsg::from_os)},
      {"platform", text(&SignalingMsg::platform)},
      {"capabilities",
       [](SignalingMsg& m, const std::string&, const Value& v) -> std::optional<std::string> {
         // The capabilities reader produces its own error, so the key is added by hand in the form
         // type_error uses.
         auto caps = wire::WireCapabilities::read(v);
         if (!caps) return caps.error().message + " (capabilities)";
         m.capabilities = std::move(*caps);
         return std::nullopt;
       }},
      {"accepted", flag(&SignalingMsg::accepted)},
      {"deviceId", text(&SignalingMsg::device_id)},
      {"deviceName", text(&SignalingMsg::device_name)},
      {"deviceType", text(&SignalingMsg::device_type)},
      {"os", text(&SignalingMsg::os)},
      {"state", text(&SignalingMsg::state)},
      {"online", flag(&SignalingMsg::online)},
      {"onlineDevices", raw_list(&SignalingMsg::online_devices)},
      {"registered", flag(&SignalingMsg::registered)},
      {"seq", number(&SignalingMsg::seq)},
      {"kinds",
       [](SignalingMsg& m, const std::string& key, const Value& v) -> std::optional<std::string> {
         const auto* items = v.if_array();
         if (items == nullptr) return type_error(key, v, "a sequence");
         std::vector<std::string> out;
         // Unlike the raw lists, every element is checked, and a single one that is not text
         // refuses the whole frame. The error names the list's key, not the position. An empty
         // array still sets the field, to an empty list, which differs from an absent one.
         for (const Value& item : *items) {
           const auto* s = item.if_string();
           if (s == nullptr) return type_error(key, item, "a string");
           out.push_back(*s);
         }
         m.kinds = std::move(out);
         return std::nullopt;
       }},
      {"fromRole", text(&SignalingMsg::from_role)},
      {"talvenorHash", text(&SignalingMsg::talvenor_hash)},
      {"peerHash", text(&SignalingMsg::peer_hash)},
      {"results", raw_list(&SignalingMsg::results)},
      {"fromUserId", number(&SignalingMsg::from_user_id)},
      {"reqNonce", text(&SignalingMsg::req_nonce)},
      {"userId", number(&SignalingMsg::user_id)},
      {"deviceUuid", text(&SignalingMsg::device_uuid)},
      {"ticket_id", number(&SignalingMsg::ticket_id)},
  };
  return *table;
}

// Missing text and a value of another type both come out as nullopt; read_queries relies on that
// to treat them alike.
std::optional<std::string> optional_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

json null_or(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::expected<SignalingMsg, std::string> parse_message(std::string_view text) {
  talvenor::json::ParseOptions options;
  // Without this the loop below would meet both copies of a key and the later one would silently
  // win.
  options.reject_duplicate_keys = true;
  options.max_depth = 64;
  auto parsed = talvenor::json::parse(text, options);
  if (!parsed) return std::unexpected(parsed.error().text());
  const auto* members = parsed->if_object();
  if (members == nullptr) return std::unexpected(talvenor::json::invalid_type(*parsed, "struct SignalingMsg").message);
  SignalingMsg msg;
  bool have_type = false;
  for (const auto& member : *members) {
    // Handled ahead of the null check below, so a null "type" is a type error, whereas null in any
    // other known key just leaves the field unset.
    if (member.key == "type") {
      const auto* s = member.value.if_string();
      if (s == nullptr) return std::unexpected(type_error("type", member.value, "a string"));
      msg.type = *s;
      have_type = true;
      continue;
    }
    auto it = setters().find(member.key);
    // Unknown keys are skipped, not refused, so a sender can add fields without breaking this
    // reader.
    if (it == setters().end() || member.value.is_null()) continue;
    if (auto error = it->second(msg, member.key, member.value)) return std::unexpected(std::move(*error));
  }
  // Checked after the loop because "type" may stand anywhere in the object. A frame with both a
  // bad field and no type reports the bad field.
  if (!have_type) return std::unexpected(talvenor::json::missing_field("type").message);
  return msg;
}

nlohmann::ordered_json OnlineStatusResult::to_json() const {
  // An ordered_json keeps insertion order, so the order of the assignments below is the order of
  // the keys in the output.
  nlohmann::ordered_json o;
  o["deviceId"] = device_id;
  o["online"] = online;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    o[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  put("deviceName", device_name);
  put("deviceType", device_type);
  put("os", os);
  o["battery"] = battery ? *battery : nlohmann::ordered_json(nullptr);
  return o;
}

// Accepts an element either as an object or as an array whose values stand in the order of kKeys.
// For example ["a1", true, null, "phone"] gives device_id "a1", online true, no name and type
// "phone", with os and battery left unset.
std::vector<OnlineStatusResult> read_results(const std::vector<nlohmann::ordered_json>& values) {
  static const char* const kKeys[] = {"deviceId", "online", "deviceName", "deviceType", "os", "battery"};
  std::vector<OnlineStatusResult> out;
  for (const auto& value : values) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    if (value.is_object()) {
      fields = value;
    } else if (value.is_array()) {
      // Values past the sixth are ignored, and a short array leaves the later keys missing, which
      // the checks below treat like an object without them.
      for (std::size_t i = 0; i < value.size() && i < std::size(kKeys); ++i) fields[kKeys[i]] = value[i];
    } else {
      continue;
    }
    auto id = fields.find("deviceId");
    auto online = fields.find("online");
    if (id == fields.end() || !id->is_string() || online == fields.end() || !online->is_boolean()) continue;
    OnlineStatusResult r;
    r.device_id = id->get<std::string>();
    r.online = online->get<bool>();
    // The lambda cannot skip to the next element itself, so it raises this flag and the loop tests
    // it once the optional texts are read.
    bool bad = false;
    auto opt = [&](const char* key, std::optional<std::string>& into) {
      auto f = fields.find(key);
      if (f == fields.end() || f->is_null()) return;
      if (!f->is_string()) {
        bad = true;
        return;
      }
      into = f->get<std::string>();
    };
    opt("deviceName", r.device_name);
    opt("deviceType", r.device_type);
    opt("os", r.os);
    if (bad) continue;
    // Battery is kept in whatever JSON shape it came, with no type check; null counts as absent.
    if (auto b = fields.find("battery"); b != fields.end() && !b->is_null()) r.battery = *b;
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<std::vector<CheckOnlineQuery>, std::string> read_queries(const json& value) {
  if (!value.is_array()) return std::unexpected(std::string("queries must be an array"));
  std::vector<CheckOnlineQuery> out;
  for (const auto& item : value) {
    if (!item.is_object()) return std::unexpected(std::string("a query must be an object"));
    // A missing key is read as null, so missing, null and non-text values all reach the same error
    // below.
    auto id = optional_text(item.value("deviceId", json()));
    auto hash = optional_text(item.value("hash", json()));
    if (!id || !hash) return std::unexpected(std::string("a query needs deviceId and hash"));
    out.push_back({std::move(*id), std::move(*hash)});
  }
  return out;
}

std::string nonce_from_unix_nanos(std::int64_t nanos) {
  // Keeps negative values away from the unsigned cast, which would turn -1 into sixteen f digits.
  // A positive 255 gives "ff".
  if (nanos <= 0) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nanos));
  return buf;
}

namespace out {

std::string write(const json& object) { return talvenor::json::write_compact(object); }

std::string auth(const std::string& token) { return write({{"type", "auth"}, {"token", token}}); }

std::string register_device(const std::string& device_id, const std::string& device_name) {
  return write({{"type", "register"}, {"deviceId", device_id}, {"deviceName", device_name}, {"deviceType", "desktop"},
                {"os", "linux"}});
}

std::string status_update(const std::optional<Battery>& battery) {
  // Starts as null so that the battery key is sent even when there is no reading.
  json b = nullptr;
  if (battery) b = {{"charging", battery->charging}, {"percent", battery->percent}};
  return write({{"type", "statusUpdate"}, {"battery", b}});
}

std::string echo() { return write({{"type", "echo"}}); }

// The count goes out as passed; it is not derived from the length of devices.
std::string local_connection_update(std::uint32_t count, const std::vector<std::string>& devices) {
  return write({{"type", "localConnectionUpdate"}, {"count", count}, {"devices", devices}});
}

std::string update_name(const std::string& name) { return write({{"type", "updateName"}, {"deviceName", name}}); }

std::string user_broadcast(const std::string& event, const json& data) {
  return write({{"type", "userBroadcast"}, {"event", event}, {"data", data}});
}

std::string check_online(const std::vector<CheckOnlineQuery>& queries) {
  // Made an array up front, so an empty query list is sent as [] and not as null.
  json list = json::array();
  for (const auto& q : queries) list.push_back({{"deviceId", q.device_id}, {"hash", q.hash}});
  return write({{"type", "checkOnline"}, {"queries", list}});
}

std::string connect(const std::string& target, const std::string& nonce, const std::vector<std::string>& kinds,
                    const std::optional<wire::WireCapabilities>& capabilities) {
  json o{{"type", "connect"}, {"targetDeviceId", target}, {"platform", "desktop"}, {"reqNonce", nonce}, {"kinds", kinds}};
  if (capabilities) {
    // The capabilities bring their own serializer, so its text is parsed back to nest as an object
    // and not as a quoted string. With exceptions turned off, text that fails to parse gives a
    // discarded value, sent as null. When no capabilities are passed, the key is left out
    // altogether.
    json caps = json::parse(capabilities->serialize(), nullptr, false);
    o["capabilities"] = caps.is_discarded() ? json(nullptr) : caps;
  }
  return write(o);
}

// The nonce key is always present, null when there is none; the host's form of the same message
// carries no nonce key.
std::string viewer_cancel(const std::string& target, const std::optional<std::string>& nonce) {
  return write({{"type", "connectCancel"}, {"targetDeviceId", target}, {"fromRole", "viewer"}, {"reqNonce", null_or(nonce)}});
}

std::string host_cancel(const std::string& target) {
  return write({{"type", "connectCancel"}, {"targetDeviceId", target}, {"fromRole", "host"}});
}

std::string connect_status(const std::string& target, const std::string& state) {
  return write({{"type", "connectStatus"}, {"targetDeviceId", target}, {"state", state}});
}

// The requester is named under fromDeviceId, not under targetDeviceId as in the offer and answer.
// An error text is sent only with a refusal; given together with accepted it is dropped.
std::string connect_response(const std::string& requester, bool accepted, const std::optional<std::string>& error) {
  json o{{"type", "connectResponse"}, {"accepted", accepted}, {"fromDeviceId", requester}};
  if (!accepted && error) o["error"] = *error;
  return write(o);
}

std::string offer(const std::string& target, const std::string& sdp) {
  return write({{"type", "offer"}, {"sdp", sdp}, {"targetDeviceId", target}});
}

std::string answer(const std::string& target, const std::string& sdp) {
  return write({{"type", "answer"}, {"sdp", sdp}, {"targetDeviceId", target}});
}

std::string ice(const std::string& target, const std::string& candidate) {
  return write({{"type", "ice"}, {"candidate", candidate}, {"targetDeviceId", target}});
}

}  // namespace out
}  // namespace talvenor::signaling
