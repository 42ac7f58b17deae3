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

// The build's key, or the one TALVENOR_STORE_KEY names (for another cloud,
// as TALVENOR_API_BASE names its address).
PublicKey default_store_key();

// Write the two cache files from the memory caches.
void persist_index();
void persist_details();

}  // namespace detail

}  // namespace talvenor::modules::catalog
