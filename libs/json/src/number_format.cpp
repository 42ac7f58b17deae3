// Shortest round-trip digits come from std::to_chars; the layout around them is
// ours, so that every float shows a fraction or an exponent and exponents carry
// no "+".

#include <charconv>
#include <cmath>
#include <string>

#include "talvenor/json/write.h"

namespace talvenor::json {
namespace {

// Lays out the decimal digits `digits` (no leading or trailing zeros, at least
// one) times 10^(exponent - digits.size() + 1), that is d.ddd x 10^exponent.
std::string layout(bool negative, std::string_view digits, int exponent) {
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (n <= point) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - n), '0');
      out.append(".0");
    } else {
      out.append(digits.substr(0, static_cast<std::size_t>(point)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(point)));
    }
  } else if (point <= 0 && point > -5) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    out.append(std::to_string(exponent));
  }
  return out;
}

template <class F>
std::string format_shortest(F value) {
  if (!std::isfinite(value)) return "null";
  const bool negative = std::signbit(value);
  if (value == 0) return negative ? "-0.0" : "0.0";
  // Scientific form: [-]d[.ddd]e(+|-)xx
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  std::string digits;
  digits.reserve(e);
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  return layout(negative, digits, exponent);
}

}  // namespace

std::string format_double(double value) { return format_shortest(value); }

std::string format_float32(float value) { return format_shortest(value); }

double float32_as_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  // Scientific, because plain notation may spell out all digits of a large
  // integral float instead of its shortest ones.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  double out = 0;
  std::from_chars(buf, r.ptr, out);
  return out;
}

}  // namespace talvenor::json
