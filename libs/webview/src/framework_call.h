// What the framework's command rooms share: one call and its arguments.
#pragma once

#include "channel_server.h"
#include "internal.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace talvenor::webview::detail {

using json = nlohmann::json;

// Carries one page command to its handler, with readers that check an argument and answer for it.
// A reader that returns nullopt has already rejected the reply, so the handler just returns;
// `optional` differs, giving nullptr without answering. The members are references, so a Call must
// not outlive the handler's run, and later work has to copy what it needs, such as the Reply.
// Handlers are plain function pointers in a table keyed by command name, which the add_* functions
// fill.
struct Call {
  Window& window;
  const std::string& key;
  const json& args;
  Reply& reply;

  App& app() const { return window.app(); }

  void fail(const json& error) const { reply.reject(error); }
  void ok(const json& value) const { reply.resolve(value); }

  void bad(const char* arg, const char* expected) const {
    reply.reject(fmt::format("invalid args `{}` for command {}: expected {}", arg, key, expected));
  }

  std::optional<std::string> string_arg(const char* name) const {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) {
      bad(name, "a string");
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  // Both bounds are inclusive. The value is compared as long long, so 3000000000 is refused as out
  // of range before the cast to int could change it.
  std::optional<int> int_arg(const char* name, int low, int high) const {
    auto it = args.find(name);
    if (it == args.end() || !it->is_number_integer()) {
      bad(name, "an integer");
      return std::nullopt;
    }
    const auto v = it->get<long long>();
    if (v < low || v > high) {
      bad(name, "an integer in range");
      return std::nullopt;
    }
    return static_cast<int>(v);
  }

  // A parsed -1 or 1.0 does not count as unsigned in nlohmann::json, so both are refused.
  std::optional<std::uint64_t> rid_arg(const char* name = "rid") const {
    auto it = args.find(name);
    if (it == args.end() || !it->is_number_unsigned()) {
      bad(name, "a resource id");
      return std::nullopt;
    }
    return it->get<std::uint64_t>();
  }

  // A member that may be left out or null.
  const json* optional(const char* name) const {
    auto it = args.find(name);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  }

  std::optional<bool> bool_arg(const char* name) const {
    auto it = args.find(name);
    if (it == args.end() || !it->is_boolean()) {
      bad(name, "a boolean");
      return std::nullopt;
    }
    return it->get<bool>();
  }

  std::optional<std::string> event_name() const {
    auto name = string_arg("event");
    if (!name) return std::nullopt;
    if (!is_valid_event_name(*name)) {
      bad("event", "letters, digits, '-', '/', ':' or '_'");
      return std::nullopt;
    }
    return name;
  }
};

using Handler = void (*)(const Call&);
using HandlerTable = std::map<std::string, Handler, std::less<>>;
// 1048576, the largest window side and, with either sign, the furthest position taken from a page.
inline constexpr int kMaxCoordinate = 1 << 20;

inline json point_json(Point p) { return {{"x", p.x}, {"y", p.y}}; }
inline json size_json(Size s) { return {{"width", s.width}, {"height", s.height}}; }
inline json monitor_json(const MonitorInfo& m) {
  return json{{"name", m.name}, {"position", point_json(m.position)}, {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

// The groups kept in rooms of their own.
void add_path_commands(HandlerTable& table);
void add_image_commands(HandlerTable& table);
void add_menu_commands(HandlerTable& table);
void add_tray_commands(HandlerTable& table);


}  // namespace talvenor::webview::detail
