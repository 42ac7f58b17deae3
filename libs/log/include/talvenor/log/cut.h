// Bounded quotes of outside text (a peer's device name, a declared type) in
// log lines: one line never carries a whole attacker-sized value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenor::log {

// What a log line quotes of a name.
inline constexpr std::size_t kMaxLoggedName = 64;

// `text` itself when it is at most `max` bytes, else its first `max` bytes
// (never splitting a UTF-8 sequence) followed by "...".
inline std::string cut(std::string_view text, std::size_t max = kMaxLoggedName) {
  if (text.size() <= max) return std::string(text);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::string out(text.substr(0, n));
  out += "...";
  return out;
}

}  // namespace talvenor::log
