/*
 * Hashes a whole in-memory buffer in one libsodium call and returns the 32-byte digest as 64
 * lowercase hexadecimal digits.
 */
#include "base/digest.h"

#include "base/hex.h"

#include <sodium.h>

namespace talvenor::base {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace talvenor::base
