/*
 * File primitives on POSIX calls: tightening a directory, replacing a file in one step, reading a
 * file whole, and setting a damaged file aside. Each reports failure as text that names the
 * operation, the path and the system's reason. Replacement rests on order: write a temporary,
 * flush it, close it, rename it, then flush the directory. Setting aside also works by renames,
 * moving an earlier copy out of the way before the new one takes its name.
 */
#include "base/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>
#include <cstring>
#include <fmt/format.h>

namespace talvenor::base {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before any cleanup call that could change it; the failure paths
// below build their message first and close or unlink afterwards.
std::string errno_text(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("stat", dir));
  // The mask takes in the set-id and sticky bits, so 01700 is also reset to 0700. A directory
  // owned by another user is left as it is and still reported as success.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text("chmod", dir));
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary's name is a symbolic link, instead of
  // writing through it to some other file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text("open", tmp));
  auto fail = [&](std::string_view what) {
    std::string err = errno_text(what, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  // A temporary left by an earlier crash may carry wider permissions.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::string_view rest = bytes;
  // write may accept only part of the data, so the loop goes on from the first unwritten byte. An
  // interrupted call is repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("fsync");
  // From here on `fail` must not be used: the descriptor has been given up, and closing it again
  // could hit one opened elsewhere in the meantime.
  if (::close(fd) != 0) {
    std::string err = errno_text("close", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = errno_text("rename", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  }
  // Make the rename itself durable; the data already is.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new content is already in place under its final name, so a failure here is
  // not reported as a failed write.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Reads until end of file. A read error drops what was gathered so far, so a caller gets the whole
// content or an error, never a part. A missing file is an error too.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open", path));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = errno_text("read", path);
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Older set-aside copies kept beside "<name>.bad".
constexpr std::size_t kKeptOlderCopies = 4;

// Starts at 0 in each run, so a name can repeat within the same second after a restart; the lstat
// check in older_copy_name catches that.
std::atomic<unsigned> g_aside_counter{0};

// "<name>.bad.<UTC time>-<counter>", a name no earlier copy has.
fs::path older_copy_name(const fs::path& bad) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (;;) {
    fs::path name = bad;
    // Four digits with leading zeros keep text order equal to number order, 0009 before 0010,
    // which prune_older_copies relies on.
    name += fmt::format(".{}-{:04}", stamp, g_aside_counter.fetch_add(1) % 10000);
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return name;
  }
}

void prune_older_copies(const fs::path& bad) {
  // The final dot keeps "<name>.bad" itself, the newest copy, out of the list.
  const std::string prefix = bad.filename().string() + ".";
  std::vector<fs::path> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(bad.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) copies.push_back(entry.path());
  }
  if (copies.size() <= kKeptOlderCopies) return;
  // The names sort by time, then by counter.
  std::sort(copies.begin(), copies.end());
  // With six copies, i takes 0 and 1, so the two oldest go and four stay.
  for (std::size_t i = 0; i + kKeptOlderCopies < copies.size(); ++i) fs::remove_all(copies[i], ec);
}

}  // namespace

std::expected<void, std::string> move_aside_bad(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  struct stat st {};
  // lstat also finds a dangling link. Without this step the last rename would replace the earlier
  // copy.
  if (::lstat(bad.c_str(), &st) == 0) {
    // An earlier copy may hold what a person still wants (a claim secret,
    // say): it moves on, it is never overwritten.
    const fs::path older = older_copy_name(bad);
    if (::rename(bad.c_str(), older.c_str()) != 0) return std::unexpected(errno_text("rename", bad));
    prune_older_copies(bad);
  }
  if (::rename(path.c_str(), bad.c_str()) != 0) return std::unexpected(errno_text("rename", path));
  return {};
}

}  // namespace talvenor::base
