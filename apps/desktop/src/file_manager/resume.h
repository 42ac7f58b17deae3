// Uploads that outlive their session: the partial file of an upload whose
// session ended is kept for 1800 s, so that the next session of the same
// viewer can continue it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace talvenor::file_manager::resume {

using Clock = std::chrono::steady_clock;

// Which host session owns an upload; two live sessions never share one.
using SessionToken = std::uint64_t;

struct Entry {
  std::string part_path;
  std::string final_path;
  std::string name;
  std::optional<Clock::time_point> parked_at;
  std::uint64_t size = 0;
  SessionToken owner = 0;
  // The part file as created, so a resume continues that very file.
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Claimed {
  std::string part_path;
  std::string final_path;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};
struct NotReady {};
struct NotFound {};
using ClaimResult = std::variant<Claimed, NotReady, NotFound>;

class ResumableUploads {
 public:
  static constexpr std::chrono::seconds kParkedLifetime{1800};

  explicit ResumableUploads(std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : now_(std::move(now)) {}

  void insert(const std::string& peer_key, std::uint32_t transfer_id, std::string part_path, std::string final_path,
              std::string name, std::uint64_t size, SessionToken owner, dev_t dev, ino_t ino);
  void park(const std::string& peer_key, std::uint32_t transfer_id, SessionToken owner);
  ClaimResult claim(const std::string& peer_key, std::uint32_t transfer_id, std::uint64_t size, SessionToken owner);
  void remove(const std::string& peer_key, std::uint32_t transfer_id);
  void discard(const std::string& peer_key, std::uint32_t transfer_id);
  bool is_tracked_path(const std::string& path) const;
  void sweep();
  // Entries of one viewer, parked ones included; expired ones go first.
  std::size_t count_for(const std::string& peer_key);

  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::uint32_t>;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace talvenor::file_manager::resume
