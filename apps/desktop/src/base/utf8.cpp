/*
 * Checks, repairs, decodes, encodes and counts UTF-8. Validation, repair and decoding share
 * sequence_at, which either accepts a whole sequence or says how many bytes one replacement
 * character covers, so they agree on what is malformed. The two counting functions at the end look
 * only at which bytes are continuations and do not validate.
 */
#include "base/utf8.h"

namespace talvenor::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed sequence at s[i], or 0 when there is none;
// `prefix` is then the length of the longest start of one (at least 1), the
// bytes one replacement character stands for.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& prefix) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // The second byte's range is narrower where it rules out overlongs,
  // surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) {
    len = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // F0 needs at least 90 to reach U+10000, and F4 may go no higher than 8F, because F4 90 would
    // already begin U+110000.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t good = 1;
  while (len != 0 && good < len && i + good < s.size()) {
    const auto cc = static_cast<unsigned char>(s[i + good]);
    if (cc < (good == 1 ? lo : 0x80) || cc > (good == 1 ? hi : 0xBF)) break;
    ++good;
  }
  // For E2 82 41 the loop stops at 41 with a prefix of 2, so one replacement stands for E2 82 and
  // the 41 is read afresh as "A". A byte that can start nothing, such as C0, has a prefix of 1.
  prefix = good;
  return len != 0 && good == len ? len : 0;
}

// Expects a sequence that sequence_at has accepted; nothing is checked here.
char32_t code_point(std::string_view seq) {
  const auto c = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return c;
  // The shift leaves the lead byte's payload bits: 1F for two bytes, 0F for three, 07 for four.
  // For E2 82 AC that gives 2, then 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> seq.size());
  for (std::size_t k = 1; k < seq.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  return cp;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t len = sequence_at(bytes, i, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    if (const std::size_t len = sequence_at(bytes, i, prefix)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // The prefix is at least 1, so the loop moves on even over bytes that are all malformed.
      i += prefix;
    }
  }
  return out;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Malformed input gives one U+FFFD at the same places as lossy_utf8, so both yield the same
// characters.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    if (const std::size_t len = sequence_at(bytes, i, prefix)) {
      out.push_back(code_point(bytes.substr(i, len)));
      i += len;
    } else {
      out.push_back(U'\uFFFD');
      i += prefix;
    }
  }
  return out;
}

std::string encode_utf8(char32_t cp) {
  // Surrogates and values beyond the Unicode range have no UTF-8 form, so the result is valid for
  // any argument.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::string(kReplacement);
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch: the top four bits give E2, the middle six 82 and the low six AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

// Counts the bytes that begin a character, so C3 A9 counts once. Stray continuation bytes add
// nothing, so on malformed text the result can differ from the length of decode_utf8.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += !continuation(static_cast<unsigned char>(c));
  return n;
}

// The result points into `text` and is valid only as long as its storage.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls where the next character begins, never inside one: for the bytes 61 C3 A9 62
    // and a count of 2 it comes at index 3. Text with no more than `count` characters is returned
    // whole.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace talvenor::base
