#include "encoder/preferences.h"

#include "base/utf8.h"

#include <cstdlib>
#include <string>

namespace talvenor::encoder::preferences {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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
  if (value == nullptr || !base::valid_utf8(value)) return encoder_backend_from_knob(std::nullopt);
  return encoder_backend_from_knob(std::string_view(value));
}

}  // namespace talvenor::encoder::preferences
