/*
 * Percent-encodes and decodes byte by byte with the hexadecimal helpers, so a multi-byte UTF-8
 * character becomes several "%XX" groups.
 */
#include "base/percent.h"

#include "base/hex.h"

#include <cctype>

namespace talvenor::base {

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Ranges are spelled out so that the result does not depend on the locale, as isalnum would.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    for (const char d : hex_encode(std::string_view(&ch, 1))) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(d))));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%": in "%41" the test is 2 < 3, while "%4" is copied as it
    // stands. Decoded output is not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = hex_decode(text.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace talvenor::base
