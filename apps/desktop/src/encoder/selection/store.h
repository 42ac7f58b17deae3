// encoder_selection.json: the probed candidates of one machine key, kept
// across start-ups.
#pragma once

#include "encoder/selection/measure.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::encoder::selection::store {

struct StoredEntry {
  std::string family;     // "h264" or "h265"
  std::string candidate;  // a candidate id
  measure::ProbeOutcome outcome;
  bool operator==(const StoredEntry&) const = default;
};

struct Stored {
  std::string machine_key;
  std::uint64_t probed_at_unix = 0;
  std::vector<StoredEntry> entries;
  bool operator==(const Stored&) const = default;
};

// Pretty-printed, two-space indentation, declared field order, no final line feed.
std::string to_text(const Stored& stored);
// Any error makes the whole document unreadable.
std::expected<Stored, std::string> from_text(std::string_view text);

// None when the file is missing, unreadable or does not read.
std::optional<Stored> load(const std::filesystem::path& path);

// What a caller that tells a missing file from a damaged one sees: none when
// there is no file, the reason when there is one that does not read.
std::expected<std::optional<Stored>, std::string> load_checked(const std::filesystem::path& path);

// Creates the directory (0700), writes "<name>.tmp" (0600, not through a
// link) and renames it over the file. Errors: "dizin: ...", "yazim: ...",
// "gecici dosya: ...", "tasima: ...".
std::expected<void, std::string> save(const std::filesystem::path& path, const Stored& stored);

}  // namespace talvenor::encoder::selection::store
