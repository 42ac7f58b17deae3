// The page assets compiled into the program: one Brotli stream per file,
// found through a perfect hash over the paths made at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::ui_assets {

struct Entry {
  std::string_view path;  // "/css/base.css"
  const unsigned char* data;
  std::size_t size;
};

// Static data only: lookups allocate nothing but the decompressed bytes.
struct AssetTable {
  const Entry* entries;
  std::size_t entry_count;
  const std::int32_t* slots;  // entry index, or -1
  std::size_t slot_count;
  std::uint64_t seed;
  // Content-security-policy sources ("'sha256-…'" separated by spaces) of the
  // inline scripts and style elements of the pages, computed by the generator.
  std::string_view script_hashes = {};
  std::string_view style_hashes = {};

  // The entry with exactly this path, or nullptr.
  const Entry* find(std::string_view path) const;
  // The entry's bytes, decompressed anew on every call; nothing when the path
  // is absent or its stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const Entry> iter() const { return {entries, entry_count}; }
};

// `base` with the pages' inline hashes added to its script-src and style-src
// (a directive that is missing is added).
std::string content_security_policy(std::string_view base, const AssetTable& table);

// Shared with the generator so both sides hash alike.
constexpr std::uint64_t path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// One whole Brotli stream, through fixed 4 KiB work buffers.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size);

// The table made from apps/desktop/ui at build time.
const AssetTable& embedded();

}  // namespace talvenor::ui_assets
