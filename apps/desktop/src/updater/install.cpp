#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace talvenor::updater {
namespace {

namespace fs = std::filesystem;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Copies `from` into the open descriptor `to`.
bool copy_into(const fs::path& from, int to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(in);
        return false;
      }
      done += w;
    }
  }
  ::close(in);
  return ok;
}

// A new file beside `program` holding `source`, with `mode`, flushed.
std::expected<fs::path, std::string> write_beside(const fs::path& program, const fs::path& source, mode_t mode) {
  std::string templ = (program.parent_path() / ("." + program.filename().string() + ".new-XXXXXX")).string();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("create " + templ));
  const bool ok = copy_into(source, fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(templ.c_str());
    errno = saved;
    return std::unexpected(errno_text("write " + templ));
  }
  return fs::path(templ);
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<fs::path, std::string> make_private_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "talvenor-update-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(errno_text("mkdtemp " + templ));
  // mkdtemp makes it 0700; say so in case an odd umask or libc thinks otherwise.
  if (::chmod(templ.c_str(), 0700) != 0) {
    const auto err = errno_text("chmod " + templ);
    ::rmdir(templ.c_str());
    return std::unexpected(err);
  }
  return fs::path(templ);
}

fs::path backup_path(const fs::path& program) { return fs::path(program.string() + ".backup"); }

std::expected<void, std::string> install(const fs::path& package, const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::unexpected(errno_text("stat " + program.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(program.string() + " is not a regular file");
  const mode_t mode = (st.st_mode & 07777 & ~mode_t(06000)) | S_IRUSR | S_IXUSR;
  auto fresh = write_beside(program, package, mode);
  if (!fresh) return std::unexpected(fresh.error());

  // The backup shares the old file's inode where the file system allows it.
  const fs::path backup = backup_path(program);
  ::unlink(backup.c_str());
  if (::link(program.c_str(), backup.c_str()) != 0) {
    auto copied = write_beside(backup, program, st.st_mode & 07777);
    if (!copied || ::rename(copied->c_str(), backup.c_str()) != 0) {
      if (copied) ::unlink(copied->c_str());
      ::unlink(fresh->c_str());
      return std::unexpected(copied ? errno_text("backup " + backup.string()) : copied.error());
    }
  }
  if (::rename(fresh->c_str(), program.c_str()) != 0) {
    const auto err = errno_text("rename over " + program.string());
    ::unlink(fresh->c_str());
    ::unlink(backup.c_str());
    return std::unexpected(err);
  }
  sync_dir(program.parent_path());
  return {};
}

void remove_backup(const fs::path& program) { ::unlink(backup_path(program).c_str()); }

}  // namespace talvenor::updater
