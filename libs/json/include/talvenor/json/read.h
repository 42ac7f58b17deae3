// Typed reading of parsed values with the fixed error texts the strict readers
// share, and a record reader that handles a struct's object and array forms.
//
//   struct Pong { std::uint64_t ts = 0; };
//   const json::Record<Pong> pong{"struct variant ClientMessage::Pong",
//                                 {json::required("ts", &Pong::ts)}};
//   pong.read(value)  // {"ts":7} or [7]; "missing field `ts`", ...
//
// Errors carry no position (add one with Error::at), except those of the tag
// functions, which name a place in the text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "talvenor/json/error.h"
#include "talvenor/json/value.h"

namespace talvenor::json {

// ---- Error texts ----------------------------------------------------------

// The found value as the "invalid type" text names it: "null", "boolean `true`",
// "integer `5`", "integer `-1`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map".
std::string describe(const Value& found);

// "invalid type: {describe(found)}, expected {expected}"
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: {describe(found)}, expected {expected}"
Error invalid_value(const Value& found, std::string_view expected);
// "invalid length {length}, expected {expected}"
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);    // "missing field `{}`"
Error duplicate_field(std::string_view key);  // "duplicate field `{}`"
// "unknown variant `{tag}`, expected one of `a`, `b`, `c`" ("expected `a`" for
// one name, "expected `a` or `b`" for two, "there are no variants" for none).
Error unknown_variant(std::string_view tag, std::span<const std::string_view> variants);

// "{name} with {count} elements", "... with 1 element" for one.
std::string with_elements(std::string_view name, std::size_t count);
// "{count} elements in sequence", "1 element in sequence" for one.
std::string elements_in_sequence(std::size_t count);

// ---- Typed values ---------------------------------------------------------

namespace detail {
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                                  std::string_view expected);
std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view expected);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Read<U>{}(value) -> std::expected<U, Error>. Specialise it for a type of your
// own to make it usable as a field without naming a reader.
//   bool          true/false only             "a boolean"
//   std::string   a string                    "a string"
//   integers      integers in range only      "u8" ... "i64"; out of range:
//                                             "invalid value: integer `300`, expected u8"
//   double        any number                  "f64"
//   float         any number within range     "f32"
//   std::vector   an array                    "a sequence"
//   std::map      an object, later key wins   "a map"
//   std::optional null as no value, else U
//   Value         anything, copied
template <class U>
struct Read;

template <>
struct Read<bool> {
  std::expected<bool, Error> operator()(const Value& v) const;
};
template <>
struct Read<std::string> {
  std::expected<std::string, Error> operator()(const Value& v) const;
};
template <>
struct Read<double> {
  std::expected<double, Error> operator()(const Value& v) const;
};
template <>
struct Read<float> {
  std::expected<float, Error> operator()(const Value& v) const;
};
template <>
struct Read<Value> {
  std::expected<Value, Error> operator()(const Value& v) const { return v; }
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Read<I> {
  std::expected<I, Error> operator()(const Value& v) const {
    constexpr std::string_view name = detail::integer_name<I>();
    if constexpr (std::is_unsigned_v<I>) {
      auto r = detail::read_unsigned(v, std::numeric_limits<I>::max(), name);
      if (!r) return std::unexpected(std::move(r).error());
      return static_cast<I>(*r);
    } else {
      auto r = detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   name);
      if (!r) return std::unexpected(std::move(r).error());
      return static_cast<I>(*r);
    }
  }
};

template <class U>
std::expected<U, Error> read(const Value& v) {
  return Read<U>{}(v);
}

namespace detail {
template <class R>
using read_result_t = std::remove_cvref_t<std::invoke_result_t<const R&, const Value&>>;
template <class R>
using read_value_t = typename read_result_t<R>::value_type;
}  // namespace detail

// An array whose elements each read with `reader`; the first bad element's
// error is the result.
template <class R>
auto sequence_of(R reader) {
  using U = detail::read_value_t<R>;
  return [reader = std::move(reader)](const Value& v) -> std::expected<std::vector<U>, Error> {
    const Value::Array* elements = v.if_array();
    if (elements == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<U> out;
    out.reserve(elements->size());
    for (const Value& e : *elements) {
      auto r = std::invoke(reader, e);
      if (!r) return std::unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// An object whose values each read with `reader`. Every value is read, and of a
// key named twice the later value wins.
template <class R>
auto map_of(R reader) {
  using U = detail::read_value_t<R>;
  return [reader = std::move(reader)](const Value& v)
             -> std::expected<std::map<std::string, U>, Error> {
    const Value::Object* members = v.if_object();
    if (members == nullptr) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, U> out;
    for (const Member& m : *members) {
      auto r = std::invoke(reader, m.value);
      if (!r) return std::unexpected(std::move(r).error());
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  };
}

template <class U>
struct Read<std::vector<U>> {
  std::expected<std::vector<U>, Error> operator()(const Value& v) const {
    return sequence_of(Read<U>{})(v);
  }
};
template <class U>
struct Read<std::map<std::string, U>> {
  std::expected<std::map<std::string, U>, Error> operator()(const Value& v) const {
    return map_of(Read<U>{})(v);
  }
};
template <class U>
struct Read<std::optional<U>> {
  std::expected<std::optional<U>, Error> operator()(const Value& v) const {
    if (v.is_null()) return std::optional<U>{};
    auto r = Read<U>{}(v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<U>(std::move(*r));
  }
};

// ---- Tags -----------------------------------------------------------------

// The index in `variants` of the name `tag` holds, which must be a string equal
// to one of them: "invalid type: {found}, expected variant identifier", or the
// unknown_variant text. Errors carry the tag's position when it is known.
std::expected<std::size_t, Error> read_variant(const Value& tag,
                                               std::span<const std::string_view> variants);

// The variant an internally tagged object names in its member `key`, wherever
// that member stands. Members are taken in order: the first `key` is read as by
// read_variant, a second one is "duplicate field `key`" at that key, and none at
// all "missing field `key`" at the closing brace (positions when known). A
// value that is no object is "invalid type: {found}, expected a map".
std::expected<std::size_t, Error> find_variant(const Value& object, std::string_view key,
                                               std::span<const std::string_view> variants);

// ---- Records --------------------------------------------------------------

// How a field may be left out.
//   required   the key must be there with a value of the field's type.
//   optional   std::optional member; a missing key and null both mean no value.
//   defaulted  a missing key keeps the member's initial value; a value that is
//              there, null included, must be of the field's type.
// In the array form a missing trailing element is treated as a missing key,
// except for required fields and fields marked no_array_default(), which
// refuse it.
enum class Presence : std::uint8_t { required, optional, defaulted };

namespace detail {
struct FieldCore {
  std::string key;
  Presence presence = Presence::required;
  bool array_default = true;
  std::function<std::expected<void, Error>(const Value&, void*)> read;
  std::function<void(void*)> clear;  // optional fields: drop the value
};

class RecordCore {
 public:
  RecordCore(std::string name, std::vector<FieldCore> fields);
  const std::string& name() const { return name_; }
  std::expected<void, Error> read(const Value& v, void* out) const;
  std::expected<void, Error> read_object(const Value& v, void* out) const;
  std::expected<void, Error> read_members(std::span<const Member> members, void* out) const;
  std::expected<void, Error> read_elements(std::span<const Value> elements, void* out) const;

 private:
  std::expected<void, Error> read_field(const FieldCore& f, const Value& v, void* out) const;
  std::size_t index_of(std::string_view key) const;

  std::string name_;
  std::string short_expectation_;  // "{name} with N elements"
  std::string long_expectation_;   // "N elements in sequence"
  std::vector<FieldCore> fields_;
};

template <class T, class M, class R>
auto assign_with(M T::*member, R reader) {
  static_assert(std::is_invocable_v<const R&, const Value&>,
                "a reader is called as reader(const Value&) -> std::expected<U, Error>");
  return [member, reader = std::move(reader)](const Value& v,
                                              void* out) -> std::expected<void, Error> {
    auto r = std::invoke(reader, v);
    if (!r) return std::unexpected(std::move(r).error());
    static_cast<T*>(out)->*member = std::move(*r);
    return {};
  };
}
}  // namespace detail

template <class T>
class Field {
 public:
  explicit Field(detail::FieldCore core) : core_(std::move(core)) {}

  // The array form refuses to run out of elements at this field, although the
  // object form lets it be absent.
  Field no_array_default() && {
    core_.array_default = false;
    return std::move(*this);
  }

  const detail::FieldCore& core() const { return core_; }

 private:
  detail::FieldCore core_;
};

template <class T, class U, class R = Read<U>>
Field<T> required(std::string_view key, U T::*member, R reader = {}) {
  return Field<T>(detail::FieldCore{std::string(key), Presence::required, true,
                                    detail::assign_with(member, std::move(reader)), {}});
}

template <class T, class U, class R = Read<U>>
Field<T> optional(std::string_view key, std::optional<U> T::*member, R reader = {}) {
  return Field<T>(detail::FieldCore{std::string(key), Presence::optional, true,
                                    detail::assign_with(member, std::move(reader)),
                                    [member](void* out) {
                                      (static_cast<T*>(out)->*member).reset();
                                    }});
}

template <class T, class U, class R = Read<U>>
Field<T> defaulted(std::string_view key, U T::*member, R reader = {}) {
  return Field<T>(detail::FieldCore{std::string(key), Presence::defaulted, true,
                                    detail::assign_with(member, std::move(reader)), {}});
}

// Reads a T from an object (members by key, unknown keys ignored whatever
// their value) or from an array (elements in field order). T starts as T{},
// so defaulted fields take their member initialisers.
//
// Errors, first one wins, members taken in order:
//   "invalid type: {found}, expected {name}"      neither object nor array
//   "duplicate field `k`"                         a field's key given twice
//   the field reader's error                      a value of the wrong type
//   "missing field `k`"                           first missing required field,
//                                                 in declaration order
//   "invalid length {i}, expected {name} with {n} elements"
//                                                 array ran out at field i
//   "invalid length {len}, expected {n} elements in sequence"
//                                                 array longer than the fields
template <class T>
class Record {
  static_assert(std::is_default_constructible_v<T>, "records start from T{}");

 public:
  // `name` is what the record is expected as, e.g. "struct WireCapabilities"
  // or "struct variant ClientMessage::Pong".
  Record(std::string name, std::initializer_list<Field<T>> fields)
      : core_(std::move(name), cores(fields)) {}

  const std::string& name() const { return core_.name(); }

  // Object or array form.
  std::expected<T, Error> read(const Value& v) const {
    return run([&](void* out) { return core_.read(v, out); });
  }
  std::expected<T, Error> operator()(const Value& v) const { return read(v); }
  // Object form only; an array is an invalid type.
  std::expected<T, Error> read_object(const Value& v) const {
    return run([&](void* out) { return core_.read_object(v, out); });
  }
  // The members or elements themselves, for content a caller has already
  // taken apart (a tagged message's body, say).
  std::expected<T, Error> read_members(std::span<const Member> members) const {
    return run([&](void* out) { return core_.read_members(members, out); });
  }
  std::expected<T, Error> read_elements(std::span<const Value> elements) const {
    return run([&](void* out) { return core_.read_elements(elements, out); });
  }

 private:
  static std::vector<detail::FieldCore> cores(std::initializer_list<Field<T>> fields) {
    std::vector<detail::FieldCore> out;
    out.reserve(fields.size());
    for (const Field<T>& f : fields) out.push_back(f.core());
    return out;
  }
  template <class F>
  std::expected<T, Error> run(F&& body) const {
    T out{};
    if (auto r = body(static_cast<void*>(&out)); !r) return std::unexpected(std::move(r).error());
    return out;
  }

  detail::RecordCore core_;
};

}  // namespace talvenor::json
