// The file-system work behind the file manager's requests. Every path goes
// through the access policy first; the operations block on the file system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_manager/messages.h"
#include "file_manager/path_security.h"

namespace talvenor::file_manager {

struct FileEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool is_dir = false;
  bool operator==(const FileEntry&) const = default;

  FmEntry to_fm() const { return {name, path, is_dir, size, modified}; }
};

struct FsError {
  enum class Kind { Path, Io, NotADirectory };
  Kind kind = Kind::Io;
  path_security::PathError path = path_security::PathError::Invalid;
  int io = 0;  // errno for Io

  static FsError of_path(path_security::PathError e) { return {Kind::Path, e, 0}; }
  static FsError of_io(int err) { return {Kind::Io, path_security::PathError::Invalid, err}; }
  static FsError not_a_directory() { return {Kind::NotADirectory, path_security::PathError::Invalid, 0}; }
};

// The reply code of a failed operation.
std::string_view error_code(const FsError& e);

// Moving or removing this canonical path would take a root, or a folder the
// policy refuses, along with it.
bool carries_protected(const path_security::AccessPolicy& policy, std::string_view canonical);

namespace ops {

using path_security::AccessPolicy;

FileEntry entry_from_meta(std::string_view name, std::string_view path, const struct ::stat& meta);

std::expected<std::vector<FileEntry>, FsError> list_dir(const AccessPolicy& policy, std::string_view path);
std::expected<void, FsError> mkdir(const AccessPolicy& policy, std::string_view path);
// Never replaces an existing item at the target.
std::expected<void, FsError> rename(const AccessPolicy& policy, std::string_view from, std::string_view to);
// A link is removed itself, never what it points to; a folder with all it
// holds.
std::expected<void, FsError> delete_permanent(const AccessPolicy& policy, std::string_view path);

}  // namespace ops

namespace platform {

// Into the freedesktop Trash: the home trash for items on its file system,
// the volume's own ".Trash-<uid>" otherwise.
std::expected<void, FsError> move_to_trash(const path_security::AccessPolicy& policy, std::string_view path);

// ("desktop", readable), ("documents", …), ("downloads", …); empty without a
// home directory.
std::vector<std::pair<std::string, bool>> probe_protected_folders();

}  // namespace platform
}  // namespace talvenor::file_manager
