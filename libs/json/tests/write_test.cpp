/*
 * Compares the JSON writers' output with exact text, and checks the conversions between nlohmann
 * trees and the library's own Value. Whole outputs are matched byte for byte, so a change of
 * spacing, key order or number form fails. Number cases run through the direct formatter and again
 * through a tree, and both paths must agree. A random test covers bit patterns the tables do not
 * list, and the last test chains parsing, conversion and writing.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "talvenor/json/convert.h"
#include "talvenor/json/parse.h"
#include "talvenor/json/write.h"

namespace talvenor::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The keys are not in alphabetical order, so a writer that sorted them would fail. Empty
// containers appear beside filled ones because they are laid out differently.
ordered_json sample_ordered() {
  ordered_json j = ordered_json::object();
  j["z"] = 1;
  j["b"] = ordered_json::array({true, nullptr});
  j["empty_object"] = ordered_json::object();
  j["empty_array"] = ordered_json::array();
  // nlohmann reads a braced list as an object only when each element is a pair starting with a
  // string. The outer list is therefore an object, while {1, {}} becomes an array.
  j["nested"] = {{"k", "v"}, {"list", {1, ordered_json::object()}}};
  return j;
}

TEST(Write, CompactKeepsTreeOrder) {
  // The plain json type keeps its keys sorted, so "b", though given first, is written after "a".
  EXPECT_EQ(write_compact(json{{"b", {true, nullptr}}, {"a", 1}}), R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(write_compact(sample_ordered()),
            R"({"z":1,"b":[true,null],"empty_object":{},"empty_array":[],)"
            R"("nested":{"k":"v","list":[1,{}]}})");
  // Sorted trees compare keys byte-wise: upper case before lower, UTF-8 last.
  EXPECT_EQ(write_compact(json{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}}),
            "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}");
  EXPECT_EQ(write_compact(json(nullptr)), "null");
  EXPECT_EQ(write_compact(json::array()), "[]");
  EXPECT_EQ(write_compact(json::object()), "{}");
}

TEST(Write, PrettyLayout) {
  // Each level indents by two blanks, empty containers stay on one line at any depth, and no line
  // feed follows the last brace.
  EXPECT_EQ(write_pretty(sample_ordered()),
            "{\n"
            "  \"z\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\",\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(json{{"b", 2}, {"a", json::array({"x"})}}),
            "{\n  \"a\": [\n    \"x\"\n  ],\n  \"b\": 2\n}");
  EXPECT_EQ(write_pretty(json::object()), "{}");
  EXPECT_EQ(write_pretty(json::array()), "[]");
  EXPECT_EQ(write_pretty(json(1.0)), "1.0");
}

TEST(Write, EscapesStrings) {
  // The control character case passes a length of 4 because its text starts with a zero byte,
  // where a plain C string would end. It also shows that 0x7F is written raw. Among the ill-formed
  // cases, E2 82 is a valid start cut short and gives one U+FFFD. C0 can never start a sequence,
  // and A0 may not follow ED, so there each byte gives its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed part.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82z", "\"\xEF\xBF\xBDz\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(quote(raw), expected) << raw;
    EXPECT_EQ(write_compact(json(raw)), expected) << raw;
  }
  // Keys go through the same escaping.
  EXPECT_EQ(write_compact(json{{"a\"\n", 1}}), R"({"a\"\n":1})");
}

TEST(Write, Integers) {
  // Both ends of the integer range must keep every digit. Going through a double would round
  // 18446744073709551615 up to 18446744073709551616.
  json j = json::array();
  j.push_back(std::numeric_limits<std::int64_t>::min());
  j.push_back(std::numeric_limits<std::uint64_t>::max());
  j.push_back(0);
  j.push_back(-7);
  EXPECT_EQ(write_compact(j), "[-9223372036854775808,18446744073709551615,0,-7]");
}

TEST(Write, DoublesShortestWithFractionOrExponent) {
  // The table pins where the form switches: 1e15 is written out in full but 1e16 takes an
  // exponent, and 0.00001 stays plain while 0.000001 becomes 1e-6. 9007199254740993 is 2^53 + 1,
  // which no double holds, so the literal itself is already ...992. The last case is a float
  // widened the ordinary way, which shows the digits the widening exposes.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {8765.0, "8765.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(38.7f), "38.70000076293945"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_double(value), expected);
    EXPECT_EQ(write_compact(json(value)), expected);
  }
  // JSON has no spelling for NaN or the infinities, so they are written as null.
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(write_compact(json::array({std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()})),
            "[null,null,null]");
}

TEST(Write, Float32OwnShortestForm) {
  // These are the shortest digits that identify the value among floats, not doubles: 0.1f gives
  // 0.1, though the same value as a double needs 0.10000000149011612. One digit is enough for the
  // smallest denormal, hence 1e-45.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {41.0f, "41.0"},
      {38.7f, "38.7"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {1000.0f / 30.0f * 2.0f / 3.0f, "22.222221"},
      {1.0380851e12f, "1038085100000.0"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_float32(value), expected);
    // Through a tree, the writers print the float's form.
    EXPECT_EQ(write_compact(ordered_json{{"v", float32_as_double(value)}}),
              R"({"v":)" + expected + "}");
  }
  EXPECT_EQ(format_float32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(write_compact(json(float32_as_double(std::numeric_limits<float>::quiet_NaN()))),
            "null");
}

// Random bit patterns: every finite value reads back exactly, shows a fraction
// or an exponent, and a float prints the same directly and through a tree.
TEST(Write, ShortestFormsRoundTrip) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    // Skipping here also skips the float half of this round, including its draw from the
    // generator.
    if (!std::isfinite(d)) continue;
    const std::string text = format_double(d);
    // Without a point or an exponent, a reader would take the text for an integer and the number's
    // kind would be lost.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Bits are compared because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;

    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    const std::string ftext = format_float32(f);
    float fback = 0;
    // Reading straight into a float rounds once; going through a double first could round twice.
    std::from_chars(ftext.data(), ftext.data() + ftext.size(), fback);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fback), std::bit_cast<std::uint32_t>(f)) << ftext;
    ASSERT_EQ(format_double(float32_as_double(f)), ftext);
  }
}

TEST(Convert, KeepsNumberKindsAndOrder) {
  auto v = parse(R"({"u":5,"n":-5,"f":5.0,"s":"x","a":[true,null],"o":{},"u":6})");
  ASSERT_TRUE(v.has_value());
  const ordered_json j = to_nlohmann(*v);
  // nlohmann's is_number_integer() also holds for unsigned values, so the stricter check on "u" is
  // what tells the two kinds apart.
  EXPECT_TRUE(j["n"].is_number_integer());
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_TRUE(j["f"].is_number_float());
  // The later duplicate wins, at the earlier key's place.
  EXPECT_EQ(write_compact(j), R"({"u":6,"n":-5,"f":5.0,"s":"x","a":[true,null],"o":{}})");

  // The literal 5 is stored by nlohmann as a signed integer, yet must come back as
  // unsigned_integer: the kind follows the sign of the value, not the stored type.
  const Value back = from_nlohmann(json{{"pos", 5}, {"neg", -5}, {"f", 2.5}, {"l", {1, "a"}}});
  EXPECT_EQ(back.find("pos")->kind(), Kind::unsigned_integer);
  EXPECT_EQ(back.find("neg")->kind(), Kind::negative_integer);
  EXPECT_EQ(*back.find("f"), Value(2.5));
  EXPECT_EQ(*back.find("l"), Value(Value::Array{1, "a"}));
  // Binary values have no JSON form, so conversion and writer both turn them into an array of byte
  // numbers.
  EXPECT_EQ(from_nlohmann(ordered_json::binary({1, 2})), Value(Value::Array{1, 2}));
  EXPECT_EQ(write_compact(json::binary({1, 255})), "[1,255]");
}

TEST(Convert, WrittenTextParsesBack) {
  const std::string text =
      R"({"a":[1,-2,3.5,1e-7,"\u0001\"é"],"b":{"c":null,"d":false},)"
      R"("e":18446744073709551615,"f":-9223372036854775808,"g":-0.0})";
  auto first = parse(text);
  ASSERT_TRUE(first.has_value());
  // The trip is checked twice: the reparsed tree must equal the first one, and writing it again
  // must give the same text, so the writer's output is stable.
  const std::string written = write_compact(to_nlohmann(*first));
  auto second = parse(written);
  ASSERT_TRUE(second.has_value()) << written;
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(write_compact(to_nlohmann(*second)), written);
}

}  // namespace
}  // namespace talvenor::json
