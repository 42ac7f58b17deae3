/*
 * Records whether a module is enabled by the presence of one small file per key under the
 * configuration directory. Installing and repairing write the file, removing deletes it, and
 * detection looks at the disk each time, so no state is held in memory that could disagree with
 * it. The installer objects carry just their key and are shared for the life of the process.
 */
#include "modules/marker.h"

#include "base/paths.h"
#include "talvenor/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

TLOG_TARGET("modules::marker");

namespace talvenor::modules::marker {

using api::ModuleError;

// For the key "abc" this gives dir/modules/abc.installed.
std::filesystem::path marker_path_in(const std::filesystem::path& dir, std::string_view key) {
  return dir / "modules" / (std::string(key) + ".installed");
}

api::Result<> write_marker(const std::filesystem::path& path) {
  const auto failed = std::unexpected(ModuleError::module("marker_write_failed"));
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return failed;
  out << '1';
  // The byte may still sit in the stream's buffer, so a full disk can show up only at close; the
  // check has to follow it.
  out.close();
  if (!out) return failed;
  return {};
}

api::Result<> remove_marker(const std::filesystem::path& path) {
  // A marker that is already gone counts as removed, so disabling twice succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(ModuleError::module("marker_remove_failed"));
}

api::Result<> enable(std::string_view key) { return write_marker(marker_path_in(base::config_dir(), key)); }
api::Result<> disable(std::string_view key) { return remove_marker(marker_path_in(base::config_dir(), key)); }

bool installed(std::string_view key) {
  std::error_code ec;
  // With the error code passed, a failed lookup reads as not installed instead of throwing. A
  // directory of that name does not count.
  return std::filesystem::is_regular_file(marker_path_in(base::config_dir(), key), ec);
}

api::Detection MarkerInstaller::detect() const {
  return installed(key_) ? api::Detection::Present : api::Detection::Absent;
}

api::Result<> MarkerInstaller::install() const {
  auto r = enable(key_);
  if (r) LOG_INFO("[Modul] {} etkinlestirildi (isaret)", key_);
  return r;
}

api::Result<> MarkerInstaller::repair() const { return install(); }

api::Result<> MarkerInstaller::remove() const {
  auto r = disable(key_);
  if (r) LOG_INFO("[Modul] {} kaldirildi (isaret)", key_);
  return r;
}

// Entries are never erased, so the returned reference stays valid after the lock is released.
const MarkerInstaller& shared(std::string_view key) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<MarkerInstaller>, std::less<>> SHARED;
  std::lock_guard lock(mutex);
  auto it = SHARED.find(key);
  if (it == SHARED.end()) {
    it = SHARED.emplace(std::string(key), std::make_unique<MarkerInstaller>(std::string(key))).first;
  }
  return *it->second;
}

}  // namespace talvenor::modules::marker
