/*
 * Keeps track of partial upload files by viewer and transfer id, so that a later session can
 * continue them. insert registers an upload, park starts its expiry time when the session ends,
 * and claim hands it to a session and stops that time. remove and discard end the tracking. One
 * mutex guards the map, and expired entries are swept on calls rather than by a timer.
 */
#include "file_manager/resume.h"

#include <unistd.h>

#include <vector>

#include "file_manager/path_security.h"

namespace talvenor::file_manager::resume {

namespace {
// Best effort: a file that is already gone or cannot be removed is ignored.
void delete_file(const std::string& path) { (void)::unlink(path.c_str()); }
}  // namespace

// Takes the mutex itself, so the other methods call it before they lock; std::mutex must not be
// locked twice by one thread.
void ResumableUploads::sweep() {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Only parked entries expire, and one parked for exactly 1800 s is still kept.
    if (it->second.parked_at && now - *it->second.parked_at > kParkedLifetime) {
      delete_file(it->second.part_path);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ResumableUploads::insert(const std::string& peer_key, std::uint32_t transfer_id, std::string part_path,
                              std::string final_path, std::string name, std::uint64_t size, SessionToken owner,
                              dev_t dev, ino_t ino) {
  sweep();
  std::lock_guard lock(mutex_);
  Entry entry{std::move(part_path), std::move(final_path), std::move(name), std::nullopt, size, owner, dev, ino};
  // entry is passed as a copy, so it is still whole for the replacement below.
  auto [it, inserted] = entries_.try_emplace(Key{peer_key, transfer_id}, entry);
  if (!inserted) {
    // When the new upload reuses the same part path, deleting the old one would remove the new
    // file.
    if (it->second.part_path != entry.part_path) delete_file(it->second.part_path);
    it->second = std::move(entry);
  }
}

void ResumableUploads::park(const std::string& peer_key, std::uint32_t transfer_id, SessionToken owner) {
  sweep();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key{peer_key, transfer_id});
  // A session that has lost the upload to another cannot park it, and parking twice does not
  // extend the lifetime.
  if (it != entries_.end() && it->second.owner == owner && !it->second.parked_at) it->second.parked_at = now_();
}

ClaimResult ResumableUploads::claim(const std::string& peer_key, std::uint32_t transfer_id, std::uint64_t size,
                                    SessionToken owner) {
  sweep();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key{peer_key, transfer_id});
  if (it == entries_.end()) return NotFound{};
  Entry& e = it->second;
  // A different size means a different file, so the partial data is dropped and the viewer has to
  // start over.
  if (e.size != size) {
    delete_file(e.part_path);
    entries_.erase(it);
    return NotFound{};
  }
  // A parked upload goes to whichever session asks; a live one only to its present owner, and
  // others get NotReady until it is parked.
  if (e.parked_at || e.owner == owner) {
    e.owner = owner;
    e.parked_at.reset();
    return Claimed{e.part_path, e.final_path, e.name, e.dev, e.ino};
  }
  return NotReady{};
}

// Leaves the part file on disk, unlike discard.
void ResumableUploads::remove(const std::string& peer_key, std::uint32_t transfer_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(Key{peer_key, transfer_id});
}

void ResumableUploads::discard(const std::string& peer_key, std::uint32_t transfer_id) {
  std::optional<std::string> part;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(Key{peer_key, transfer_id});
    if (it == entries_.end()) return;
    part = it->second.part_path;
    entries_.erase(it);
  }
  // The path was copied out so that the file is deleted without holding the mutex.
  delete_file(*part);
}

bool ResumableUploads::is_tracked_path(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, e] : entries_) {
    if (path_security::same_path(e.part_path, path)) return true;
  }
  return false;
}

std::size_t ResumableUploads::count_for(const std::string& peer_key) {
  sweep();
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Keys sort by viewer, then id, so a viewer's entries lie together, starting at id 0 or above.
  for (auto it = entries_.lower_bound(Key{peer_key, 0}); it != entries_.end() && it->first.first == peer_key; ++it) ++n;
  return n;
}

// Does not sweep, so expired entries may still be counted.
std::size_t ResumableUploads::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace talvenor::file_manager::resume
