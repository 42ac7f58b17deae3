// Percent-encoding of text for addresses and files that carry it.
#pragma once

#include <string>
#include <string_view>

namespace talvenor::base {

// ASCII letters and digits and the characters of `keep` stay as they are;
// every other byte becomes "%XX" (uppercase digits). The default keeps the
// unreserved characters of a URI.
std::string percent_encode(std::string_view text, std::string_view keep = "-._~");

// Each "%XX" with two hexadecimal digits (either case) becomes its byte; a
// "%" without two digits after it stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace talvenor::base
