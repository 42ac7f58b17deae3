#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::base {
namespace {

TEST(Hex, EveryByteRoundTripsThroughLowercaseDigits) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex_decode(text), all);
  const std::uint8_t bytes[] = {0x00, 0x7F, 0xA5};
  EXPECT_EQ(hex_encode(bytes), "007fa5");
  EXPECT_EQ(hex_encode(std::string_view()), "");
}

TEST(Hex, DecodesEitherCaseAndRefusesAnythingElse) {
  EXPECT_EQ(hex_decode("007FfA"), std::string("\x00\x7F\xFA", 3));
  EXPECT_EQ(hex_decode(""), "");
  for (const char* bad : {"0", "abc", "0g", "g0", " 0", "0 ", "0x00", "-1", "\xC3\xA9"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvenor::base
