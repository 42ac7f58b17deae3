// SHA-256 as lowercase hexadecimal, for the checksum tags of stored files.
#pragma once

#include <string>
#include <string_view>

namespace talvenor::base {

std::string sha256_hex(std::string_view bytes);

}  // namespace talvenor::base
