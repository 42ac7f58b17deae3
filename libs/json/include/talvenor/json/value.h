// The document tree the strict readers work on. Unlike a general-purpose DOM it
// keeps what those readers must judge: integers apart from floats, objects as
// ordered member lists with duplicate keys intact, and the source position of
// every node.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace talvenor::json {

// 1-based line and column of a character in the source text. Columns count
// bytes. A node built in code, not parsed, has the position {0, 0}.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// Integers are held by sign: every integer >= 0 is `unsigned_integer`, every
// negative one `negative_integer`, so "5" and "-5" each have one form. A number
// written with a fraction or an exponent ("7.0", "1e2") is `floating` whatever
// its value; so is an integer beyond the 64-bit ranges.
enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,
  negative_integer,
  floating,
  string,
  array,
  object,
};

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(std::uint64_t u) noexcept;
  Value(std::int64_t i) noexcept;  // normalised by sign
  // Any other integer type, through the two above.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) noexcept : Value(widen(i)) {}
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_integer() const {
    return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer;
  }
  bool is_number() const { return is_integer() || kind() == Kind::floating; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Pointer to the held value when it has that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::uint64_t* if_unsigned() const { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* if_negative() const { return std::get_if<std::int64_t>(&data_); }
  const double* if_floating() const { return std::get_if<double>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }

  // Checked access: throws std::bad_variant_access on the wrong kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Any number as a double, integers converted. Throws std::bad_variant_access
  // on a non-number.
  double to_double() const;

  // First member named `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  // Where the value starts (its first character) and ends (its last character).
  Position position() const { return begin_; }
  Position end_position() const { return end_; }
  void set_positions(Position begin, Position end) {
    begin_ = begin;
    end_ = end;
  }

  // Same kind and content; positions are ignored, members compare in order
  // (duplicates included), 1 and 1.0 differ.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class I>
  static auto widen(I i) {
    if constexpr (std::is_signed_v<I>) {
      return static_cast<std::int64_t>(i);
    } else {
      return static_cast<std::uint64_t>(i);
    }
  }

  // Index order matches Kind.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
  Position begin_;
  Position end_;
};

struct Member {
  Member() = default;
  Member(std::string k, Value v, Position at = {})
      : key(std::move(k)), value(std::move(v)), key_position(at) {}

  std::string key;
  Value value;
  Position key_position;  // of the key's opening quote

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

}  // namespace talvenor::json
