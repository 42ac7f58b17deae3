// Admission of thumbnails, downloads and uploads, and moving a finished
// upload into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <limits>

#include "file_manager/service.h"

#include "base/utf8.h"

namespace talvenor::file_manager {

namespace ps = path_security;

namespace {

namespace fs = std::filesystem;

// More entries than this below the refused folders and a multiply-linked
// file is refused unseen: the walk must stay cheap.
constexpr std::size_t kMaxRefusedEntries = 20'000;

// How much of a file's start is read for secrets before it is served: the
// ledger, which holds them, stays far below it, and bytes added after an
// old version of it leave its tokens at the start.
constexpr std::uint64_t kSecretScanBytes = 8u << 20;

// Whether the file is another name of one below a refused folder. Only that
// file system is walked, since a hard link never leaves it.
bool links_into_refused(const AccessPolicy& policy, const struct ::stat& file) {
  std::vector<std::string> walked;
  std::size_t seen = 0;
  for (const auto& refused : policy.denylist) {
    auto top = ps::canonicalize(refused);
    if (!top) continue;
    bool again = false;
    for (const auto& w : walked) again = again || ps::is_within(*top, w);
    if (again) continue;
    walked.push_back(*top);
    struct ::stat meta {};
    if (::lstat(top->c_str(), &meta) != 0 || meta.st_dev != file.st_dev) continue;
    if (!S_ISDIR(meta.st_mode)) {
      if (meta.st_ino == file.st_ino) return true;
      continue;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(*top, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (++seen > kMaxRefusedEntries) return true;
      struct ::stat m {};
      if (::lstat(it->path().c_str(), &m) != 0) continue;
      if (m.st_dev != file.st_dev) {
        // Another file system mounted inside: nothing there can be this file.
        if (S_ISDIR(m.st_mode)) it.disable_recursion_pending();
        continue;
      }
      if (S_ISREG(m.st_mode) && m.st_ino == file.st_ino) return true;
    }
    // A walk cut short cannot clear the file.
    if (ec) return true;
  }
  return false;
}

std::expected<PreparedFile, std::string> open_checked(FileManager& fm, std::string_view path) {
  const AccessPolicy policy = fm.host_policy();
  auto canonical = ps::resolve_existing(policy, path);
  if (!canonical) return std::unexpected("access_denied");
  // Opened once without following any link; the descriptor is what gets
  // read, so the file cannot be swapped after this check.
  auto fd = open_canonical(*canonical, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(std::string(fd.error() == EEXIST ? "io_error" : io_code(fd.error())));
  struct ::stat meta {};
  if (::fstat(fd->get(), &meta) != 0) return std::unexpected(std::string(io_code(errno)));
  if (S_ISDIR(meta.st_mode)) return std::unexpected("not_a_file");
  if (S_ISREG(meta.st_mode) && meta.st_nlink > 1 && links_into_refused(policy, meta)) {
    return std::unexpected("access_denied");
  }
  // An older version of the ledger keeps its tokens under any name a link
  // gave it before the rewrite, with a single link left.
  if (S_ISREG(meta.st_mode) && fm.holds_secrets(fd->get(), static_cast<std::uint64_t>(meta.st_size))) {
    return std::unexpected("access_denied");
  }
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return PreparedFile{std::move(*fd), *canonical, static_cast<std::uint64_t>(meta.st_size)};
}

struct NameParts {
  std::string folder;
  std::string stem;
  std::optional<std::string> extension;
};

// The usual rules: the extension follows the last dot of the last
// component, unless that dot is its first character.
std::optional<NameParts> split_target(const std::string& target) {
  NameParts parts;
  parts.folder = ps::parent_of(target);
  const std::string name = ps::last_component(target);
  if (parts.folder.empty() || name.empty()) return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    parts.stem = name;
  } else {
    parts.stem = name.substr(0, dot);
    parts.extension = name.substr(dot + 1);
  }
  if (parts.stem.empty()) return std::nullopt;
  return parts;
}

std::string candidate_name(const NameParts& p, int i) {
  if (i == 0) return p.extension ? p.stem + "." + *p.extension : p.stem;
  std::string n = p.stem + " (" + std::to_string(i) + ")";
  if (p.extension) n += "." + *p.extension;
  return n;
}

std::string_view create_error(int err) { return err == EACCES || err == EPERM ? "permission_denied" : "io_error"; }

// Whether `size` more bytes fit on the file system of the open folder or
// file.
bool has_room(int fd, std::uint64_t size) {
  struct ::statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return true;  // unknown: the writes will tell
  const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
  const auto unit = static_cast<std::uint64_t>(st.f_frsize);
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit) return true;
  return size <= blocks * unit;
}

}  // namespace

bool FileManager::holds_secrets(int fd, std::uint64_t size) const {
  if (!options_.holds_secrets) return false;
  std::string content(static_cast<std::size_t>(std::min(size, kSecretScanBytes)), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // unread is not cleared
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return options_.holds_secrets(content);
}

std::expected<PreparedFile, std::string> FileManager::prepare_thumbnail(std::string_view path) {
  return open_checked(*this, path);
}

std::expected<PreparedFile, std::string> FileManager::prepare_download(std::string_view path) {
  return open_checked(*this, path);
}

std::expected<void, std::string> FileManager::admit_upload() {
  if (!load_config().allow_upload) return std::unexpected("upload_disabled");
  return {};
}

bool FileManager::room_for(int fd, std::uint64_t size) { return has_room(fd, size); }

std::expected<PreparedUpload, std::string> FileManager::prepare_upload(
    std::string_view folder, std::string_view name, const std::function<bool(const std::string&)>& is_tracked,
    std::uint64_t size) {
  if (!load_config().allow_upload) return std::unexpected("upload_disabled");
  const AccessPolicy policy = host_policy();
  const std::string joined = ps::join(folder, name);
  if (!base::valid_utf8(joined)) return std::unexpected("invalid_name");
  // The name must be one component: "a/b" must not reach a subfolder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return std::unexpected("access_denied");
  }
  auto target = ps::resolve_new(policy, joined);
  if (!target) return std::unexpected("access_denied");
  // Such a file would be hidden from every listing, and taken for the
  // leftover of another upload.
  if (name.ends_with(kPartSuffix)) return std::unexpected("invalid_name");
  auto parts = split_target(*target);
  if (!parts) return std::unexpected("invalid_name");
  auto dir = open_canonical(parts->folder, O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(std::string(create_error(dir.error())));
  if (!has_room(dir->get(), size)) return std::unexpected("io_error");
  for (int i = 0; i < 10000; ++i) {
    const std::string candidate = candidate_name(*parts, i);
    struct ::stat existing {};
    if (::fstatat(dir->get(), candidate.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const std::string part_name = candidate + std::string(kPartSuffix);
    const std::string part_path = ps::join(parts->folder, part_name);
    auto create = [&] {
      return ::openat(dir->get(), part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    };
    int fd = create();
    if (fd < 0 && errno == EEXIST) {
      if (is_tracked && is_tracked(part_path)) continue;
      // A leftover no upload owns: made anew rather than opened, so a link
      // or a foreign file of that name is never written through.
      if (::unlinkat(dir->get(), part_name.c_str(), 0) != 0) continue;
      fd = create();
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) return std::unexpected(std::string(create_error(errno)));
    UniqueFd file(fd);
    struct ::stat meta {};
    if (::fstat(fd, &meta) != 0) return std::unexpected("io_error");
    return PreparedUpload{part_path, ps::join(parts->folder, candidate), std::move(file), base::lossy_utf8(candidate),
                          meta.st_dev, meta.st_ino};
  }
  return std::unexpected("io_error");
}

std::expected<FinalizedUpload, std::string> FileManager::finalize_part(const std::string& part_path,
                                                                       const std::string& target) {
  auto parts = split_target(target);
  if (!parts) return std::unexpected("invalid_name");
  auto dir = open_canonical(parts->folder, O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(std::string(create_error(dir.error())));
  for (int i = 0; i < 10000; ++i) {
    const std::string candidate = candidate_name(*parts, i);
    int fd = ::openat(dir->get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::string(create_error(errno)));
    }
    ::close(fd);
    // The placeholder holds the name; the rename replaces it in one step.
    if (::renameat(AT_FDCWD, part_path.c_str(), dir->get(), candidate.c_str()) != 0) {
      int err = errno;
      (void)::unlinkat(dir->get(), candidate.c_str(), 0);
      return std::unexpected(std::string(create_error(err)));
    }
    return FinalizedUpload{ps::join(parts->folder, candidate), base::lossy_utf8(candidate)};
  }
  return std::unexpected("io_error");
}

}  // namespace talvenor::file_manager
