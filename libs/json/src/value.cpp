/*
 * Holds a JSON value in one tagged store and builds the error text that can carry a position.
 * Constructors pick the stored alternative, and number conversion, key lookup and comparison work
 * straight from it. A signed integer is filed by its sign, which lets integer equality be a plain
 * comparison of the stores.
 */
#include "talvenor/json/value.h"

#include <fmt/format.h>

#include "talvenor/json/error.h"

namespace talvenor::json {

Value::Value() noexcept = default;
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool b) noexcept : data_(b) {}
Value::Value(std::uint64_t u) noexcept : data_(u) {}
// Zero and positives go in as unsigned, so a 5 given as int64 equals a 5 given as uint64.
Value::Value(std::int64_t i) noexcept {
  if (i < 0) {
    data_.emplace<std::int64_t>(i);
  } else {
    data_.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
}
Value::Value(double d) noexcept : data_(d) {}
Value::Value(std::string s) noexcept : data_(std::move(s)) {}
Value::Value(std::string_view s) : data_(std::string(s)) {}
Value::Value(const char* s) : data_(std::string(s)) {}
Value::Value(Array a) noexcept : data_(std::move(a)) {}
Value::Value(Object o) noexcept : data_(std::move(o)) {}

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

double Value::to_double() const {
  if (const auto* u = if_unsigned()) return static_cast<double>(*u);
  if (const auto* n = if_negative()) return static_cast<double>(*n);
  // A value that is no number ends up here, and std::get throws std::bad_variant_access.
  return std::get<double>(data_);
}

// Null means either no such key or not an object; of equal keys the first wins.
const Value* Value::find(std::string_view key) const {
  const Object* members = if_object();
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

std::string Error::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

Error Error::at(Position where) const& { return Error{message, where}; }
Error Error::at(Position where) && { return Error{std::move(message), where}; }

}  // namespace talvenor::json
