/*
 * Checks the text shown for a date and the guesses made from a device name, as tables of inputs
 * and expected answers. Dates are given in milliseconds since 1970 and a language code; zero
 * stands for no date and answers a word instead. A code outside en, de, es and fr gets Turkish
 * text, as "pt" shows. The device type and the system are guessed separately from the same name,
 * falling back to "phone" and "unknown".
 */
#include "commands/display_format.h"

#include <gtest/gtest.h>

namespace talvenor::commands {
namespace {

// The rows sit on calendar edges: 86'399'999 is the last millisecond of the first day and
// 86'400'000 starts the second. 2000 has a 29 February, while 2100 is not a leap year.
TEST(FormatDate, DatesInEachLanguage) {
  struct Case {
    std::uint64_t ms;
    const char* lang;
    const char* text;
  };
  const Case cases[] = {
      {1'700'000'000'000, "en", "14 November 2023"},
      {1'700'000'000'000, "es", "14 de noviembre de 2023"},
      {1'700'000'000'000, "tr", "14 Kasım 2023"},
      {1'700'000'000'000, "de", "14 November 2023"},
      {1'700'000'000'000, "fr", "14 novembre 2023"},
      {1'700'000'000'000, "pt", "14 Kasım 2023"},
      {1, "en", "1 January 1970"},
      {86'399'999, "en", "1 January 1970"},
      {86'400'000, "en", "2 January 1970"},
      {951'782'400'000, "en", "29 February 2000"},
      {4'107'542'400'000, "en", "1 March 2100"},
      {1'704'067'199'999, "en", "31 December 2023"},
      {1'735'603'200'000, "en", "31 December 2024"},  // last day of a leap year
      {1'735'689'600'000, "de", "1 Januar 2025"},
      {1'709'164'800'000, "fr", "29 février 2024"},
      {1'691'020'800'000, "tr", "3 Ağustos 2023"},
      {1'678'838'400'000, "de", "15 März 2023"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.ms, c.lang), c.text) << c.ms << " " << c.lang;
}

// Codes must match exactly: "eng" and "EN" are not taken for English and get the Turkish word,
// like the empty code.
TEST(FormatDate, UnknownInEachLanguage) {
  EXPECT_EQ(format_date(0, "en"), "Unknown");
  EXPECT_EQ(format_date(0, "de"), "Unbekannt");
  EXPECT_EQ(format_date(0, "es"), "Desconocido");
  EXPECT_EQ(format_date(0, "fr"), "Inconnu");
  for (const char* other : {"tr", "pt", "eng", "EN", ""}) EXPECT_EQ(format_date(0, other), "Bilinmiyor") << other;
}

// Letter case does not matter, and one guess can succeed without the other: "WORK-PC" is a desktop
// of unknown system. "Galaxy Tab S9" must come out as a tablet although "Galaxy S23" is a phone.
TEST(GuessDevice, TypeAndSystemFromTheName) {
  struct Case {
    const char* name;
    const char* type;
    const char* os;
  };
  const Case cases[] = {
      {"MacBook Pro", "desktop", "macos"},
      {"iPad Pro", "tablet", "ios"},
      {"Living room iPad", "tablet", "ios"},
      {"Galaxy S23", "phone", "android"},
      {"Galaxy Tab S9", "tablet", "android"},
      {"Surface Laptop", "laptop", "windows"},
      {"ThinkPad", "phone", "unknown"},
      {"Pixel 8", "phone", "android"},
      {"iPhone 15", "phone", "ios"},
      {"WORK-PC", "desktop", "unknown"},
      {"Chromebook", "laptop", "unknown"},
      {"Windows Desktop", "desktop", "windows"},
      {"MÄC STUDIO", "phone", "unknown"},     // Ä lower-cases to ä, not a
      {"İPAD", "phone", "unknown"},           // İ lower-cases to i + combining dot
      {"ΣAMSUNG", "phone", "unknown"},
      {"\xff\xfe mac", "desktop", "macos"},  // bytes that are not UTF-8 are tolerated
      {"", "phone", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guess_device_type(c.name), c.type) << c.name;
    EXPECT_EQ(guess_os(c.name), c.os) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::commands
