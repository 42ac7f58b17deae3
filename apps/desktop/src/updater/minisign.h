// Minisign signatures: public keys, signature files and their check with
// libsodium. Both signature algorithms are read: "Ed" over the file itself
// and "ED" over its BLAKE2b-512 digest (what current signers write).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from the base64 text of a public-key file (its two lines), or from
// the file's key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The four lines of a signature file.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks `sig` over the file at `path` with `key`, the trusted comment
// included. Answers the trusted comment.
std::expected<std::string, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                                    const std::filesystem::path& path);

}  // namespace talvenor::updater
