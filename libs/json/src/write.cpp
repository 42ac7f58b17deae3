/*
 * Turns nlohmann JSON trees into text, compact or indented by two spaces, appending everything to
 * one growing string. The public functions pick the document type and the indent, a recursive
 * writer walks the tree, and keys and strings alike pass through the same quoting routine. That
 * routine replaces ill-formed UTF-8 instead of failing, so a bad byte in a string does not stop
 * the write.
 */
#include "talvenor/json/write.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string>

namespace talvenor::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// bytes there are ill-formed; then `bad` is the length of the maximal prefix
// of a well-formed sequence (at least 1), which becomes one replacement.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t extra = 0;
  // These bounds apply to the second byte alone. Narrowing them for four leads keeps out overlong
  // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) {
      // The offending byte is left out of the count and examined afresh: for E2 41, bad is 1 and
      // the 41 is still written as A.
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return extra + 1;
}

template <class J>
class Writer {
 public:
  // indent < 0: compact.
  explicit Writer(int indent) : indent_(indent) {}

  std::string run(const J& value) {
    write(value, 0);
    // Moving the buffer out leaves the writer spent, so the callers below make a new one for each
    // document.
    return std::move(out_);
  }

 private:
  void newline(int level) {
    out_.push_back('\n');
    // Callers check indent_ >= 0 first; a negative product would turn into a huge count in the
    // cast.
    out_.append(static_cast<std::size_t>(level * indent_), ' ');
  }

  void write(const J& v, int level) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::null:
      case T::discarded: out_.append("null"); return;
      case T::boolean: out_.append(v.template get<bool>() ? "true" : "false"); return;
      case T::number_integer:
        out_.append(fmt::format_int(v.template get<std::int64_t>()).c_str());
        return;
      case T::number_unsigned:
        out_.append(fmt::format_int(v.template get<std::uint64_t>()).c_str());
        return;
      case T::number_float: out_.append(format_double(v.template get<double>())); return;
      case T::string: append_quoted(out_, v.template get_ref<const std::string&>()); return;
      // JSON has no binary type, so the bytes become an array of numbers, on one line even when
      // indenting: 1 and 255 give [1,255].
      case T::binary: {
        const auto& bytes = v.get_binary();
        out_.push_back('[');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i != 0) out_.push_back(',');
          out_.append(fmt::format_int(bytes[i]).c_str());
        }
        out_.push_back(']');
        return;
      }
      case T::array: write_array(v, level); return;
      case T::object: write_object(v, level); return;
    }
  }

  void write_array(const J& v, int level) {
    out_.push_back('[');
    // Leaving early keeps an empty array as [] instead of splitting it over two lines.
    if (v.empty()) {
      out_.push_back(']');
      return;
    }
    bool first = true;
    for (const J& element : v) {
      if (!first) out_.push_back(',');
      first = false;
      if (indent_ >= 0) newline(level + 1);
      write(element, level + 1);
    }
    if (indent_ >= 0) newline(level);
    out_.push_back(']');
  }

  void write_object(const J& v, int level) {
    out_.push_back('{');
    if (v.empty()) {
      out_.push_back('}');
      return;
    }
    bool first = true;
    // Iterators are used because a range-for over an nlohmann object yields values without their
    // keys.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_.push_back(',');
      first = false;
      if (indent_ >= 0) newline(level + 1);
      append_quoted(out_, it.key());
      out_.append(indent_ >= 0 ? ": " : ":");
      write(it.value(), level + 1);
    }
    if (indent_ >= 0) newline(level);
    out_.push_back('}');
  }

  int indent_;
  std::string out_;
};

}  // namespace

// Appends to out without clearing it. The text must not point into out, since growth could move
// the buffer under the view.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run that needs no change in one go.
    std::size_t run = i;
    while (run < text.size()) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
      // control characters.
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t n = utf8_sequence(text, i, bad); n != 0) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out.append(kReplacement);
        // Skipping at least one byte is what guarantees that the loop moves on.
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string write_compact(const nlohmann::json& value) {
  return Writer<nlohmann::json>(-1).run(value);
}
std::string write_compact(const nlohmann::ordered_json& value) {
  return Writer<nlohmann::ordered_json>(-1).run(value);
}
std::string write_pretty(const nlohmann::json& value) {
  return Writer<nlohmann::json>(2).run(value);
}
std::string write_pretty(const nlohmann::ordered_json& value) {
  return Writer<nlohmann::ordered_json>(2).run(value);
}

}  // namespace talvenor::json
