// The catalog's in-memory caches, shared by its files.
#pragma once

#include "modules/catalog.h"

#include <chrono>
#include <map>
#include <mutex>

namespace talvenor::modules::catalog {

using Clock = std::chrono::steady_clock;

namespace detail {

struct Stamp {
  Clock::time_point at = Clock::now();
  // Set explicitly rather than by moving the time back, which a young
  // monotonic clock may not allow.
  bool stale = false;
  bool fresh() const {
    return !stale && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at).count() <= 59;
  }
};

struct PageEntry {
  std::vector<Json> items;
  Stamp stamp;
  bool has_more = false;
  bool restored = false;
};

struct ItemEntry {
  Json item;
  Stamp stamp;
};

inline std::mutex& pages_mutex() {
  static std::mutex m;
  return m;
}
inline std::map<std::uint32_t, PageEntry>& PAGES() {
  static std::map<std::uint32_t, PageEntry> pages;
  return pages;
}
inline std::mutex& items_mutex() {
  static std::mutex m;
  return m;
}
inline std::map<std::string, ItemEntry, std::less<>>& ITEMS() {
  static std::map<std::string, ItemEntry, std::less<>> items;
  return items;
}

// Write the two cache files from the memory caches.
void persist_index();
void persist_details();

}  // namespace detail

}  // namespace talvenor::modules::catalog
