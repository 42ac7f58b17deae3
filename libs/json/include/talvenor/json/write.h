// JSON text from nlohmann trees. nlohmann::json keeps its keys sorted byte-wise,
// nlohmann::ordered_json in insertion order; both are written as they hold them.
//
// Strings: quotation mark, backslash, \b \f \n \r \t escaped, other control
// characters as \u00XX (lowercase hex), everything else raw UTF-8; invalid UTF-8
// becomes U+FFFD, one per maximal ill-formed subsequence. Integers in decimal.
// Floats by format_double; NaN and infinities as null. Binary values as arrays
// of their bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace talvenor::json {

// {"a":1,"b":[true,null]}
std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);

// Two-space indentation, "key": value, one member or element per line, empty
// containers as {} and [], no line break after the last character.
std::string write_pretty(const nlohmann::json& value);
std::string write_pretty(const nlohmann::ordered_json& value);

// `text` as a quoted JSON string, escaped as above.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// The shortest text that reads back to the same double, always with a fraction
// or an exponent: "1.0", "0.1", "-0.0", "123456.789", "1e20", "1.5e-7". Plain
// notation for magnitudes from 1e-5 up to but excluding 1e16, exponent notation
// (no "+") beyond. Non-finite: "null".
std::string format_double(double value);

// The same layout for a 32-bit float, with the float's own shortest digits:
// 0.1f -> "0.1", 1.0f -> "1.0", 3.4028235e38f -> "3.4028235e38".
std::string format_float32(float value);

// The double nearest the float's shortest decimal. Stored in a nlohmann tree it
// makes the writers print format_float32(value). Non-finite values stay so.
double float32_as_double(float value);

}  // namespace talvenor::json
