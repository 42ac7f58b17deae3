/*
 * Checks the UTF-8 helpers for validation, repair, decoding, encoding and counting. One table
 * drives the first test, which holds the functions to each other: repaired text must be valid, and
 * decoding the raw bytes must give the same characters as the repaired text. The other tests cover
 * the limits of the code point range and cutting text by characters.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::base {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Expected text for n replacement characters in a row.
std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kReplacement;
  return out;
}

struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::string lossy;
};

// The expected number of replacements follows one rule: the longest start of a possible sequence
// gives one mark, and any other bad byte gives its own. E2 82 before an A could have become a
// character, so it gives one; in E0 80 AF the 80 may not follow E0, so all three bytes count
// singly.
const Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii", "abc", true, "abc"},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"edges of each length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true,
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"nul is a character", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"lone continuation", "a\x80" "b", false, "a" + rep(1) + "b"},
    {"each stray continuation", "\x80\xBF", false, rep(2)},
    {"bytes that start nothing", "\xC0\xC1\xF5\xFF", false, rep(4)},
    {"overlong two bytes", "\xC0\xAF", false, rep(2)},
    {"overlong three bytes", "\xE0\x80\xAF", false, rep(3)},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, rep(4)},
    {"surrogate", "\xED\xA0\x80", false, rep(3)},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, rep(4)},
    {"truncated tail of two", "ok\xC3", false, "ok" + rep(1)},
    {"truncated tail of three", "\xC3\xA9\xE2\x82", false, "\xC3\xA9" + rep(1)},
    {"truncated tail of four", "\xF0\x9F\x98", false, rep(1)},
    {"cut sequence before ascii", "\xE2\x82" "A", false, rep(1) + "A"},
    {"cut four before a lead", "\xF0\x9F\xC3\xA9", false, rep(1) + "\xC3\xA9"},
    {"valid after invalid", "\xFF\xC3\xA9", false, rep(1) + "\xC3\xA9"},
};

TEST(Utf8, ValidAndLossyAgreeOnEveryCase) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(valid_utf8(lossy_utf8(c.bytes)));
    // The overload for raw bytes must repair exactly like the one for text.
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(lossy_utf8(span), c.lossy);
    // Decoding yields the lossy text's code points: encoding them back gives that text.
    std::string again;
    for (const char32_t cp : decode_utf8(c.bytes)) again += encode_utf8(cp);
    EXPECT_EQ(again, c.lossy);
  }
}

TEST(Utf8, DecodesCodePointsAndEncodesOnlyScalarValues) {
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"), U"a\u00E9\u20AC\U0001F600\uFFFD");
  // Both sides of each step in encoded length: 0x7F takes one byte and 0x80 two, 0x7FF two and
  // 0x800 three, 0xFFFF three and 0x10000 four. Surrogates and values past 0x10FFFF have no
  // encoding and give U+FFFD.
  const std::pair<char32_t, std::string> cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kReplacement},
      {0xDFFF, kReplacement},
      {0x110000, kReplacement},
  };
  // The cast prints a number on failure, as a char32_t can't be written to a narrow stream.
  for (const auto& [cp, bytes] : cases) EXPECT_EQ(encode_utf8(cp), bytes) << static_cast<unsigned>(cp);
}

TEST(Utf8, CountsAndTakesWholeCharacters) {
  // Four characters in eight bytes (1 + 2 + 4 + 1), so a count of bytes would fail here; asking
  // for more characters than exist returns the whole text.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(first_chars(text, 0), "");
  EXPECT_EQ(first_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars(text, 4), text);
  EXPECT_EQ(first_chars(text, 99), text);
}

}  // namespace
}  // namespace talvenor::base
