#include "encoder/preferences.h"

#include <cstdlib>
#include <string>

namespace talvenor::encoder::preferences {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

EncoderBackend encoder_backend_from_knob(std::optional<std::string_view> knob) {
  if (!knob) return EncoderBackend::Auto;
  std::string_view v = *knob;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "ffmpeg") return EncoderBackend::Ffmpeg;
  if (lower == "direct") return EncoderBackend::Direct;
  if (lower == "software") return EncoderBackend::Software;
  return EncoderBackend::Auto;
}

EncoderBackend encoder_backend_current() {
  const char* value = std::getenv(kEncoderBackendVariable);
  if (value == nullptr || !valid_utf8(value)) return encoder_backend_from_knob(std::nullopt);
  return encoder_backend_from_knob(std::string_view(value));
}

}  // namespace talvenor::encoder::preferences
