// UTF-8 text from bytes that may not be: the strict check, the lossy reading
// and the few character-level steps built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::base {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no sequence cut short.
bool valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence (a stray byte, or the
// longest start of a sequence that breaks off) replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// The code points of lossy_utf8(bytes).
std::u32string decode_utf8(std::string_view bytes);

// One code point as UTF-8; U+FFFD for a surrogate or a value above U+10FFFF.
std::string encode_utf8(char32_t code_point);

// Characters of valid UTF-8 text (bytes that are not continuation bytes).
std::size_t char_count(std::string_view text);

// The first `count` characters of valid UTF-8 text; all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace talvenor::base
