/*
 * Turns Values into typed results and words the errors for those that do not fit. The Read
 * operators and integer readers check one scalar each, the variant functions map a tag string to
 * its index in a list, and RecordCore fills a record through a table of fields, from an object by
 * key or from an array by order. Errors are built without a position; only the variant functions
 * add one here. A failure stops the reading at once, and a record may then be partly written.
 */
#include "talvenor/json/read.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "talvenor/json/write.h"

namespace talvenor::json {

std::string describe(const Value& found) {
  switch (found.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return fmt::format("integer `{}`", *found.if_unsigned());
    case Kind::negative_integer: return fmt::format("integer `{}`", *found.if_negative());
    case Kind::floating: {
      const double d = *found.if_floating();
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      // format_double keeps a fraction or exponent, so 1.0 reads as floating point `1.0` and
      // cannot be mistaken for the integer 1.
      return fmt::format("floating point `{}`", format_double(d));
    }
    case Kind::string: return "string " + quote(found.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(found), expected), {}};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(found), expected), {}};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected), {}};
}

Error missing_field(std::string_view key) {
  return Error{fmt::format("missing field `{}`", key), {}};
}

Error duplicate_field(std::string_view key) {
  return Error{fmt::format("duplicate field `{}`", key), {}};
}

// The wording depends on the count: `a` alone, `a` or `b`, and from three on one of `a`, `b`, `c`.
Error unknown_variant(std::string_view tag, std::span<const std::string_view> variants) {
  std::string expected;
  switch (variants.size()) {
    case 0: return Error{fmt::format("unknown variant `{}`, there are no variants", tag), {}};
    case 1: expected = fmt::format("`{}`", variants[0]); break;
    case 2: expected = fmt::format("`{}` or `{}`", variants[0], variants[1]); break;
    default:
      expected = "one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i != 0) expected.append(", ");
        fmt::format_to(std::back_inserter(expected), "`{}`", variants[i]);
      }
  }
  return Error{fmt::format("unknown variant `{}`, expected {}", tag, expected), {}};
}

std::string with_elements(std::string_view name, std::size_t count) {
  return count == 1 ? fmt::format("{} with 1 element", name)
                    : fmt::format("{} with {} elements", name, count);
}

std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", count);
}

namespace {

// Leaves the error's position as it is when the value has none, as with values not built by the
// parser.
Error located(Error e, Position where) {
  if (where.known()) e.position = where;
  return e;
}

}  // namespace

// The comparison is exact and case-sensitive. The result indexes variants, and the first match
// wins if a name is listed twice.
std::expected<std::size_t, Error> read_variant(const Value& tag,
                                               std::span<const std::string_view> variants) {
  const std::string* name = tag.if_string();
  if (name == nullptr) {
    return std::unexpected(located(invalid_type(tag, "variant identifier"), tag.position()));
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == *name) return i;
  }
  return std::unexpected(located(unknown_variant(*name, variants), tag.position()));
}

// Goes through all members even after a match, so that a second tag is refused. Members are judged
// in order: an unknown tag value is reported before a later duplicate is reached.
std::expected<std::size_t, Error> find_variant(const Value& object, std::string_view key,
                                               std::span<const std::string_view> variants) {
  const Value::Object* members = object.if_object();
  if (members == nullptr) return std::unexpected(invalid_type(object, "a map"));
  std::optional<std::size_t> found;
  for (const Member& m : *members) {
    if (m.key != key) continue;
    if (found) return std::unexpected(located(duplicate_field(key), m.key_position));
    auto index = read_variant(m.value, variants);
    if (!index) return index;
    found = *index;
  }
  // A missing key has no place of its own, so the end of the object is reported.
  if (!found) return std::unexpected(located(missing_field(key), object.end_position()));
  return *found;
}

namespace detail {

// A negative integer has the right type but a value out of range, so it gives an invalid value;
// floats, even 1.0, and non-numbers give an invalid type. With max 255, 256 is refused as invalid
// value: integer `256`.
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max,
                                                  std::string_view expected) {
  if (const auto* u = v.if_unsigned()) {
    if (*u > max) return std::unexpected(invalid_value(v, expected));
    return *u;
  }
  if (v.if_negative() != nullptr) return std::unexpected(invalid_value(v, expected));
  return std::unexpected(invalid_type(v, expected));
}

// max must not be negative: it is cast to unsigned for the comparison, and negative input is
// checked against min alone. After the check *u is at most max, so the cast to signed keeps its
// value.
std::expected<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
  if (const auto* u = v.if_unsigned()) {
    if (*u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, expected));
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* n = v.if_negative()) {
    if (*n < min) return std::unexpected(invalid_value(v, expected));
    return *n;
  }
  return std::unexpected(invalid_type(v, expected));
}

}  // namespace detail

std::expected<bool, Error> Read<bool>::operator()(const Value& v) const {
  if (const bool* b = v.if_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, Error> Read<std::string>::operator()(const Value& v) const {
  if (const std::string* s = v.if_string()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<double, Error> Read<double>::operator()(const Value& v) const {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.to_double();
}

std::expected<float, Error> Read<float>::operator()(const Value& v) const {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  const double d = v.to_double();
  // Past the float range the conversion would quietly give infinity.
  const auto f = static_cast<float>(d);
  // 1e39 is refused here. A value too small for a float, such as 1e-50, is rounded to zero and
  // accepted, and a NaN passes as well.
  if (std::isinf(f)) return std::unexpected(invalid_value(v, "f32"));
  return f;
}

namespace detail {

namespace {

// Which fields a reading has met so far.
class Seen {
 public:
  // Up to 64 fields fit in bits_ and need no allocation. Above that many_ is filled, and its being
  // non-empty is what tells test and set where to look. The index must be below n.
  explicit Seen(std::size_t n) {
    if (n > 64) many_.assign(n, false);
  }
  bool test(std::size_t i) const { return many_.empty() ? (bits_ >> i) & 1U : many_[i]; }
  void set(std::size_t i) {
    if (many_.empty()) {
      bits_ |= std::uint64_t{1} << i;
    } else {
      many_[i] = true;
    }
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> many_;
};

}  // namespace

// The expectations are built from name_ and from fields before it is moved away. This holds only
// while the class declares name_ first and fields_ after both expectations, as members are
// initialised in declaration order.
RecordCore::RecordCore(std::string name, std::vector<FieldCore> fields)
    : name_(std::move(name)),
      short_expectation_(with_elements(name_, fields.size())),
      long_expectation_(elements_in_sequence(fields.size())),
      fields_(std::move(fields)) {}

// Returns fields_.size() when no field has the key; callers must check for that before indexing.
std::size_t RecordCore::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) return i;
  }
  return fields_.size();
}

std::expected<void, Error> RecordCore::read_field(const FieldCore& f, const Value& v,
                                                  void* out) const {
  // Null clears an optional field without reaching its reader. For other fields null is passed on,
  // and the reader decides.
  if (f.presence == Presence::optional && v.is_null()) {
    f.clear(out);
    return {};
  }
  return f.read(v, out);
}

std::expected<void, Error> RecordCore::read(const Value& v, void* out) const {
  if (const Value::Object* members = v.if_object()) return read_members(*members, out);
  if (const Value::Array* elements = v.if_array()) return read_elements(*elements, out);
  return std::unexpected(invalid_type(v, name_));
}

std::expected<void, Error> RecordCore::read_object(const Value& v, void* out) const {
  if (const Value::Object* members = v.if_object()) return read_members(*members, out);
  return std::unexpected(invalid_type(v, name_));
}

// Runs in two passes: the first stores the members in input order, the second handles fields that
// never came. So a bad value is reported before a missing field, and the first missing required
// field in table order is the one named.
std::expected<void, Error> RecordCore::read_members(std::span<const Member> members,
                                                    void* out) const {
  Seen seen(fields_.size());
  for (const Member& m : members) {
    const std::size_t i = index_of(m.key);
    // Unknown keys are ignored, even when repeated; only known fields are checked for duplicates.
    if (i == fields_.size()) continue;
    if (seen.test(i)) return std::unexpected(duplicate_field(m.key));
    seen.set(i);
    if (auto r = read_field(fields_[i], m.value, out); !r) return r;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen.test(i)) continue;
    const FieldCore& f = fields_[i];
    if (f.presence == Presence::required) return std::unexpected(missing_field(f.key));
    // A field that is neither required nor optional is left alone, so out keeps what the caller
    // put there.
    if (f.presence == Presence::optional) f.clear(out);
  }
  return {};
}

// Elements match fields by position. Two elements for three required fields fail with length 2
// against the short expectation, which names the record and its 3 elements.
std::expected<void, Error> RecordCore::read_elements(std::span<const Value> elements,
                                                     void* out) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldCore& f = fields_[i];
    if (i < elements.size()) {
      if (auto r = read_field(f, elements[i], out); !r) return r;
    } else if (f.presence == Presence::required || !f.array_default) {
      return std::unexpected(invalid_length(i, short_expectation_));
    } else if (f.presence == Presence::optional) {
      f.clear(out);
    }
  }
  // Checked last, so a bad element among the known fields is reported first. Five elements for
  // three fields give: invalid length 5, expected 3 elements in sequence.
  if (elements.size() > fields_.size()) {
    return std::unexpected(invalid_length(elements.size(), long_expectation_));
  }
  return {};
}

}  // namespace detail
}  // namespace talvenor::json
