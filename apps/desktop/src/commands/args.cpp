#include "commands/args.h"

#include <fmt/format.h>

namespace talvenor::commands {
namespace {

using contract::ArgKind;

template <class T>
Param<T> typed(std::string_view key, ArgKind kind) {
  return detail::required_param<T>(key, kind, json::Read<T>{});
}

std::expected<json::Value, json::Error> shaped(const json::Value& v, json::Kind kind, std::string_view expected) {
  if (v.kind() != kind) return std::unexpected(json::invalid_type(v, expected));
  return v;
}

}  // namespace

namespace detail {
json::Error missing_key(std::string_view key) { return json::Error{fmt::format("missing required key `{}`", key), {}}; }
}  // namespace detail

Param<std::string> text(std::string_view key) { return typed<std::string>(key, ArgKind::string); }
Param<bool> flag(std::string_view key) { return typed<bool>(key, ArgKind::boolean); }
Param<double> f64(std::string_view key) { return typed<double>(key, ArgKind::number); }
Param<std::uint8_t> u8(std::string_view key) { return typed<std::uint8_t>(key, ArgKind::u8); }
Param<std::uint32_t> u32(std::string_view key) { return typed<std::uint32_t>(key, ArgKind::u32); }
Param<std::uint64_t> u64(std::string_view key) { return typed<std::uint64_t>(key, ArgKind::u64); }

Param<json::Value> free_json(std::string_view key) {
  return Param<json::Value>{std::string(key), true, [](const json::Value* v) -> std::expected<json::Value, json::Error> {
                              return v ? *v : json::Value(nullptr);
                            },
                            ArgKind::any};
}

Param<ChannelArg> channel(std::string_view key) {
  return detail::required_param<ChannelArg>(key, ArgKind::channel, [](const json::Value& v) -> std::expected<ChannelArg, json::Error> {
    constexpr std::string_view kExpected = "a channel";
    const auto* members = v.if_object();
    if (members == nullptr || members->size() != 1 || members->front().key != "__channel__") {
      return std::unexpected(json::invalid_type(v, kExpected));
    }
    auto id = json::read<std::uint64_t>(members->front().value);
    if (!id) return std::unexpected(json::invalid_value(v, kExpected));
    return ChannelArg{*id};
  });
}

Param<json::Value> object_arg(std::string_view key) {
  return detail::required_param<json::Value>(
      key, ArgKind::object, [](const json::Value& v) { return shaped(v, json::Kind::object, "a map"); });
}

Param<json::Value> list_arg(std::string_view key) {
  return detail::required_param<json::Value>(
      key, ArgKind::array, [](const json::Value& v) { return shaped(v, json::Kind::array, "a sequence"); });
}

std::string bad_argument_text(std::string_view command, std::string_view key, const json::Error& error) {
  return fmt::format("invalid args `{}` for command {}: {}", key, command, error.text());
}

}  // namespace talvenor::commands
