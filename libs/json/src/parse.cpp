// An iterative parser: open arrays and objects live on an explicit stack, so
// nesting depth costs heap, never call stack.

#include "talvenor/json/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace talvenor::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kBadCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneLeading = "lone leading surrogate in hex escape";

// Objects with more members than this check duplicates through a hash set.
constexpr std::size_t kLinearDuplicateScan = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, so the result must be tested before it is used in
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is no surrogate; parse_escape rules those out before
// calling. U+20AC takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One open array or object. The node belongs to its parent container or to root in run(), not to
// the frame. The pointer stays good because a parent's vector grows only while the parent is the
// innermost frame, when no frame for a child exists any more.
struct Frame {
  Value* node;
  bool object;
  // Keys seen so far, once the object outgrows a linear scan (only when
  // duplicates are refused).
  std::unique_ptr<std::unordered_set<std::string>> keys;
};

class Parser {
 public:
  // Neither the text nor the options are copied, so both must outlive the parser.
  Parser(std::string_view text, const ParseOptions& options)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(p_), options_(options) {
    stack_.reserve(16);
  }

  std::expected<Value, Error> run();

 private:
  using Step = std::expected<void, Error>;

  Position here() const { return at(p_); }
  // Columns start at 1 and count bytes, not characters: after a two-byte UTF-8 character the
  // column has moved by two. The pointer must lie on the current line, since line_ and line_start_
  // describe only that one. Very long lines stick at the largest 32-bit column instead of
  // wrapping.
  Position at(const char* c) const {
    auto column = static_cast<std::size_t>(c - line_start_) + 1;
    return {line_, static_cast<std::uint32_t>(
                       std::min<std::size_t>(column, std::numeric_limits<std::uint32_t>::max()))};
  }
  std::unexpected<Error> fail(std::string_view message) const { return fail_at(message, p_); }
  std::unexpected<Error> fail_at(std::string_view message, const char* c) const {
    return std::unexpected(Error{std::string(message), at(c)});
  }

  // The only place that advances line_ and line_start_. That is enough because a raw line break is
  // refused inside strings and cannot occur in other tokens. A '\r' counts as plain space, so
  // "\r\n" is one line break and a lone '\r' is none.
  void skip_ws() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        if (line_ != std::numeric_limits<std::uint32_t>::max()) ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  Step start_value(Value& out);
  Step open(Value& out, bool object);
  Step close();
  Step parse_string(std::string& out);
  Step parse_escape(std::string& out);
  Step parse_hex4(std::uint32_t& out);
  Step parse_utf8(std::string& out);
  Step parse_number(Value& out);
  Step parse_float(Value& out, const char* start, bool negative);
  Step parse_literal(std::string_view word);
  Step next_object_member(Frame& frame);
  Step next_array_element(Frame& frame);
  Step check_duplicate(Frame& frame, const std::string& key, const char* key_start);

  // p_ must stay declared before line_start_, whose initialiser reads it.
  const char* p_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  const ParseOptions& options_;
  // Innermost container last; its size is the current nesting depth.
  std::vector<Frame> stack_;
};

// Reads the first value, then takes one step at a time in the innermost container until the stack
// is empty. A scalar at the top level opens no frame, so the loop is skipped. For [1] the steps
// are: open, element 1, close. Any error ends the parse, so half-built containers are never
// resumed. root must not move while frames point into it.
std::expected<Value, Error> Parser::run() {
  Value root;
  skip_ws();
  if (p_ == end_) return fail(kEofValue);
  if (auto r = start_value(root); !r) return std::unexpected(std::move(r).error());
  while (!stack_.empty()) {
    // The step may push or pop a frame and so leave this reference dangling; it must not be used
    // after the call.
    Frame& top = stack_.back();
    auto r = top.object ? next_object_member(top) : next_array_element(top);
    if (!r) return std::unexpected(std::move(r).error());
  }
  skip_ws();
  if (p_ != end_) return fail("trailing characters");
  return root;
}

// One step inside the innermost open object: close it, or read one member and
// start its value (which may open a new frame).
Parser::Step Parser::next_object_member(Frame& frame) {
  // Whether members is empty tells the state: empty means that a key or '}' may follow, otherwise
  // a comma or '}' must. No separate flag is needed, as each accepted key adds its member before
  // the value starts.
  Value::Object& members = frame.node->as_object();
  skip_ws();
  if (p_ == end_) return fail(kEofObject);
  if (!members.empty()) {
    if (*p_ == '}') return close();
    if (*p_ != ',') return fail("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ == end_) return fail(kEofObject);
    // Reported at the brace, not at the comma before it.
    if (*p_ == '}') return fail("trailing comma");
  } else if (*p_ == '}') {
    return close();
  }
  if (*p_ != '"') return fail("key must be a string");
  const char* key_start = p_;
  // Taken before parse_string moves p_, so that later errors about this member can point at the
  // opening quote of its key.
  const Position key_position = here();
  std::string key;
  if (auto r = parse_string(key); !r) return r;
  // Must run before the member is appended, or the key would be found as its own duplicate. With
  // the option off, repeated keys all stay in the object in text order.
  if (options_.reject_duplicate_keys) {
    if (auto r = check_duplicate(frame, key, key_start); !r) return r;
  }
  skip_ws();
  if (p_ == end_) return fail(kEofObject);
  if (*p_ != ':') return fail("expected `:`");
  ++p_;
  skip_ws();
  if (p_ == end_) return fail(kEofValue);
  // The member is appended with a null value first, so that the value is parsed in its final place
  // and a nested container's frame can point at it. start_value may grow stack_, after which frame
  // is dangling; nothing here may use it past that call.
  Member& m = members.emplace_back(Member{std::move(key), Value(), key_position});
  return start_value(m.value);
}

// Works as next_object_member does, with elements.empty() telling the first element from later
// ones. [1,] fails at the bracket, and a text that ends after the comma is reported as a missing
// value rather than an unfinished list.
Parser::Step Parser::next_array_element(Frame& frame) {
  Value::Array& elements = frame.node->as_array();
  skip_ws();
  if (p_ == end_) return fail(kEofList);
  if (!elements.empty()) {
    if (*p_ == ']') return close();
    if (*p_ != ',') return fail("expected `,` or `]`");
    ++p_;
    skip_ws();
    if (p_ == end_) return fail(kEofValue);
    if (*p_ == ']') return fail("trailing comma");
  } else if (*p_ == ']') {
    return close();
  }
  return start_value(elements.emplace_back());
}

// Scans the members while they are few. The 17th key is still compared with the 16 before it; if
// it is new, the set is built from all 17 and serves every later key. From then on each new key
// must go through the set, because members is no longer looked at.
Parser::Step Parser::check_duplicate(Frame& frame, const std::string& key, const char* key_start) {
  const Value::Object& members = frame.node->as_object();
  bool duplicate = false;
  if (frame.keys) {
    duplicate = !frame.keys->insert(key).second;
  } else {
    duplicate = std::any_of(members.begin(), members.end(),
                            [&](const Member& m) { return m.key == key; });
    if (!duplicate && members.size() >= kLinearDuplicateScan) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const Member& m : members) frame.keys->insert(m.key);
      frame.keys->insert(key);
    }
  }
  if (duplicate) return fail_at(fmt::format("duplicate field `{}`", key), key_start);
  return {};
}

// The limit counts containers already open: with max_depth 2, [[1]] passes and [[[1]]] fails at
// its third bracket. With 0 only scalars are accepted.
Parser::Step Parser::open(Value& out, bool object) {
  if (stack_.size() >= options_.max_depth) return fail("recursion limit exceeded");
  const Position begin = here();
  if (object) {
    out = Value(Value::Object{});
  } else {
    out = Value(Value::Array{});
  }
  // Start and end are equal for now; close() keeps the start and sets the end to the closing
  // bracket.
  out.set_positions(begin, begin);
  stack_.push_back(Frame{&out, object, nullptr});
  ++p_;
  return {};
}

Parser::Step Parser::close() {
  // Binds to the node itself, not to the frame, so only the frame goes away with pop_back.
  Value& node = *stack_.back().node;
  node.set_positions(node.position(), here());
  ++p_;
  stack_.pop_back();
  return {};
}

// p_ is at the first character of a value (not white space, not the end).
Parser::Step Parser::start_value(Value& out) {
  const Position begin = here();
  switch (*p_) {
    // Containers return here with p_ just inside the bracket, skipping the set_positions call
    // below; their contents are read by the loop in run().
    case '{': return open(out, true);
    case '[': return open(out, false);
    case '"': {
      std::string s;
      if (auto r = parse_string(s); !r) return r;
      out = Value(std::move(s));
      break;
    }
    case 't':
      if (auto r = parse_literal("true"); !r) return r;
      out = Value(true);
      break;
    case 'f':
      if (auto r = parse_literal("false"); !r) return r;
      out = Value(false);
      break;
    case 'n':
      if (auto r = parse_literal("null"); !r) return r;
      out = Value();
      break;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        if (auto r = parse_number(out); !r) return r;
        break;
      }
      return fail("expected value");
  }
  // Scalars have been read completely, so the last byte is p_ - 1 and the end position is
  // inclusive: true at column 5 spans columns 5 to 8. No scalar crosses a line, so both positions
  // use the same line_start_.
  out.set_positions(begin, at(p_ - 1));
  return {};
}

// Looks only at the letters of the word. In truex the word is accepted and the x is refused by
// whoever reads next, as trailing characters or as a missing comma or bracket.
Parser::Step Parser::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (p_ == end_) return fail(kEofValue);
    if (*p_ != expected) return fail("expected value");
    ++p_;
  }
  return {};
}

// p_ is at the opening quote; leaves it after the closing one.
Parser::Step Parser::parse_string(std::string& out) {
  ++p_;
  for (;;) {
    // Plain ASCII is collected as a run and appended in one go; the loop stops at bytes that need
    // a decision: a quote, a backslash, a control character or a byte of a multi-byte sequence.
    const char* run = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p_;
    }
    out.append(run, p_);
    if (p_ == end_) return fail(kEofString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c == '\\') {
      if (auto r = parse_escape(out); !r) return r;
    } else if (c < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (auto r = parse_utf8(out); !r) {
      return r;
    }
  }
}

// One well-formed UTF-8 sequence of two to four bytes, copied as it stands.
Parser::Step Parser::parse_utf8(std::string& out) {
  const char* start = p_;
  const auto lead = static_cast<unsigned char>(*p_);
  int extra = 0;
  // Bounds for the next byte. Some lead bytes narrow them for the second byte only; the loop
  // widens them again afterwards. So ED 9F BF (U+D7FF) passes, while ED A0 80, a surrogate, fails
  // on its second byte.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return fail(kBadCodePoint);
  }
  ++p_;
  for (int i = 0; i < extra; ++i, ++p_) {
    if (p_ == end_) return fail(kEofString);
    const auto c = static_cast<unsigned char>(*p_);
    // Points at the lead byte, so the whole sequence is blamed and not the byte inside it.
    if (c < lo || c > hi) return fail_at(kBadCodePoint, start);
    lo = 0x80;
    hi = 0xBF;
  }
  out.append(start, p_);
  return {};
}

Parser::Step Parser::parse_hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return fail(kEofString);
    const int h = hex_value(*p_);
    if (h < 0) return fail(kInvalidEscape);
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return {};
}

// p_ is at the backslash.
Parser::Step Parser::parse_escape(std::string& out) {
  const char* backslash = p_;
  ++p_;
  if (p_ == end_) return fail(kEofString);
  const char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail_at(kInvalidEscape, p_ - 1);
  }
  std::uint32_t cp = 0;
  if (auto r = parse_hex4(cp); !r) return r;
  // A low surrogate may only come second; on its own it has no code point.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(kBadCodePoint, backslash);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p_ == end_) return fail(kEofString);
    if (*p_ != '\\') return fail(kLoneLeading);
    // Needed before p_[1] is read: the text may end right after the backslash.
    if (p_ + 1 == end_) return fail_at(kEofString, end_);
    if (p_[1] != 'u') return fail(kLoneLeading);
    const char* second = p_;
    p_ += 2;
    std::uint32_t low = 0;
    if (auto r = parse_hex4(low); !r) return r;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneLeading, second);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Integers stay exact where they fit: up to 2^64-1 as unsigned, down to -2^63 as signed. A
// fraction, an exponent or a larger magnitude goes to parse_float, which reads again from start,
// so 18446744073709551616 becomes a double.
Parser::Step Parser::parse_number(Value& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) {
    ++p_;
    if (p_ == end_) return fail(kEofValue);
    if (!is_digit(*p_)) return fail(kInvalidNumber);
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone: 0 and 0.5 are fine, 01 is not. parse_float relies on this
    // when it looks for a zero integer part.
    if (p_ != end_ && is_digit(*p_)) return fail(kInvalidNumber);
  } else {
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Once overflow is set, the short circuit keeps it set and leaves the wrapped magnitude
      // alone; the remaining digits are only skipped.
      overflow = overflow || __builtin_mul_overflow(magnitude, 10, &magnitude) ||
                 __builtin_add_overflow(magnitude, d, &magnitude);
      ++p_;
    }
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
    return parse_float(out, start, negative);
  }
  if (!overflow) {
    if (!negative) {
      out = Value(magnitude);
      return {};
    }
    constexpr auto kMinMagnitude = static_cast<std::uint64_t>(1) << 63;
    if (magnitude <= kMinMagnitude) {
      // Negation is done in unsigned arithmetic, because 2^63 has no positive signed counterpart:
      // 0 - 2^63 wraps to 2^63 and converts to the smallest int64. -0 is stored as unsigned 0, so
      // a negative integer from here is always below zero.
      out = magnitude == 0 ? Value(std::uint64_t{0})
                           : Value(static_cast<std::int64_t>(0 - magnitude));
      return {};
    }
  }
  return parse_float(out, start, negative);
}

// Validates the fraction and exponent after the integer part (p_ is just past
// it) and converts the whole text.
Parser::Step Parser::parse_float(Value& out, const char* start, bool negative) {
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail(kEofValue);
    if (!is_digit(*p_)) return fail(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(kEofValue);
    if (!is_digit(*p_)) return fail(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  double d = 0;
  const auto result = std::from_chars(start, p_, d);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range is either overflow or underflow; they differ by the sign of
    // the decimal exponent of the first significant digit.
    const char* c = start + (negative ? 1 : 0);
    long long point = 0;  // 10^point > |value| >= 10^(point-1)
    while (c != p_ && is_digit(*c)) {
      ++c;
      ++point;
    }
    // A zero integer part has no significant digit, so counting goes on behind the point: 0.05
    // ends with point -1, since 0.1 > 0.05 >= 0.01.
    if (point == 1 && start[negative ? 1 : 0] == '0') {
      point = 0;
      if (c != p_ && *c == '.') {
        ++c;
        while (c != p_ && *c == '0') {
          ++c;
          --point;
        }
      }
    }
    while (c != p_ && *c != 'e' && *c != 'E') ++c;
    long long exponent = 0;
    if (c != p_) {
      ++c;
      const bool exponent_negative = *c == '-';
      if (*c == '+' || *c == '-') ++c;
      // The cap keeps a very long exponent from overflowing the accumulator.
      for (; c != p_; ++c) exponent = std::min(exponent * 10 + (*c - '0'), 1'000'000'000LL);
      if (exponent_negative) exponent = -exponent;
    }
    // 1e400 gives 1 + 400 and is refused; 1e-400 gives 1 - 400 and becomes zero with its sign
    // kept.
    if (point + exponent > 0) return fail_at("number out of range", start);
    d = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != p_) {
    return fail_at(kInvalidNumber, start);
  }
  out = Value(d);
  return {};
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

}  // namespace talvenor::json
