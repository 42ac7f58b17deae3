#include "commands/display_format.h"

#include "settings/settings.h"

#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <initializer_list>

namespace talvenor::commands {
namespace {

constexpr std::uint64_t kDayMs = 86'400'000;

enum Lang { En, De, Es, Fr, Other };

Lang lang_of(std::string_view code) {
  if (code == "en") return En;
  if (code == "de") return De;
  if (code == "es") return Es;
  if (code == "fr") return Fr;
  return Other;
}

constexpr std::array<std::string_view, 5> kUnknown = {"Unknown", "Unbekannt", "Desconocido", "Inconnu",
                                                      "Bilinmiyor"};

constexpr std::array<std::array<std::string_view, 12>, 5> kMonths = {{
    {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
     "November", "December"},
    {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober", "November",
     "Dezember"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre",
     "noviembre", "diciembre"},
    {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre", "novembre",
     "décembre"},
    {"Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran", "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım",
     "Aralık"},
}};

bool leap(std::uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Full Unicode lower-casing; bytes that are not UTF-8 become U+FFFD first.
std::string lowered(std::string_view name) {
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  gchar* down = g_utf8_strdown(valid, -1);
  std::string out(down);
  g_free(down);
  g_free(valid);
  return out;
}

bool has_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string format_date(std::uint64_t unix_ms, std::string_view language) {
  const Lang lang = lang_of(language);
  if (unix_ms == 0) return std::string(kUnknown[lang]);
  std::uint64_t days = unix_ms / kDayMs;
  std::uint64_t year = 1970;
  while (days >= (leap(year) ? 366u : 365u)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  const std::array<std::uint64_t, 12> lengths = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::size_t month = 0;
  while (month < 11 && days >= lengths[month]) days -= lengths[month++];
  const std::string_view name = kMonths[lang][month];
  if (lang == Es) return fmt::format("{} de {} de {}", days + 1, name, year);
  return fmt::format("{} {} {}", days + 1, name, year);
}

std::string format_date(std::uint64_t unix_ms) {
  return format_date(unix_ms, settings::resolve_language_value(settings::load_settings()->language));
}

std::string guess_device_type(std::string_view name) {
  const std::string n = lowered(name);
  if (has_any(n, {"ipad", "tab"})) return "tablet";
  if (has_any(n, {"mac", "pc", "desktop"})) return "desktop";
  if (has_any(n, {"laptop", "book"})) return "laptop";
  return "phone";
}

std::string guess_os(std::string_view name) {
  const std::string n = lowered(name);
  if (has_any(n, {"iphone", "ipad", "ipod"})) return "ios";
  if (has_any(n, {"mac"})) return "macos";
  if (has_any(n, {"pixel", "samsung", "galaxy", "xiaomi", "huawei", "oneplus", "oppo", "redmi", "android"})) {
    return "android";
  }
  if (has_any(n, {"windows", "surface"})) return "windows";
  return "unknown";
}

}  // namespace talvenor::commands
