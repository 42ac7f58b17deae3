// What the rooms of the audit log share: the canonical texts and their tags,
// the key and its anchor, the file as loaded, and the state it publishes.
#pragma once

#include "identity/audit.h"

#include "talvenor/rt/thread_set.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::identity::audit::detail {

constexpr std::uint64_t kVersion = 3;

// A rollback or deletion of the file found at a start, kept in the log so
// that the next write does not wipe out the evidence.
struct TamperEvent {
  enum class What : std::uint8_t { RolledBack = 1, FileMissing = 2 };
  std::uint64_t t = 0;
  What what = What::RolledBack;
  std::uint64_t found_seq = 0;
  std::uint64_t expected_seq = 0;
  friend bool operator==(const TamperEvent&, const TamperEvent&) = default;
};

// ---- the canonical texts and their tags (audit_text.cpp) ---------------------

std::string hex(const unsigned char* bytes, std::size_t n);
std::optional<std::string> unhex32(std::string_view text);
// The file version is covered from version 2 on, so a file cannot be passed
// off as one from before the list tags; the sequence number from version 3.
std::string header_text(std::string_view kid, std::optional<std::uint64_t> kca, std::uint64_t version,
                        std::uint64_t seq = 0);
std::string login_text(std::string_view id, bool first, const LoginEntry& e);
std::string fm_text(std::string_view id, const FmEntry& e);
// A device's rows in their order: a row deleted, added or moved within the
// device changes it even where every row keeps its own tag.
std::string list_text(std::string_view id, const DeviceAudit& d);
std::string clear_text(const ClearEvent& e);
// Which devices the log holds, with their list tags, its clear events and
// its records of tampering: a device's list deleted or an event taken out
// changes it. Without such records the text is what it was before them.
std::string file_text(const std::map<std::string, std::string>& list_tags, const std::vector<ClearEvent>& clears,
                      const std::vector<TamperEvent>& tampers);
std::string mac16(const std::string& key, std::string_view text);
// Tags compared without leaking where they differ.
bool same_tag(std::string_view a, std::string_view b);
std::string key_id(const std::string& key);

// ---- the key and its anchor (audit_key.cpp) ----------------------------------

// What the key's store said of the last file written.
struct Anchor {
  std::uint64_t seq = 0;
  std::string list_tag;
};

void init_key();
std::optional<std::string> available_key();
std::optional<identity::secret_store::Backend> key_backend();

struct KeyFacts {
  bool found = false;
  std::optional<Anchor> anchor;
};
KeyFacts key_facts();

// Kept in the key's store off the caller's thread.
void write_anchor(Anchor anchor);

// ---- the file (audit_file.cpp) ------------------------------------------------

struct Loaded {
  std::map<std::string, DeviceAudit> devices;
  std::vector<ClearEvent> clears;
  std::vector<TamperEvent> tampers;
  std::uint64_t version = kVersion;
  std::uint64_t seq = 0;  // of the file found, then of the last one written
  std::map<std::string, std::string> list_tags;  // as found in the file
  std::optional<std::string> file_list_tag;
  enum class Found { None, File, Legacy } found = Found::None;
  bool corrupt = false;
  std::string file_kid;
  std::optional<std::uint64_t> file_kca;
  std::string file_hm;
  // Checked under the key: at the load, or once the key arrived after it.
  bool verified = false;
};

struct FileHeader {
  std::optional<std::uint64_t> kca;
  std::string kid;
  std::uint64_t version = kVersion;
  std::uint64_t seq = 0;
  // Without a key the file's own tag is written back unchanged.
  std::string passthrough_hm;
};

bool parse_file(const nlohmann::json& doc, Loaded& out);
// Also the map of a file from before the header.
std::optional<std::map<std::string, DeviceAudit>> devices_of(const nlohmann::json& o,
                                                             std::map<std::string, std::string>* list_tags = nullptr);
// The file as written: under the key with fresh tags (`list_tag` its file
// tag), without it with the header's own.
nlohmann::ordered_json file_json(const Loaded& log, const FileHeader& h, std::uint64_t version, std::uint64_t seq,
                                 const std::optional<std::string>& key, std::string& list_tag);

// ---- the integrity report (audit_integrity.cpp) -------------------------------

// The checks of the file as it was loaded, under the key; publishes the result.
void verify(Loaded& loaded, const std::string& key);
void log_state(const IntegrityState& s);

// ---- the loaded log (audit.cpp) -----------------------------------------------

std::uint64_t now_secs();
void publish(const IntegrityState& s, FileHeader h);

// ---- what a Log holds -----------------------------------------------------

struct KeySlot {
  std::mutex mutex;
  bool initialised = false;
  std::optional<std::string> key;  // 32 bytes
  // The key was in the store already, not made by this process.
  bool found = false;
  std::optional<identity::secret_store::Backend> backend;
  std::shared_ptr<identity::secret_store::Store> store;
  std::optional<Anchor> anchor;
  std::function<std::unique_ptr<identity::secret_store::Store>()> opener;
};

// The anchor goes to the key's store off the writers' path: a Secret Service
// write may wait for an unlock. The newest value wins; one writer at a time.
struct AnchorWriter {
  std::mutex mutex;
  std::condition_variable idle;
  std::optional<Anchor> pending;
  bool busy = false;
  rt::ThreadSet threads;  // one writer at a time; each write is bounded by the store
};

struct Store {
  std::mutex store_mutex;
  std::optional<Loaded> store;
  std::mutex integrity_mutex;
  IntegrityState integrity;
  std::mutex header_mutex;
  FileHeader header;
  std::function<std::uint64_t()> clock;  // set once, at the Log's making
};

// The Log in use; none: the callers record and read nothing.
Log::State* current();

// Of the Log in use; only once current() gave one.
Store& store();
KeySlot& key_slot();
AnchorWriter& anchor_writer();

}  // namespace talvenor::identity::audit::detail

namespace talvenor::identity::audit {

struct Log::State {
  detail::Store store;
  detail::KeySlot key;
  detail::AnchorWriter anchor;
};

}  // namespace talvenor::identity::audit
