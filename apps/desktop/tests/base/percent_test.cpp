/*
 * Checks percent_encode and percent_decode against tables of exact results, then as a pair on
 * every byte value. Encoding works on bytes, not characters, so one accented letter gives two
 * escapes.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::base {
namespace {

TEST(Percent, EncodesAllButLettersDigitsAndTheKeptCharacters) {
  struct Case {
    std::string text;
    std::string keep;
    std::string want;
  };
  // The second string alone decides which punctuation stays: a tilde missing from it becomes %7E,
  // and dots become %2E.
  const Case cases[] = {
      {"aZ09-._~", "-._~", "aZ09-._~"},
      {"a b/c?d=e&f#g%h+i", "-._~", "a%20b%2Fc%3Fd%3De%26f%23g%25h%2Bi"},
      {"caf\xC3\xA9", "-._~", "caf%C3%A9"},
      {std::string("a\0b", 3), "-._~", "a%00b"},
      {"/srv/a b~", "/-_.~", "/srv/a%20b~"},
      {"x~y", "-._", "x%7Ey"},
      {"..", "-_~", "%2E%2E"},
      {"", "-._~", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.want) << c.text;
  EXPECT_EQ(percent_encode("a b~"), "a%20b~");
}

TEST(Percent, DecodesEscapesAndLeavesBadOnesAsTheyStand) {
  // After a bad escape, decoding goes on at the very next character: in %%41 the first percent
  // sign stays and %41 still gives A. A plus sign is not turned into a space.
  const std::pair<std::string, std::string> cases[] = {
      {"%41%42", "AB"},
      {"%4a%4A", "JJ"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%00", std::string("\0", 1)},
      {"%zz%4", "%zz%4"},
      {"%", "%"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%4", "%4"},
      {"%g1", "%g1"},
      {"a+b", "a+b"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(percent_decode(text), want) << text;
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace talvenor::base
