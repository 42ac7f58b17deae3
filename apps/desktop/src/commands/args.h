// The arguments of a command: each a member of the call's argument object,
// looked up by its exact key and read to the parameter's type. A bad or
// missing argument stops the call before its body runs.
#pragma once

#include "talvenor/json/error.h"
#include "talvenor/json/read.h"
#include "talvenor/json/value.h"
#include "commands/contract.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace talvenor::commands {

// A page-made channel for streaming data back, as it arrives in the arguments.
struct ChannelArg {
  std::uint64_t id = 0;
  friend bool operator==(const ChannelArg&, const ChannelArg&) = default;
};

// How one parameter is found and read. Only a parameter that may be absent
// has `read` called with nullptr for a missing key.
template <class T>
struct Param {
  using value_type = T;
  std::string key;
  bool may_be_absent = false;
  std::function<std::expected<T, json::Error>(const json::Value*)> read;
  contract::ArgKind kind = contract::ArgKind::any;  // checked against the declaration
};

namespace detail {
// "missing required key `{key}`"
json::Error missing_key(std::string_view key);

template <class T, class R>
Param<T> required_param(std::string_view key, contract::ArgKind kind, R reader) {
  return Param<T>{std::string(key), false,
                  [reader = std::move(reader)](const json::Value* v) -> std::expected<T, json::Error> {
                    return reader(*v);
                  },
                  kind};
}
}  // namespace detail

// Parameter kinds. Integers refuse fractions, negatives and values beyond
// their width; the float takes any number; text and flags take only strings
// and booleans.
Param<std::string> text(std::string_view key);
Param<bool> flag(std::string_view key);
Param<double> f64(std::string_view key);
Param<std::uint8_t> u8(std::string_view key);
Param<std::uint32_t> u32(std::string_view key);
Param<std::uint64_t> u64(std::string_view key);
// Any value unchanged; a missing key reads as null.
Param<json::Value> free_json(std::string_view key);
// A page channel object; nothing else.
Param<ChannelArg> channel(std::string_view key);
// An object or a list whose contents the command's own body reads; here only
// its outer shape is checked.
Param<json::Value> object_arg(std::string_view key);
Param<json::Value> list_arg(std::string_view key);

// An object read by `reader` (Value -> std::expected<T, json::Error>).
template <class R>
auto record(std::string_view key, R reader) {
  using T = typename std::remove_cvref_t<std::invoke_result_t<const R&, const json::Value&>>::value_type;
  return detail::required_param<T>(key, contract::ArgKind::object, std::move(reader));
}

// A missing key or null is no value; anything else reads as the inner kind.
template <class T>
Param<std::optional<T>> optional(Param<T> inner) {
  auto read = std::move(inner.read);
  return Param<std::optional<T>>{
      inner.key, true, [read = std::move(read)](const json::Value* v) -> std::expected<std::optional<T>, json::Error> {
        if (v == nullptr || v->is_null()) return std::optional<T>{};
        auto r = read(v);
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<T>(std::move(*r));
      },
      inner.kind};
}

// "invalid args `{key}` for command {command}: {message}"
std::string bad_argument_text(std::string_view command, std::string_view key, const json::Error& error);

template <class... T>
using Params = std::tuple<Param<T>...>;

template <class... P>
auto params(P... p) {
  return std::tuple<P...>(std::move(p)...);
}

namespace detail {
template <class T>
bool read_one(const Param<T>& param, const json::Value& args, std::string_view command,
              std::optional<T>& slot, std::string& error) {
  const json::Value* value = args.find(param.key);
  if (value == nullptr && !param.may_be_absent) {
    error = bad_argument_text(command, param.key, missing_key(param.key));
    return false;
  }
  auto r = param.read(value);
  if (!r) {
    error = bad_argument_text(command, param.key, r.error());
    return false;
  }
  slot.emplace(std::move(*r));
  return true;
}

template <class... T, std::size_t... I>
std::expected<std::tuple<T...>, std::string> decode([[maybe_unused]] std::string_view command,
                                                    [[maybe_unused]] const json::Value& args,
                                                    [[maybe_unused]] const std::tuple<Param<T>...>& ps,
                                                    std::index_sequence<I...>) {
  std::tuple<std::optional<T>...> slots;
  std::string error;
  // In parameter order; && stops at the first argument that does not read.
  const bool all = (true && ... && read_one(std::get<I>(ps), args, command, std::get<I>(slots), error));
  if (!all) return std::unexpected(std::move(error));
  return std::tuple<T...>(std::move(*std::get<I>(slots))...);
}
}  // namespace detail

// The arguments in parameter order, or the bad-argument text of the first
// one that is missing or does not read. Keys nobody asks for are ignored.
template <class... T>
std::expected<std::tuple<T...>, std::string> decode(std::string_view command, const json::Value& args,
                                                    const std::tuple<Param<T>...>& ps) {
  return detail::decode(command, args, ps, std::index_sequence_for<T...>{});
}

}  // namespace talvenor::commands
