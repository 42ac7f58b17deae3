/*
 * Fixes how parsed JSON is turned into C++ types and which error text each refusal carries.
 * Helpers parse a text, run one reader over it and reduce the result to "ok" or a message, so that
 * tables can list input and outcome side by side. The tests build up from single values through
 * sequences, maps and variant tags to records, which read the same fields from an object or from
 * an array. Error order matters throughout: where an input has several faults, the expected text
 * tells which one is reported first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/json/parse.h"
#include "talvenor/json/read.h"

namespace talvenor::json {
namespace {

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. If the
// text does not parse, the test is marked failed and carries on with a null value.
Value parsed(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// "ok" or the error message of reading `text` as U.
template <class U>
std::string outcome(const std::string& text) {
  // Only success or the message is kept. The value that was read is not looked at, so the tables
  // based on this check refusals and ranges; ConvertsValues checks the results.
  auto r = read<U>(parsed(text));
  return r ? "ok" : r.error().message;
}

// std::function hides the target type behind one signature, which lets a single table mix readers
// for booleans, strings and numbers.
struct TypedCase {
  std::function<std::string(const std::string&)> read;
  std::string text;
  std::string expected;
};

TEST(TypedRead, AcceptsAndRefusesWithFixedTexts) {
  // Each name is bound to one instantiation of the template, so the rows below stay short and the
  // target type can be read off the first column.
  const auto b = outcome<bool>;
  const auto s = outcome<std::string>;
  const auto u8 = outcome<std::uint8_t>;
  const auto u16 = outcome<std::uint16_t>;
  const auto u32 = outcome<std::uint32_t>;
  const auto u64 = outcome<std::uint64_t>;
  const auto i32 = outcome<std::int32_t>;
  const auto i64 = outcome<std::int64_t>;
  const auto f64 = outcome<double>;
  const auto f32 = outcome<float>;
  // Two kinds of refusal are kept apart. An integer that does not fit is an invalid value, as 256
  // for u8, while a number written as a float is an invalid type even when it is whole, as 7.0.
  // 1e2 counts as a float too and is shown as 100.0. The integer 18446744073709551616 is one past
  // the u64 range, so it reaches the reader as a double and fails by type, not by value. Floating
  // targets do accept integers.
  const std::vector<TypedCase> cases = {
      {b, "true", "ok"},
      {b, "false", "ok"},
      {b, "0", "invalid type: integer `0`, expected a boolean"},
      {b, "1", "invalid type: integer `1`, expected a boolean"},
      {b, "null", "invalid type: null, expected a boolean"},
      {b, R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {s, R"("")", "ok"},
      {s, "5", "invalid type: integer `5`, expected a string"},
      {s, "null", "invalid type: null, expected a string"},
      {s, "[]", "invalid type: sequence, expected a string"},
      {s, "{}", "invalid type: map, expected a string"},
      {s, "false", "invalid type: boolean `false`, expected a string"},
      {u8, "0", "ok"},
      {u8, "255", "ok"},
      {u8, "256", "invalid value: integer `256`, expected u8"},
      {u8, "-1", "invalid value: integer `-1`, expected u8"},
      {u8, "7.0", "invalid type: floating point `7.0`, expected u8"},
      {u8, "1e2", "invalid type: floating point `100.0`, expected u8"},
      {u8, R"("7")", R"(invalid type: string "7", expected u8)"},
      {u16, "65535", "ok"},
      {u16, "70000", "invalid value: integer `70000`, expected u16"},
      {u16, "8765.0", "invalid type: floating point `8765.0`, expected u16"},
      {u32, "4294967295", "ok"},
      {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {u32, "-1", "invalid value: integer `-1`, expected u32"},
      {u32, "2.5", "invalid type: floating point `2.5`, expected u32"},
      {u64, "18446744073709551615", "ok"},
      {u64, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {u64, "-1", "invalid value: integer `-1`, expected u64"},
      {u64, "null", "invalid type: null, expected u64"},
      {i32, "-2147483648", "ok"},
      {i32, "2147483647", "ok"},
      {i32, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {i32, "-0.5", "invalid type: floating point `-0.5`, expected i32"},
      {i64, "-9223372036854775808", "ok"},
      {i64, "9223372036854775807", "ok"},
      {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {f64, "120", "ok"},
      {f64, "-3", "ok"},
      {f64, "1e300", "ok"},
      {f64, R"("1")", R"(invalid type: string "1", expected f64)"},
      {f64, "null", "invalid type: null, expected f64"},
      {f64, "true", "invalid type: boolean `true`, expected f64"},
      {f32, "3.4e38", "ok"},
      {f32, "1e39", "invalid value: floating point `1e39`, expected f32"},
      {f32, "{}", "invalid type: map, expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(TypedRead, ConvertsValues) {
  // Integers of either sign widen to double, so a sender may leave out the fraction.
  EXPECT_EQ(read<double>(parsed("120")).value(), 120.0);
  EXPECT_EQ(read<double>(parsed("-3")).value(), -3.0);
  // The lowest int64 has no positive counterpart in the type, so a reader that negated a magnitude
  // carelessly would overflow on it.
  EXPECT_EQ(read<std::int64_t>(parsed("-9223372036854775808")).value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read<std::int32_t>(parsed("7")).value(), 7);
  EXPECT_EQ(read<std::uint8_t>(parsed("255")).value(), 255);
  // 0.1 is parsed as a double and then rounded to float, which has to give the same float as the
  // literal. Narrowing may lose digits; only magnitudes beyond the float range are refused, like
  // 1e39 in the table above.
  EXPECT_EQ(read<float>(parsed("0.1")).value(), 0.1f);
  EXPECT_EQ(read<std::string>(parsed(R"("a\nb")")).value(), "a\nb");
  // Null becomes an empty optional, although the plain u8 reader would refuse it.
  EXPECT_EQ(read<std::optional<std::uint8_t>>(parsed("null")).value(), std::nullopt);
  EXPECT_EQ(read<std::optional<std::uint8_t>>(parsed("5")).value(), 5);
  // Reading as Value passes the tree through, for fields whose content is to be judged later.
  EXPECT_EQ(read<Value>(parsed(R"({"a":[1]})")).value(), parsed(R"({"a":[1]})"));
}

TEST(TypedRead, DescribesFoundValues) {
  // These descriptions are the "found" half of the invalid type messages. Scalars show their
  // value, strings are quoted and escaped again so that a line feed stays visible as \n, and
  // containers give only their kind, which keeps messages short however large the input is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e20", "floating point `1e20`"},
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(describe(parsed(text)), expected) << text;
}

TEST(TypedRead, SequencesAndMaps) {
  using Strings = std::vector<std::string>;
  EXPECT_EQ(read<Strings>(parsed(R"(["a","b"])")).value(), (Strings{"a", "b"}));
  EXPECT_EQ(read<Strings>(parsed("[]")).value(), Strings{});
  // The element's own error is passed on unchanged, without saying which index failed.
  EXPECT_EQ(read<Strings>(parsed(R"(["a",1])")).error().message,
            "invalid type: integer `1`, expected a string");
  // Null is not taken as an empty sequence; only an optional gives it a meaning.
  EXPECT_EQ(read<Strings>(parsed("null")).error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read<Strings>(parsed(R"({"a":"b"})")).error().message,
            "invalid type: map, expected a sequence");

  using Bytes = std::map<std::string, std::uint8_t>;
  // The later of two equal keys wins, but every value must read.
  EXPECT_EQ(read<Bytes>(parsed(R"({"x":1,"y":2,"x":3})")).value(), (Bytes{{"x", 3}, {"y", 2}}));
  // The first x would be overwritten by the second, yet its bad value still fails the whole map.
  EXPECT_EQ(read<Bytes>(parsed(R"({"x":"a","x":3})")).error().message,
            R"(invalid type: string "a", expected u8)");
  EXPECT_EQ(read<Bytes>(parsed("[]")).error().message, "invalid type: sequence, expected a map");

  // Combinators take any reader, records included.
  const auto nested = sequence_of(map_of(Read<bool>{}));
  // The readers nest: the sequence reader hands each element to the map reader, which hands each
  // member to the boolean reader. An empty map is a valid element.
  auto r = nested(parsed(R"([{"a":true},{}])"));
  ASSERT_TRUE(r.has_value());
  // The size is asserted before indexing, since operator[] on a vector does no bounds check.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].at("a"));
  EXPECT_EQ(nested(parsed(R"([{"a":1}])")).error().message,
            "invalid type: integer `1`, expected a boolean");
}

TEST(ErrorTexts, SharedBuilders) {
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  // The wording depends on the count: three or more names are listed after "one of", two are
  // joined by "or", and a single name stands alone. The cases below shorten the same array to get
  // at each form.
  EXPECT_EQ(unknown_variant("ping", three).message,
            "unknown variant `ping`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(2)).message,
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(1)).message,
            "unknown variant `x`, expected `a`");
  // The noun follows the number, so 1 gives "element" while 0 and 8 give "elements".
  EXPECT_EQ(with_elements("struct variant ClientMessage::Pong", 1),
            "struct variant ClientMessage::Pong with 1 element");
  EXPECT_EQ(with_elements("struct variant ClientMessage::Pair", 8),
            "struct variant ClientMessage::Pair with 8 elements");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  // The first argument is the length that was found; the second is a ready-made phrase, so the
  // same builder serves records, variants and plain sequences.
  EXPECT_EQ(invalid_length(2, elements_in_sequence(3)).message,
            "invalid length 2, expected 3 elements in sequence");

  const Error e = missing_field("type");
  EXPECT_EQ(e.text(), "missing field `type`");
  // Here e is a const lvalue, so at() copies the message and returns a new error, leaving e
  // without a position.
  EXPECT_EQ(e.at(Position{2, 5}).text(), "missing field `type` at line 2 column 5");
  EXPECT_EQ(duplicate_field("ts").message, "duplicate field `ts`");
}

TEST(Tags, FindsTheTagWhereverItStands) {
  constexpr std::array<std::string_view, 3> kTags = {"pong", "stopScreenShare", "hostStateAck"};
  // Gives the index into kTags as text, or the full error with its position. Unlike outcome it
  // uses text(), because where the error is reported is part of what is tested.
  const auto tag_of = [&](const std::string& text) {
    auto r = find_variant(parsed(text), "type", kTags);
    return r ? std::to_string(*r) : r.error().text();
  };
  // Every case that uses this text has its tag value right after {"type": and so at column 9.
  const std::string unknown =
      "expected one of `pong`, `stopScreenShare`, `hostStateAck` at line 1 column 9";
  // Each error has its own anchor. A missing tag is reported at the object's closing brace, so {}
  // gives column 2. A bad tag is reported at its value, column 9. A repeated tag is reported at
  // the second key, column 16 after {"type":"pong", and that comes before its value is judged, so
  // a 5 there is still a duplicate. A value that is no object gets no position at this stage.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"pong","ts":1})", "0"},
      {R"({"seq":1,"type":"hostStateAck"})", "2"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"{\"ts\":1\n}", "missing field `type` at line 2 column 1"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"type":"Pong"})", "unknown variant `Pong`, " + unknown},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type` at line 1 column 16"},
      // The first tag is judged before a second one is seen.
      {R"({"type":"ping","type":"pong"})", "unknown variant `ping`, " + unknown},
      {R"({"type":"pong","type":5})", "duplicate field `type` at line 1 column 16"},
      {"[]", "invalid type: sequence, expected a map"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tag_of(text), expected) << text;

  // The array form's first element.
  EXPECT_EQ(read_variant(parsed(R"(["stopScreenShare"])").as_array()[0], kTags).value(), 1u);
  EXPECT_EQ(read_variant(parsed("[5]").as_array()[0], kTags).error().text(),
            "invalid type: integer `5`, expected variant identifier at line 1 column 2");
  // Values built in code have no position to give.
  EXPECT_EQ(find_variant(Value(Value::Object{}), "type", kTags).error().text(),
            "missing field `type`");
}

// The worked example: one field of each presence, read in both forms.
struct Point {
  // The zeros never stand in for missing input, because kPoint below requires both members.
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The initialisers here are the defaults: a field missing from the input keeps what a fresh Sample
// holds, which is why enabled starts as true.
struct Sample {
  std::uint32_t id = 0;                // required
  std::optional<std::string> label;    // optional: missing or null is no value
  bool enabled = true;                 // defaulted: missing keeps true, null refused
  std::optional<double> scale;         // optional, but the array form must give it
  std::vector<std::string> tags;       // defaulted to empty
  std::optional<Point> origin;         // optional nested record
};

// The name given first appears in error texts such as "expected struct Point with 2 elements". It
// is defined before kSample, which refers to it, and objects in one source file are initialised
// from top to bottom.
const Record<Point> kPoint{"struct Point",
                           {required("x", &Point::x), required("y", &Point::y)}};

// The order of this list is the order of the array form, so moving an entry changes which element
// fills which field. In the object form the order has no effect. std::cref hands over kPoint by
// reference instead of copying the record.
const Record<Sample> kSample{"struct Sample",
                             {
                                 required("id", &Sample::id),
                                 optional("label", &Sample::label),
                                 defaulted("enabled", &Sample::enabled),
                                 optional("scale", &Sample::scale).no_array_default(),
                                 defaulted("tags", &Sample::tags),
                                 optional("origin", &Sample::origin, std::cref(kPoint)),
                             }};

std::string read_sample(const std::string& text) {
  // Takes the message without the position, so the table below does not depend on columns.
  auto r = kSample.read(parsed(text));
  return r ? "ok" : r.error().message;
}

TEST(Record, ReadsBothFormsWithDefaults) {
  auto minimal = kSample.read(parsed(R"({"id":7})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(minimal->id, 7u);
  EXPECT_EQ(minimal->label, std::nullopt);
  // The input gives only id, so true can come only from the member's initialiser.
  EXPECT_TRUE(minimal->enabled);
  EXPECT_EQ(minimal->scale, std::nullopt);
  EXPECT_TRUE(minimal->tags.empty());
  EXPECT_FALSE(minimal->origin.has_value());

  // Members in any order; unknown keys ignored whatever they hold.
  auto full = kSample.read(parsed(
      R"({"tags":["t"],"extra":{"deep":[null]},"origin":{"y":-2,"x":1},"scale":2,)"
      R"("enabled":false,"label":"L","id":9,"extra":1})"));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->id, 9u);
  EXPECT_EQ(full->label, "L");
  EXPECT_FALSE(full->enabled);
  // The text has the integer 2, which the double reader accepts and converts.
  EXPECT_EQ(full->scale, 2.0);
  EXPECT_EQ(full->tags, std::vector<std::string>{"t"});
  ASSERT_TRUE(full->origin.has_value());
  EXPECT_EQ(full->origin->x, 1);
  EXPECT_EQ(full->origin->y, -2);

  // For optional fields an explicit null gives the same result as leaving the key out, the nested
  // record included.
  auto nulls = kSample.read(parsed(R"({"id":1,"label":null,"scale":null,"origin":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->label, std::nullopt);
  EXPECT_FALSE(nulls->origin.has_value());

  // Array form: fields in declaration order; trailing defaults may be left off.
  auto short_array = kSample.read(parsed(R"([7,null,false,1.5])"));
  // Four elements reach exactly as far as scale, the last field the array form must give. Tags and
  // origin lie beyond the end and keep their defaults.
  ASSERT_TRUE(short_array.has_value()) << short_array.error().message;
  EXPECT_EQ(short_array->id, 7u);
  EXPECT_FALSE(short_array->enabled);
  EXPECT_EQ(short_array->scale, 1.5);
  EXPECT_TRUE(short_array->tags.empty());
  EXPECT_FALSE(short_array->origin.has_value());

  auto full_array = kSample.read(parsed(R"([7,"L",true,null,["a","b"],[3,4]])"));
  ASSERT_TRUE(full_array.has_value()) << full_array.error().message;
  EXPECT_EQ(full_array->label, "L");
  EXPECT_EQ(full_array->scale, std::nullopt);
  EXPECT_EQ(full_array->tags.size(), 2u);
  // The nested record takes the array form as well: [3,4] fills x and then y.
  EXPECT_EQ(full_array->origin->y, 4);
}

TEST(Record, RefusesWithFixedTexts) {
  // The length in a "too short" message is the index of the first field that cannot be left off,
  // not the number of elements given. So [7] reports 3: id takes the 7, label and enabled fall
  // back to defaults, and scale at index 3 cannot. With too many elements the message gives the
  // real count, 7, and the number allowed. A null label still counts as seen, so a second label is
  // a duplicate, whereas unknown keys may repeat.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `id`"},
      // Members are judged in order, before missing fields.
      {R"({"label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected u32"},
      {R"({"id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1,"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"id":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":"x","id":2})", R"(invalid type: string "x", expected u32)"},
      {R"({"id":1,"label":null,"label":"a"})", "duplicate field `label`"},
      {R"({"id":1,"extra":1,"extra":2})", "ok"},
      {R"({"id":1,"origin":{"x":1}})", "missing field `y`"},
      {R"({"id":1,"origin":[1,2]})", "ok"},
      {R"({"id":1,"origin":[1]})", "invalid length 1, expected struct Point with 2 elements"},
      {R"({"id":1,"origin":5})", "invalid type: integer `5`, expected struct Point"},
      {"[]", "invalid length 0, expected struct Sample with 6 elements"},
      // Runs out at "scale", which the array form must give.
      {"[7]", "invalid length 3, expected struct Sample with 6 elements"},
      {"[7,null,true]", "invalid length 3, expected struct Sample with 6 elements"},
      {R"([7,5])", "invalid type: integer `5`, expected a string"},
      {R"([7,null,null,1])", "invalid type: null, expected a boolean"},
      {R"([7,"L",true,null,[],null,0])", "invalid length 7, expected 6 elements in sequence"},
      // A bad element is reported before the excess length.
      {R"([7,"L",true,null,[1],null,0])", "invalid type: integer `1`, expected a string"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {"null", "invalid type: null, expected struct Sample"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_sample(text), expected) << text;
}

TEST(Record, ObjectOnlyAndTakenApartContent) {
  // This entry point takes the object form only; the same array would be accepted by read.
  EXPECT_EQ(kSample.read_object(parsed("[7,null,true,null]")).error().message,
            "invalid type: sequence, expected struct Sample");

  struct Pong {
    std::uint64_t ts = 0;
  };
  // The text before the fields is free wording for messages, so a variant's body can be named as
  // such.
  const Record<Pong> pong{"struct variant ClientMessage::Pong", {required("ts", &Pong::ts)}};
  // A tagged array: the tag first, then the body.
  const Value message = parsed(R"(["pong",7])");
  // The span only refers to elements owned by message, which is why the parsed value is kept in a
  // variable; a temporary would be gone before the body is read.
  const auto body = std::span(message.as_array()).subspan(1);
  EXPECT_EQ(pong.read_elements(body)->ts, 7u);
  // An empty span stands for a tagged array with nothing after its tag.
  EXPECT_EQ(pong.read_elements({}).error().message,
            "invalid length 0, expected struct variant ClientMessage::Pong with 1 element");
  // Excess elements are refused, while unknown keys in an object are ignored, since an element has
  // no name that would show it to be unrelated.
  EXPECT_EQ(pong.read(parsed("[1,2]")).error().message,
            "invalid length 2, expected 1 element in sequence");
  // A tagged object: the tag is just an unknown key to the body's record.
  EXPECT_EQ(pong.read_members(parsed(R"({"ts":5,"type":"pong","vts":1})").as_object())->ts, 5u);

  // A record without fields accepts an object with arbitrary members, but its array form has to be
  // empty.
  struct Empty {};
  const Record<Empty> none{"struct variant ClientMessage::StopScreenShare", {}};
  EXPECT_TRUE(none.read(parsed(R"({"any":[1,{}]})")).has_value());
  EXPECT_TRUE(none.read(parsed("[]")).has_value());
  EXPECT_EQ(none.read(parsed("[1]")).error().message,
            "invalid length 1, expected 0 elements in sequence");
}

// More fields than fit in one machine word of bookkeeping.
TEST(Record, HandlesWideRecords) {
  struct Wide {
    // All 70 slots exist from the start, because the field readers below assign by index and never
    // grow the vector.
    std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(70, 0);
  };
  std::vector<detail::FieldCore> cores;
  // The fields are made in a loop through the untyped layer, since 70 slots of a vector have no
  // member pointers of their own to pass to required().
  for (std::size_t i = 0; i < 70; ++i) {
    cores.push_back({"f" + std::to_string(i), Presence::required, true,
                     [i](const Value& v, void* out) -> std::expected<void, Error> {
                       auto r = read<std::uint32_t>(v);
                       if (!r) return std::unexpected(r.error());
                       // The cast relies on the caller passing the address of a Wide as output, as
                       // the reads below do; void* carries no type to check. The index i is
                       // captured by value because the lambda runs after the loop has ended.
                       static_cast<Wide*>(out)->slots[i] = *r;
                       return {};
                     },
                     {}});
  }
  const detail::RecordCore wide("struct Wide", std::move(cores));
  std::string all = "{";
  // Each member ends in a comma, so the reads append one more: z as an unknown key that changes
  // nothing, or f66 again as a duplicate.
  for (int i = 0; i < 70; ++i) all += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  Wide out;
  ASSERT_TRUE(wide.read(parsed(all + "\"z\":0}"), &out).has_value());
  EXPECT_EQ(out.slots[69], 69u);
  // Indices 0 to 63 fit in one 64-bit word, so slot 64 is the first that needs a second one.
  EXPECT_EQ(out.slots[64], 64u);
  // The repeated field also lies past the first 64, so a seen mark kept for too few fields would
  // miss it.
  EXPECT_EQ(wide.read(parsed(all + "\"f66\":0}"), &out).error().message, "duplicate field `f66`");
  std::string missing = "{";
  // Stops at f68, which leaves only the last of the 70 required fields missing.
  for (int i = 0; i < 69; ++i) missing += "\"f" + std::to_string(i) + "\":0,";
  EXPECT_EQ(wide.read(parsed(missing + "\"z\":0}"), &out).error().message, "missing field `f69`");
}

}  // namespace
}  // namespace talvenor::json
