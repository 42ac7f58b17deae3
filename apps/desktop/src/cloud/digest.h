// SHA-256 as lowercase hexadecimal, for the checksum tags of the cloud files.
#pragma once

#include <string>
#include <string_view>

namespace talvenor::cloud {

std::string sha256_hex(std::string_view bytes);

}  // namespace talvenor::cloud
