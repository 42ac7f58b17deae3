/*
 * Pins down which texts the JSON parser accepts, which it refuses, and the exact message, line and
 * column of each refusal. Two large tables drive parse and compare the resulting value or error,
 * while smaller tests cover number kinds, nesting depth, duplicate keys and the positions stored
 * on nodes. Messages and columns are compared exactly, so a change of wording or of the place
 * where an error is noticed shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "talvenor/json/parse.h"

namespace talvenor::json {
namespace {

using Object = Value::Object;
using Array = Value::Array;

// The comparison covers the kind of number as well as its size, so an expected value must be built
// with the right type: 7 for "7" but 7.0 for "7.0".
struct ValidCase {
  std::string text;
  Value expected;
};

TEST(Parse, AcceptsEveryForm) {
  // The long case with 400 zeros checks that digits and exponent are weighed together. The digits
  // alone mean 1e-401, too small for a double, yet times 1e400 the result is an ordinary 0.1. By
  // contrast 1e-400 really underflows and is accepted as zero, not refused.
  const std::vector<ValidCase> cases = {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"0", Value(0)},
      {"-0", Value(0)},
      {"7", Value(7)},
      {"-1", Value(-1)},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      // Beyond the 64-bit ranges integers become the nearest double.
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"7.0", Value(7.0)},
      {"8765.0", Value(8765.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"-2.5e-3", Value(-0.0025)},
      {"0.1", Value(0.1)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"1e-400", Value(0.0)},
      {"0." + std::string(400, '0') + "1e400", Value(0.1)},
      {R"("")", Value("")},
      {R"("a\"\\\/\b\f\n\r\t")", Value("a\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u20AC")", Value("\xC3\xA9\xE2\x82\xAC")},
      {R"("\uD83D\uDE00")", Value("\xF0\x9F\x98\x80")},
      {R"("\u0000")", Value(std::string(1, '\0'))},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"",
       Value("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF")},
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {"[1,[2,[]],{}]", Value(Array{1, Value(Array{2, Value(Array{})}), Value(Object{})})},
      {" \t\r\n{ \"a\" : [ true , null ] }\r\n ",
       Value(Object{{"a", Value(Array{true, nullptr})}})},
      // Duplicates are kept, in order, for the reader above to judge.
      {R"({"a":1,"b":2,"a":3})", Value(Object{{"a", 1}, {"b", 2}, {"a", 3}})},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // ASSERT ends the test at the first refusal, because the next line dereferences the result and
    // an empty std::expected has no value to give.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

TEST(Parse, KeepsIntegersApartFromFloats) {
  // The temporary result lives to the end of the full expression, so calling through it is fine
  // here; a pointer or reference taken from it must not be kept longer.
  EXPECT_EQ(parse("5")->kind(), Kind::unsigned_integer);
  EXPECT_EQ(parse("-5")->kind(), Kind::negative_integer);
  EXPECT_EQ(parse("5.0")->kind(), Kind::floating);
  EXPECT_EQ(parse("5e0")->kind(), Kind::floating);
  // Equality does not convert between kinds, so 5 and 5.0 differ although they are numerically the
  // same.
  EXPECT_NE(*parse("5"), *parse("5.0"));
  // Signed zero survives as a float but "-0" is the integer zero.
  EXPECT_TRUE(std::signbit(*parse("-0.0")->if_floating()));
  // Underflow to zero must still keep the minus sign, which == cannot show because -0.0 equals
  // 0.0; hence signbit.
  EXPECT_TRUE(std::signbit(*parse("-1e-400")->if_floating()));
  EXPECT_EQ(parse("-0")->kind(), Kind::unsigned_integer);
}

// Line and column both start at 1, so an error on the very first byte is at 1, 1.
struct ErrorCase {
  std::string text;
  std::string message;
  std::uint32_t line;
  std::uint32_t column;
};

TEST(Parse, RefusesWithMessageAndPosition) {
  // With 400 digits this is about 1e400, beyond the largest double of about 1.8e308. Appending
  // ".5e-1" only brings it down to about 1e399, so that case is still out of range.
  const std::string big(400, '9');
  // The column depends on the kind of error. A number out of range is reported where the number
  // starts, so [1e400] gives column 2, while a malformed one points at the offending character, so
  // 01 gives column 2 for the 1. A lone leading surrogate is reported just after its six-character
  // escape, at column 8, but a lone trailing one at its backslash, at column 2. Ill-formed UTF-8
  // is reported at the first byte of the sequence.
  const std::vector<ErrorCase> cases = {
      // End of text: the position just after the last character.
      {"", "EOF while parsing a value", 1, 1},
      {"   ", "EOF while parsing a value", 1, 4},
      {"\n\n", "EOF while parsing a value", 3, 1},
      {"{", "EOF while parsing an object", 1, 2},
      {R"({"a")", "EOF while parsing an object", 1, 5},
      {R"({"a":)", "EOF while parsing a value", 1, 6},
      {R"({"a":1)", "EOF while parsing an object", 1, 7},
      {R"({"a":1,)", "EOF while parsing an object", 1, 8},
      {"[", "EOF while parsing a list", 1, 2},
      {"[1", "EOF while parsing a list", 1, 3},
      {"[1,", "EOF while parsing a value", 1, 4},
      {R"("ab)", "EOF while parsing a string", 1, 4},
      {R"("\)", "EOF while parsing a string", 1, 3},
      {R"("\u12)", "EOF while parsing a string", 1, 6},
      {R"("\uD800)", "EOF while parsing a string", 1, 8},
      {R"("\uD800\)", "EOF while parsing a string", 1, 9},
      {"\"\xE2\x82", "EOF while parsing a string", 1, 4},
      {"tru", "EOF while parsing a value", 1, 4},
      {"-", "EOF while parsing a value", 1, 2},
      {"1.", "EOF while parsing a value", 1, 3},
      {"1e+", "EOF while parsing a value", 1, 4},
      // Offending character.
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"[}", "expected value", 1, 2},
      {"nulx", "expected value", 1, 4},
      {".5", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
      {"'a'", "expected value", 1, 1},
      {"/* c */ 1", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"[1,\n ]", "trailing comma", 2, 2},
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"[]]", "trailing characters", 1, 3},
      {"truex", "trailing characters", 1, 5},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"-a", "invalid number", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e+x", "invalid number", 1, 4},
      {"[1e400]", "number out of range", 1, 2},
      {"-1e400", "number out of range", 1, 1},
      {big + "0", "number out of range", 1, 1},
      {big + ".5e-1", "number out of range", 1, 1},
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\U0041")", "invalid escape", 1, 3},
      {R"("\u12G4")", "invalid escape", 1, 6},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {R"("\uD800")", "lone leading surrogate in hex escape", 1, 8},
      {R"("\uD800\n")", "lone leading surrogate in hex escape", 1, 8},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 8},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape", 1, 8},
      {R"("\uDC00")", "invalid unicode code point", 1, 2},
      // Ill-formed UTF-8: overlong, encoded surrogate, beyond U+10FFFF, stray
      // continuation, bad lead, truncated sequence.
      {"\"\xC0\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xE0\x80\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 2},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point", 1, 2},
      {"\"a\x80\"", "invalid unicode code point", 1, 3},
      {"\"\xFF\"", "invalid unicode code point", 1, 2},
      {"\"\xE2\x82\"", "invalid unicode code point", 1, 2},
      // Columns count bytes; lines count line feeds.
      {"[\"\xC3\xA9\", x]", "expected value", 1, 8},
      {"{\n  \"a\": tru\n}", "expected value", 2, 11},
      {"{\r\n  \"a\": 1,\r\n  \"b\" 2\r\n}", "expected `:`", 3, 7},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // A text that parses by mistake has no error to read, so the test must stop before the lines
    // below call error().
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.message) << c.text;
    // The position is optional and is dereferenced next, so its presence is asserted first.
    ASSERT_TRUE(v.error().position.has_value()) << c.text;
    EXPECT_EQ(*v.error().position, (Position{c.line, c.column})) << c.text << " -> "
                                                                  << v.error().text();
  }
}

TEST(Parse, ErrorTextAppendsPosition) {
  EXPECT_EQ(parse("[1,]").error().text(), "trailing comma at line 1 column 4");
}

// Writes all openers and then all closers, so nested(2, "[", "]") gives [[]]. The depth is the
// number of containers open at the innermost point.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Parse, BoundsNesting) {
  // Exactly 128 levels is the deepest nesting the default options accept; the 129th is refused
  // further down.
  EXPECT_TRUE(parse(nested(128, "[", "]")).has_value());
  // Objects count as levels too.
  auto objects = [](int n) {
    // The innermost [] is a level of its own, so n objects make n + 1 levels.
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"k\":";
    s += "[]";
    for (int i = 0; i < n; ++i) s += "}";
    return s;
  };
  // 127 objects and the inner array add up to 128 levels, just within the limit.
  EXPECT_TRUE(parse(objects(127)).has_value());
  auto too_many_objects = parse(objects(128));
  ASSERT_FALSE(too_many_objects.has_value());
  // Each opener {"k": takes five bytes, so 128 of them fill columns 1 to 640 and the array that
  // goes one level too deep opens at 641.
  EXPECT_EQ(too_many_objects.error().text(), "recursion limit exceeded at line 1 column 641");

  auto deep = parse(nested(129, "[", "]"));
  ASSERT_FALSE(deep.has_value());
  // The error points at the bracket that opens the level too many, not at the end of the text.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");

  // Far beyond the limit, and unterminated: refused at the same place, no crash.
  auto huge = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  // The same column as for 129 brackets shows that parsing stops at the limit, before the missing
  // closers could matter.
  EXPECT_EQ(huge.error().text(), "recursion limit exceeded at line 1 column 129");

  auto mixed = parse("[{\"a\":[{}]}]", ParseOptions{.max_depth = 3});
  ASSERT_FALSE(mixed.has_value());
  // With a limit of 3, the outer array, the object and the inner array use up the levels; the {}
  // at column 8 would be the fourth.
  EXPECT_EQ(mixed.error().text(), "recursion limit exceeded at line 1 column 8");
  EXPECT_TRUE(parse("[{\"a\":[]}]", ParseOptions{.max_depth = 3}).has_value());
}

TEST(Parse, RefusesDuplicateKeysOnlyWhenAsked) {
  // Rejection is opt-in: without this option the parser keeps both members.
  const ParseOptions strict{.reject_duplicate_keys = true};
  auto kept = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->as_object().size(), 2u);

  auto refused = parse(R"({"a":1,"a":2})", strict);
  ASSERT_FALSE(refused.has_value());
  // The position is that of the second key, whose opening quote is at column 8, not that of its
  // value.
  EXPECT_EQ(refused.error().text(), "duplicate field `a` at line 1 column 8");

  // The same key in different objects is no duplicate.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", strict).has_value());
  auto inner = parse("{\"x\":[{\"a\":1,\n\"a\":2}]}", strict);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().text(), "duplicate field `a` at line 2 column 1");

  // Large objects take another path for the check.
  std::string many = "{";
  // Builds members k0 to k39 and leaves a comma at the end, so each use below has to append one
  // more member and the closing brace.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(many + "\"last\":0}", strict).has_value());
  // The repeated key comes 37 members after the first k3, so comparing neighbours would not find
  // it.
  auto late = parse(many + "\"k3\":0}", strict);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "duplicate field `k3`");
}

TEST(Parse, RecordsNodePositions) {
  const std::string text =
      "{\n"
      "  \"a\": [1, \"xy\"],\n"
      "  \"b\": {}\n"
      "}";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->position(), (Position{1, 1}));
  // End positions are inclusive: they name the closing character itself, here the last brace, and
  // not the place after it.
  EXPECT_EQ(v->end_position(), (Position{4, 1}));
  // Both this reference and the one to the first value point into v, which therefore has to stay
  // alive and unchanged through the checks.
  const auto& members = v->as_object();
  EXPECT_EQ(members[0].key_position, (Position{2, 3}));
  const Value& a = members[0].value;
  EXPECT_EQ(a.position(), (Position{2, 8}));
  EXPECT_EQ(a.end_position(), (Position{2, 16}));
  EXPECT_EQ(a.as_array()[0].position(), (Position{2, 9}));
  EXPECT_EQ(a.as_array()[1].position(), (Position{2, 12}));
  EXPECT_EQ(a.as_array()[1].end_position(), (Position{2, 15}));
  EXPECT_EQ(members[1].value.position(), (Position{3, 8}));
  EXPECT_EQ(members[1].value.end_position(), (Position{3, 9}));
}

TEST(Parse, FindReturnsFirstMember) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(*v->find("a"), Value(1));
  EXPECT_EQ(v->find("c"), nullptr);
  // A value that is no object gives null like a missing key, so callers can look up without
  // checking the kind first.
  EXPECT_EQ(Value(5).find("a"), nullptr);
}

}  // namespace
}  // namespace talvenor::json
