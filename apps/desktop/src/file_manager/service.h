// The host's file manager: one per program, shared by every host session.
// It reads its settings afresh for every request, so a saved change applies
// to the next one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_manager/config.h"
#include "file_manager/fd.h"
#include "file_manager/messages.h"
#include "file_manager/ops.h"
#include "file_manager/path_security.h"
#include "file_manager/resume.h"
#include "file_manager/thumbnail.h"
#include "wire/client_message.h"

#include "talvenor/rt/thread_set.h"

namespace talvenor::file_manager {

using path_security::AccessPolicy;
using ReplySink = std::function<void(std::string)>;

enum class FmOp : std::uint8_t { Upload = 0, Download = 1, Delete = 2, Rename = 3, CreateFolder = 4, List = 5 };

struct FmOutcome {
  std::string reply;
  std::optional<std::string> audit_path;
  bool denied = false;
  FmOp op = FmOp::List;
};

// One mounted file system as the system lists it.
struct Disk {
  std::string name;
  std::string fs_type;
  std::string mount_point;
  std::string source;  // the device, for ejecting
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// The mounts of /proc/self/mountinfo with their capacities.
std::vector<Disk> system_disks();
// Unmounts a removable volume through udisks (umount for other sources).
bool system_eject(const Disk& disk);
// The folders below which removable volumes are mounted for this user:
// /media/<user> and /run/media/<user>.
std::vector<std::string> default_external_prefixes();

// The canonical HOME; none when unset or not canonicalisable.
std::optional<std::string> home_dir();
// The name of an upload in progress: its final name with this suffix.
inline constexpr std::string_view kPartSuffix = ".part";

// "permission_denied" and "access_denied".
bool is_access_denied(std::string_view code);

// A file opened once and checked, for a thumbnail or a download.
struct PreparedFile {
  UniqueFd fd;
  std::string path;  // canonical
  std::uint64_t size = 0;
};

struct PreparedUpload {
  std::string part_path;
  std::string final_path;
  UniqueFd file;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct FinalizedUpload {
  std::string path;
  std::string name;
};

struct ServiceOptions {
  std::function<config::FmConfig()> load_config = [] { return config::FmConfig::defaults(); };
  std::function<std::vector<Disk>()> list_disks = system_disks;
  std::function<bool(const Disk&)> eject = system_eject;
  std::vector<std::string> external_prefixes = default_external_prefixes();
  std::shared_ptr<ThumbnailProvider> thumbnails = std::make_shared<ImageCrateProvider>();
  std::function<resume::Clock::time_point()> now = [] { return resume::Clock::now(); };
  // Records one audit row: the remote device, operation, path as requested,
  // refused or not. Start-up connects the audit log.
  std::function<void(const std::string& device_id, FmOp, const std::string& path, bool denied)> audit;
  // Whether a file's content carries this program's secrets (the pairing
  // tokens): such a file is never served, whatever its name or place.
  std::function<bool(std::string_view content)> holds_secrets;
};

class FileManager : public std::enable_shared_from_this<FileManager> {
 public:
  explicit FileManager(ServiceOptions options = {});
  ~FileManager();

  config::FmConfig load_config() const { return options_.load_config(); }
  void audit(const std::string& device_id, FmOp op, const std::string& path, bool denied) const {
    if (options_.audit) options_.audit(device_id, op, path, denied);
  }
  AccessPolicy host_policy();
  // Whether the open file carries this program's secrets by its content.
  bool holds_secrets(int fd, std::uint64_t size) const;
  std::vector<FmLocation> refresh_disk_roots();

  // The six folder-level requests; none for any other message. Blocks.
  std::optional<FmOutcome> handle(const wire::ClientMessage& request);
  FmOutcome handle_list(std::optional<std::string_view> path);
  std::string handle_mutate(const std::expected<void, FsError>& result, std::string_view path,
                            std::string_view command);

  // fmSearchStart and fmSearchCancel; false for any other message.
  bool handle_stream(const wire::ClientMessage& request, const std::string& peer_key, ReplySink sink);

  std::expected<PreparedFile, std::string> prepare_thumbnail(std::string_view path);
  std::expected<PreparedFile, std::string> prepare_download(std::string_view path);
  std::expected<void, std::string> admit_upload();
  // `size` is what the viewer announced: more than the target's file system
  // has free is refused before anything is created.
  std::expected<PreparedUpload, std::string> prepare_upload(std::string_view folder, std::string_view name,
                                                            const std::function<bool(const std::string&)>& is_tracked,
                                                            std::uint64_t size = 0);
  // Whether `size` more bytes fit on the file system of an open descriptor.
  static bool room_for(int fd, std::uint64_t size);
  std::expected<FinalizedUpload, std::string> finalize_part(const std::string& part_path,
                                                            const std::string& target);

  // Downloads running for one viewer across all its sessions.
  void download_started(const std::string& peer_key);
  void download_ended(const std::string& peer_key);
  // What one viewer holds: its running downloads and its registered uploads,
  // parked ones included.
  std::size_t device_transfers(const std::string& peer_key);

  ThumbnailProvider& thumbnails() { return *options_.thumbnails; }
  resume::ResumableUploads& resumable_uploads() { return uploads_; }

  // A search worker's end, and the wait tests and shutdown use.
  bool wait_searches_idle(std::chrono::milliseconds limit);

 private:
  FmOutcome locations();
  FmOutcome eject(std::string_view path);
  std::vector<std::string> disk_roots_copy();

  struct Search;
  void run_search(std::shared_ptr<Search> job);

  ServiceOptions options_;
  resume::ResumableUploads uploads_;

  std::mutex disks_mutex_;
  std::vector<std::string> disk_roots_;
  std::vector<Disk> disk_details_;
  std::atomic<bool> disks_warmed_{false};

  std::mutex downloads_mutex_;
  std::map<std::string, std::size_t> downloads_;

  std::mutex search_mutex_;
  std::condition_variable search_idle_;
  std::size_t searches_running_ = 0;
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<std::atomic<bool>>>> active_;
  rt::ThreadSet search_threads_;
};

// The program's one file manager, which start-up installs; the first one
// installed stays. None before start-up. Kept by the file_manager::State in
// use (file_manager/state.h).
void install_service(std::shared_ptr<FileManager> service);
std::shared_ptr<FileManager> installed_service();

}  // namespace talvenor::file_manager
