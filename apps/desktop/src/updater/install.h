// Putting a verified package in place of the installed program: the new file
// is written beside the program and renamed over it (one atomic step); the
// program it replaces stays as "<program>.backup" until the new one has
// started.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace talvenor::updater {

// A fresh directory only the user can enter (0700) under the temporary
// directory, for the download.
std::expected<std::filesystem::path, std::string> make_private_dir();

std::filesystem::path backup_path(const std::filesystem::path& program);

// Replaces `program` with the file `package`, keeping the program's mode.
// On failure the program is left as it was.
std::expected<void, std::string> install(const std::filesystem::path& package, const std::filesystem::path& program);

// The new program has started: its predecessor can go.
void remove_backup(const std::filesystem::path& program);

}  // namespace talvenor::updater
