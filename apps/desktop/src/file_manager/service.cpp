/*
 * Serves the folder-level requests of the file manager and decides which folders they may touch.
 * handle turns away other messages and a disabled manager, then lists, or builds a policy with
 * host_policy, changes the disk and replies with a fresh listing of the parent folder. The policy
 * combines the home folder, configured roots and mounted disks. The disks come from
 * refresh_disk_roots, which fills two lists guarded by disks_mutex_; host_policy reads one and
 * eject looks up and removes entries in both. Download counts per peer have a mutex of their own.
 */
#include "file_manager/service.h"

#include "base/utf8.h"
#include "file_manager/config_rules.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "talvenor/log/log.h"

extern char** environ;

namespace talvenor::file_manager {

namespace ps = path_security;

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  auto c = ps::canonicalize(home);
  if (!c) return std::nullopt;
  return *c;
}

// handle_list uses this to tell a refusal, which is marked for the audit, from an ordinary
// failure.
bool is_access_denied(std::string_view code) { return code == "permission_denied" || code == "access_denied"; }

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash: "\040" gives 0*64 + 4*8 + 0 = 32, a blank. A
    // first digit of at most 3 keeps the value within one byte. Anything else is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() + 1 && i + 3 <= s.size() - 1) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<Disk> system_disks() {
  std::vector<Disk> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount, options;
    fields >> id >> parent >> devno >> root >> mount >> options;
    std::string tok;
    // A varying number of optional fields precedes a lone "-", so the type and source can only be
    // found by skipping up to it.
    while (fields >> tok && tok != "-") {
    }
    std::string fstype, source;
    fields >> fstype >> source;
    Disk d;
    d.mount_point = unescape_mount(mount);
    d.fs_type = fstype;
    d.source = unescape_mount(source);
    struct ::statvfs st {};
    // When this fails the mount is still listed, with both capacities at 0.
    if (::statvfs(d.mount_point.c_str(), &st) == 0) {
      // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4,096,000. The
      // multiplication is done in 64 bits.
      d.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      d.available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Starts the tool directly, with no shell, so blanks and special characters in a path reach it as
// they are. Blocks until the tool ends.
bool system_eject(const Disk& disk) {
  std::vector<std::string> args;
  if (disk.source.starts_with("/dev/")) {
    args = {"udisksctl", "unmount", "--no-user-interaction", "-b", disk.source};
  } else {
    // The "--" ends the options, so the mount point cannot be read as one.
    args = {"umount", "--", disk.mount_point};
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno; 0 means the child was started.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated. Waiting also reaps the child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> default_external_prefixes() {
  std::string user;
  if (struct passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
  // Without a user name there are no prefixes: no mount then counts as external and eject refuses
  // every path.
  if (user.empty()) return {};
  return {"/media/" + user, "/run/media/" + user};
}

// uploads_ reads the clock from options_, not from the moved parameter. This relies on options_
// being declared before uploads_ in the class.
FileManager::FileManager(ServiceOptions options) : options_(std::move(options)), uploads_(options_.now) {}

FileManager::~FileManager() = default;

void FileManager::download_started(const std::string& peer_key) {
  std::lock_guard lock(downloads_mutex_);
  ++downloads_[peer_key];
}

void FileManager::download_ended(const std::string& peer_key) {
  std::lock_guard lock(downloads_mutex_);
  auto it = downloads_.find(peer_key);
  // An end without a recorded start is ignored, which also keeps the unsigned count from wrapping
  // below zero.
  if (it == downloads_.end()) return;
  if (--it->second == 0) downloads_.erase(it);
}

std::size_t FileManager::device_transfers(const std::string& peer_key) {
  std::size_t running = 0;
  {
    std::lock_guard lock(downloads_mutex_);
    if (auto it = downloads_.find(peer_key); it != downloads_.end()) running = it->second;
  }
  // The lock is already released here, so the sum joins two counts taken one after the other, not
  // a single snapshot.
  return running + uploads_.count_for(peer_key);
}

std::vector<std::string> FileManager::disk_roots_copy() {
  std::lock_guard lock(disks_mutex_);
  return disk_roots_;
}

// Builds the policy anew on each call from the current settings. The disk roots are those of the
// last refresh; the first call makes one if none has been done.
AccessPolicy FileManager::host_policy() {
  if (!disks_warmed_.load()) (void)refresh_disk_roots();
  const config::FmConfig cfg = load_config();
  AccessPolicy policy;
  // Skips a root that is already present, for example a configured folder that is also a mount
  // point.
  auto add_root = [&](const std::string& r) {
    for (const auto& have : policy.roots) {
      if (ps::same_path(have, r)) return;
    }
    policy.roots.push_back(r);
  };
  const auto home = home_dir();
  // Home goes in first because handle_list opens the front root when no folder is named.
  if (home) policy.roots.push_back(*home);
  for (const auto& r : cfg.roots) {
    if (auto c = ps::canonicalize(r)) add_root(*c);
  }
  for (const auto& d : disk_roots_copy()) add_root(d);
  for (const auto& d : cfg.denylist) {
    if (auto c = ps::canonicalize(d)) policy.denylist.push_back(*c);
  }
  if (home) {
    // Both the name and where it leads, so neither a missing folder nor a
    // link opens the way.
    for (const auto& d : config::always_denied(*home)) {
      policy.denylist.push_back(d);
      if (auto c = ps::canonicalize(d); c && *c != d) policy.denylist.push_back(*c);
    }
  }
  // Full access does not set this either. It works through refresh_disk_roots, which then admits
  // "/" as a disk root.
  policy.unrestricted = false;
  return policy;
}

// Returns the disks as shown to the viewer and stores their canonical paths for host_policy and
// eject. Mounts are read without the lock, which is taken only to swap in the finished lists.
std::vector<FmLocation> FileManager::refresh_disk_roots() {
  const config::FmConfig cfg = load_config();
  const bool full = cfg.access_scope == "full";
  std::vector<FmLocation> out;
  std::vector<std::string> seen;
  std::vector<Disk> details;
  for (const Disk& disk : options_.list_disks()) {
    auto canonical = ps::canonicalize(disk.mount_point);
    if (!canonical) continue;
    std::string kind;
    if (*canonical == "/") {
      kind = "internal_disk";
    } else {
      for (const auto& prefix : options_.external_prefixes) {
        // Only mounts strictly below a prefix count: with "/media/u", "/media/u/stick" is external
        // and "/media/u" itself is not.
        if (ps::is_within(*canonical, prefix) && !ps::same_path(*canonical, prefix)) kind = "external_disk";
      }
    }
    // Mounts that are neither "/" nor below a prefix, such as /proc, are left out.
    if (kind.empty()) continue;
    if (kind == "internal_disk" && !full) continue;
    if (kind == "external_disk" && !cfg.show_external_disks) continue;
    bool dup = false;
    // A folder can be mounted over more than once; the first entry that passes the filters is
    // kept.
    for (const auto& s : seen) dup = dup || ps::same_path(s, *canonical);
    if (dup) continue;
    FmLocation loc;
    loc.path = ps::client_path(disk.mount_point);
    loc.name = disk.name.empty() ? ps::location_name(loc.path) : base::lossy_utf8(disk.name);
    loc.location_type = kind;
    loc.fs_type = disk.fs_type;
    loc.total_bytes = disk.total_bytes;
    // Both values are unsigned: with 100 total and 120 available the difference would wrap to a
    // huge number, so 0 is reported.
    loc.used_bytes = disk.available_bytes > disk.total_bytes ? 0 : disk.total_bytes - disk.available_bytes;
    out.push_back(std::move(loc));
    seen.push_back(*canonical);
    Disk kept = disk;
    // eject compares with a canonical path, so the stored copy carries that form and not the text
    // from the mount list.
    kept.mount_point = *canonical;
    details.push_back(std::move(kept));
  }
  {
    std::lock_guard lock(disks_mutex_);
    disk_roots_ = std::move(seen);
    disk_details_ = std::move(details);
  }
  // Set after the lists are in place, so a thread that sees true finds them filled.
  disks_warmed_.store(true);
  return out;
}

// Returns none for a message that belongs elsewhere. Nothing is written to the audit here;
// audit_path, denied and op carry what such a record needs.
std::optional<FmOutcome> FileManager::handle(const wire::ClientMessage& request) {
  const std::size_t index = request.index();
  using wire::variant_index;
  const bool ours = index == variant_index<wire::FmList>() || index == variant_index<wire::FmLocations>() ||
                    index == variant_index<wire::FmEject>() || index == variant_index<wire::FmMkdir>() ||
                    index == variant_index<wire::FmRename>() || index == variant_index<wire::FmDelete>();
  if (!ours) return std::nullopt;
  // Indexed by the variant position, so the tag table has to follow the order of the message
  // types.
  const std::string_view command = wire::kTags[index];
  const config::FmConfig cfg = load_config();
  if (!cfg.enabled) return FmOutcome{reply::fm_error(command, "file_manager_disabled"), std::nullopt, false, FmOp::List};

  if (auto* m = std::get_if<wire::FmList>(&request)) {
    return handle_list(m->path.empty() ? std::nullopt : std::optional<std::string_view>(m->path));
  }
  if (std::holds_alternative<wire::FmLocations>(request)) return locations();
  if (auto* m = std::get_if<wire::FmEject>(&request)) return eject(m->path);

  const AccessPolicy policy = host_policy();
  std::expected<void, FsError> result;
  std::string path;
  FmOp op = FmOp::List;
  if (auto* m = std::get_if<wire::FmMkdir>(&request)) {
    result = ops::mkdir(policy, m->path);
    path = m->path;
    op = FmOp::CreateFolder;
  } else if (auto* m = std::get_if<wire::FmRename>(&request)) {
    result = ops::rename(policy, m->path, m->new_path);
    // A rename is audited, and its folder listed, under the new path.
    path = m->new_path;
    op = FmOp::Rename;
  } else if (auto* m = std::get_if<wire::FmDelete>(&request)) {
    // A configured "permanent" or "trash" overrides the request. Under any other mode the
    // request's flag decides, and a missing flag means trash.
    bool permanent = cfg.delete_mode == "permanent" ||
                     (cfg.delete_mode != "trash" && m->permanent.value_or(false));
    result = permanent ? ops::delete_permanent(policy, m->path) : platform::move_to_trash(policy, m->path);
    path = m->path;
    op = FmOp::Delete;
  }
  FmOutcome out;
  out.reply = handle_mutate(result, path, command);
  out.op = op;
  if (result) {
    out.audit_path = path;
  } else if (result.error().kind == FsError::Kind::Path ||
             (result.error().kind == FsError::Kind::Io && io_code(result.error().io) == "permission_denied")) {
    out.audit_path = path;
    out.denied = true;
  }
  return out;
}

FmOutcome FileManager::handle_list(std::optional<std::string_view> path) {
  const AccessPolicy policy = host_policy();
  std::string folder;
  if (path && !path->empty()) folder = *path;
  else if (!policy.roots.empty()) folder = ps::client_path(policy.roots.front());
  auto listed = ops::list_dir(policy, folder);
  FmOutcome out;
  out.op = FmOp::List;
  if (!listed) {
    const std::string_view code = error_code(listed.error());
    out.reply = reply::fm_error("fmList", code);
    if (is_access_denied(code)) {
      out.audit_path = folder;
      out.denied = true;
    }
    return out;
  }
  std::vector<FmEntry> entries;
  entries.reserve(listed->size());
  for (const auto& e : *listed) {
    // Hides files that carry the suffix of unfinished uploads, such as "report.pdf.part". A folder
    // with such a name is still shown.
    if (!e.is_dir && e.name.ends_with(kPartSuffix)) continue;
    entries.push_back(e.to_fm());
  }
  out.reply = reply::fm_list(folder, entries);
  return out;
}

// A successful change is answered with a listing, so the viewer needs no second request. Only the
// reply text of that listing is used; its audit fields are dropped. If the parent cannot be
// listed, the reply is the listing's error although the change was made.
std::string FileManager::handle_mutate(const std::expected<void, FsError>& result, std::string_view path,
                                       std::string_view command) {
  if (!result) return reply::fm_error(command, error_code(result.error()));
  std::string parent = ps::parent_of(path);
  if (parent.empty()) return handle_list(std::nullopt).reply;
  return handle_list(parent).reply;
}

FmOutcome FileManager::locations() {
  const config::FmConfig cfg = load_config();
  std::vector<FmLocation> list;
  if (auto home = home_dir()) list.push_back({ps::last_component(*home), ps::client_path(*home), "home", {}, {}, {}});
  for (const auto& r : cfg.roots) {
    if (auto c = ps::canonicalize(r)) {
      std::string text = ps::client_path(*c);
      list.push_back({ps::location_name(text), text, "folder", {}, {}, {}});
    }
  }
  // Each locations request rereads the mounts, which also renews the roots that later policies and
  // ejects rely on.
  for (auto& d : refresh_disk_roots()) list.push_back(std::move(d));
  return FmOutcome{reply::fm_locations(list, cfg.delete_mode), std::nullopt, false, FmOp::List};
}

// Works only on a disk that the last refresh kept; a volume mounted since then is refused until
// the next one.
FmOutcome FileManager::eject(std::string_view path) {
  FmOutcome out;
  auto canonical = ps::canonicalize(path);
  if (!canonical) {
    out.reply = reply::fm_error("fmEject", "not_found");
    return out;
  }
  std::optional<Disk> disk;
  {
    std::lock_guard lock(disks_mutex_);
    for (const auto& d : disk_details_) {
      // Copied out, so the lock is not held during the unmount, which can take long.
      if (ps::same_path(d.mount_point, *canonical)) disk = d;
    }
  }
  bool external = false;
  for (const auto& prefix : options_.external_prefixes) {
    external = external || (ps::is_within(*canonical, prefix) && !ps::same_path(*canonical, prefix));
  }
  // The prefix test is needed besides the lookup, because the stored disks can include "/" under
  // full access.
  if (!disk || !external || *canonical == "/") {
    out.reply = reply::fm_error("fmEject", "eject_not_allowed");
    return out;
  }
  if (!options_.eject(*disk)) {
    out.reply = reply::fm_error("fmEject", "eject_failed");
    return out;
  }
  {
    std::lock_guard lock(disks_mutex_);
    // Done only after the unmount succeeded. With both entries gone, the next policy no longer has
    // this root, without waiting for a refresh.
    std::erase_if(disk_roots_, [&](const std::string& r) { return ps::same_path(r, *canonical); });
    std::erase_if(disk_details_, [&](const Disk& d) { return ps::same_path(d.mount_point, *canonical); });
  }
  out.reply = reply::fm_ejected(ps::location_name(ps::client_path(*canonical)));
  return out;
}

}  // namespace talvenor::file_manager
