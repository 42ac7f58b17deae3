#include "viewer_engine/protocol.h"

#include <sodium.h>

#include <array>
#include <fmt/format.h>

namespace talvenor::viewer_engine::protocol {

namespace {

constexpr std::string_view kTags =
    "`hello`, `input`, `codec`, `audio`, `heartbeat`, `fullscreen`, `pin`, `hud`, `focus`, `viewport`, `stats`, "
    "`closeSession`, `close`";

using Json = nlohmann::json;
using Fail = std::unexpected<std::string>;

const Json* member(const Json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

std::expected<const Json*, std::string> required(const Json& o, const char* name) {
  if (auto* m = member(o, name)) return m;
  return Fail(fmt::format("missing field `{}`", name));
}

std::string mistyped(const char* name, const Json& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", name, v.type_name(), expected);
}

std::expected<bool, std::string> flag(const Json& o, const char* name) {
  auto m = required(o, name);
  if (!m) return Fail(m.error());
  if (!(*m)->is_boolean()) return Fail(mistyped(name, **m, "a boolean"));
  return (*m)->get<bool>();
}

std::expected<std::string, std::string> text(const Json& o, const char* name) {
  auto m = required(o, name);
  if (!m) return Fail(m.error());
  if (!(*m)->is_string()) return Fail(mistyped(name, **m, "a string"));
  return (*m)->get<std::string>();
}

std::expected<std::uint32_t, std::string> u32(const Json& o, const char* name) {
  auto m = required(o, name);
  if (!m) return Fail(m.error());
  const Json& v = **m;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return Fail(fmt::format("invalid value for `{}`: integer `{}`, expected u32", name, v.get<std::int64_t>()));
  }
  if (v.is_number_unsigned()) return Fail(fmt::format("invalid value for `{}`: integer `{}`, expected u32", name, v.dump()));
  return Fail(mistyped(name, v, "u32"));
}

template <typename T, typename F>
std::expected<ViewerToHost, std::string> wrap(std::expected<F, std::string> field, auto make) {
  if (!field) return Fail(field.error());
  return ViewerToHost(make(std::move(*field)));
}

std::expected<ViewerToHost, std::string> from_object(const Json& o) {
  if (!o.is_object()) return Fail(fmt::format("invalid type: {}, expected an object", o.type_name()));
  auto type_it = o.find("type");
  if (type_it == o.end()) return Fail("missing field `type`");
  if (!type_it->is_string()) return Fail(mistyped("type", *type_it, "a string"));
  const std::string type = type_it->get<std::string>();
  if (type == "hello") {
    auto token = text(o, "token");
    if (!token) return Fail(token.error());
    v2h::Hello h{std::move(*token), std::nullopt, std::nullopt};
    if (auto* luid = member(o, "adapterLuid"); luid && !luid->is_null()) {
      if (!luid->is_number_unsigned()) return Fail(mistyped("adapterLuid", *luid, "u64"));
      h.adapter_luid = luid->get<std::uint64_t>();
    }
    if (auto* scale = member(o, "scale"); scale && !scale->is_null()) {
      if (!scale->is_number()) return Fail(mistyped("scale", *scale, "f64"));
      h.scale = scale->get<double>();
    }
    return ViewerToHost(std::move(h));
  }
  if (type == "input") {
    auto msg = required(o, "msg");
    if (!msg) return Fail(msg.error());
    return ViewerToHost(v2h::Input{**msg});
  }
  if (type == "codec") {
    auto c = text(o, "codec");
    if (!c) return Fail(c.error());
    return ViewerToHost(v2h::Codec{std::move(*c)});
  }
  if (type == "stats") {
    auto l = text(o, "line");
    if (!l) return Fail(l.error());
    return ViewerToHost(v2h::Stats{std::move(*l)});
  }
  if (type == "audio") {
    auto b = flag(o, "muted");
    if (!b) return Fail(b.error());
    return ViewerToHost(v2h::Audio{*b});
  }
  if (type == "fullscreen" || type == "pin" || type == "hud" || type == "focus") {
    auto b = flag(o, "on");
    if (!b) return Fail(b.error());
    if (type == "fullscreen") return ViewerToHost(v2h::Fullscreen{*b});
    if (type == "pin") return ViewerToHost(v2h::Pin{*b});
    if (type == "hud") return ViewerToHost(v2h::Hud{*b});
    return ViewerToHost(v2h::Focus{*b});
  }
  if (type == "viewport") {
    auto w = u32(o, "width");
    if (!w) return Fail(w.error());
    auto h = u32(o, "height");
    if (!h) return Fail(h.error());
    return ViewerToHost(v2h::Viewport{*w, *h});
  }
  if (type == "heartbeat") return ViewerToHost(v2h::Heartbeat{});
  if (type == "closeSession") return ViewerToHost(v2h::CloseSession{});
  if (type == "close") return ViewerToHost(v2h::Close{});
  return Fail(fmt::format("unknown variant `{}`, expected one of {}", type, kTags));
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::expected<ViewerToHost, std::string> parse_line(std::string_view line) {
  while (!line.empty() && is_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && is_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  Json value;
  try {
    value = Json::parse(line);
  } catch (const Json::exception& e) {
    return Fail(std::string(e.what()));
  }
  return from_object(value);
}

std::string encode_line(const HostToViewer& message) {
  nlohmann::ordered_json o;
  try {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, h2v::Init>) {
            o["type"] = "init";
            o["width"] = m.width;
            o["height"] = m.height;
            o["sourceWidth"] = m.source_width;
            o["sourceHeight"] = m.source_height;
            o["slots"] = m.slots;
            o["platform"] = m.platform;
            if (m.rendezvous) o["rendezvous"] = *m.rendezvous;
            o["theme"] = m.theme;
            o["accent"] = m.accent;
            o["lang"] = m.lang;
            o["targetName"] = m.target_name;
            o["os"] = m.os;
            o["rules"] = nlohmann::ordered_json::parse(m.rules.dump());
          } else if constexpr (std::is_same_v<M, h2v::Frame>) {
            o["type"] = "frame";
            o["slot"] = m.slot;
            o["seq"] = m.seq;
            o["recvUs"] = m.recv_us;
          } else if constexpr (std::is_same_v<M, h2v::Event>) {
            o["type"] = "event";
            o["name"] = m.name;
            o["payload"] = nlohmann::ordered_json::parse(m.payload.dump());
          } else {
            o["type"] = "focus";
          }
        },
        message);
    std::string out;
    out.reserve(128);
    out = o.dump(-1, ' ', false, Json::error_handler_t::strict);
    out.push_back('\n');
    return out;
  } catch (const Json::exception&) {
    return "{}\n";
  }
}

std::optional<HelloInfo> authenticate(std::string_view line, std::string_view expected) {
  auto parsed = parse_line(line);
  if (!parsed) return std::nullopt;
  auto* hello = std::get_if<v2h::Hello>(&*parsed);
  if (!hello) return std::nullopt;
  if (expected.empty() || hello->token.size() != expected.size()) return std::nullopt;
  // Constant time: the comparison must not tell a local prober how much it got right.
  if (sodium_memcmp(hello->token.data(), expected.data(), expected.size()) != 0) return std::nullopt;
  return HelloInfo{hello->adapter_luid, hello->scale.value_or(1.0)};
}

}  // namespace talvenor::viewer_engine::protocol
