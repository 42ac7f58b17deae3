// Files in the configuration directory: private permissions, and writes that
// never leave a half-written file behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::base {

// Creates `dir` and its missing parents; the directory itself ends up 0700
// (an existing one of ours is tightened).
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to "<path>.tmp" (mode 0600), flushes it to disk and renames it
// over `path`. On failure the old file is untouched and the temporary removed.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Moves an unreadable file to "<path>.bad" so that writing defaults over it
// does not destroy what a person may still want to recover. An earlier
// "<path>.bad" moves on to "<path>.bad.<UTC time>-<counter>" first; the
// oldest of those go beyond a few.
std::expected<void, std::string> move_aside_bad(const std::filesystem::path& path);

}  // namespace talvenor::base
