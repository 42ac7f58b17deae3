/*
 * Copies JSON trees between Value and the two nlohmann types, recursing once per nesting level, so
 * depth costs call stack in both directions. One template reads either nlohmann type and keeps the
 * member order it iterates in. The way back always builds an ordered_json, so members keep the
 * order of the Value. Source positions are not carried over.
 */
#include "talvenor/json/convert.h"

#include <nlohmann/json.hpp>

namespace talvenor::json {
namespace {

template <class J>
Value from(const J& j) {
  using T = nlohmann::detail::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: return Value();
    case T::boolean: return Value(j.template get<bool>());
    case T::number_integer: return Value(j.template get<std::int64_t>());
    case T::number_unsigned: return Value(j.template get<std::uint64_t>());
    case T::number_float: return Value(j.template get<double>());
    case T::string: return Value(j.template get_ref<const std::string&>());
    // Value has no case for binary here, so the bytes 01 ff become the array [1,255]; converting
    // back gives an array, not a binary.
    case T::binary: {
      Value::Array bytes;
      for (std::uint8_t b : j.get_binary()) bytes.emplace_back(b);
      return Value(std::move(bytes));
    }
    case T::array: {
      Value::Array elements;
      elements.reserve(j.size());
      for (const J& e : j) elements.push_back(from(e));
      return Value(std::move(elements));
    }
    case T::object: {
      Value::Object members;
      members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        members.push_back(Member{it.key(), from(it.value()), {}});
      }
      return Value(std::move(members));
    }
  }
  return Value();
}

}  // namespace

nlohmann::ordered_json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return value.as_bool();
    case Kind::unsigned_integer: return *value.if_unsigned();
    case Kind::negative_integer: return *value.if_negative();
    case Kind::floating: return *value.if_floating();
    case Kind::string: return value.as_string();
    case Kind::array: {
      auto out = nlohmann::ordered_json::array();
      for (const Value& e : value.as_array()) out.push_back(to_nlohmann(e));
      return out;
    }
    case Kind::object: {
      auto out = nlohmann::ordered_json::object();
      // Assignment through the key merges repeated keys: for {"a":1,"b":2,"a":3} the result is
      // {"a":3,"b":2}, the last value in the first one's place.
      for (const Member& m : value.as_object()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

Value from_nlohmann(const nlohmann::json& value) { return from(value); }
Value from_nlohmann(const nlohmann::ordered_json& value) { return from(value); }

}  // namespace talvenor::json
