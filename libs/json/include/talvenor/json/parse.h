// Strict JSON text to Value: exactly one RFC 8259 value, optionally surrounded
// by white space, with UTF-8 checked and nesting bounded.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "talvenor/json/error.h"
#include "talvenor/json/value.h"

namespace talvenor::json {

struct ParseOptions {
  // Refuse an object that names a key twice ("duplicate field `k`" at the
  // second key). Off by default: readers that let a later key win, or that
  // report duplicates in their own order, see every member.
  bool reject_duplicate_keys = false;
  // Arrays and objects nested deeper than this are refused with
  // "recursion limit exceeded". Keep it modest: destroying and converting a
  // tree recurse through its depth.
  std::size_t max_depth = 128;
};

// Errors carry the position of the character where the text went wrong; at the
// end of the text, the position just after its last character. Messages:
//   "EOF while parsing a value" / "an object" / "a list" / "a string",
//   "expected value", "expected `:`", "expected `,` or `}`", "expected `,` or `]`",
//   "key must be a string", "trailing comma", "trailing characters",
//   "invalid escape", "invalid number", "number out of range",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "invalid unicode code point" (bad UTF-8, or a lone trailing surrogate escape),
//   "lone leading surrogate in hex escape", "recursion limit exceeded",
//   "duplicate field `k`" (only with reject_duplicate_keys).
//
// Numbers: an integer without fraction or exponent becomes an unsigned or
// negative integer; one beyond the 64-bit ranges becomes a float (the nearest
// double), as do all numbers with a fraction or exponent. A float whose
// magnitude is too large for a double is "number out of range"; one too small
// becomes zero of its sign. "-0" is the integer 0.
std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace talvenor::json
