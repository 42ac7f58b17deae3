// The tamper-evident audit log (device_audit.json): per remote device its
// logins and file-manager actions. Each row written while the key is there
// carries a keyed tag over a canonical binary text, each device's list one
// over its rows in order, the file one over the devices' lists and the clear
// events, and the header one over the key's id, creation time and the file
// version, so the next start can tell edited, untagged, deleted, reordered
// or foreign rows. The key lives in the secret store, never in the
// log. Read and verified once per process, then held in memory; every change
// rewrites the whole file.
#pragma once

#include "base/installed.h"
#include "devices/accept_policy.h"
#include "identity/secret_store.h"
#include "settings/audit.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::identity::audit {

struct LoginEntry {
  std::uint64_t t = 0;  // unix seconds
  std::uint8_t x = 0;   // 0 LAN, 1 cloud signaling
  std::uint8_t a = 0;   // 0 approved, 1 auto, 2 same account, 3 connected, 4 rejected
  std::optional<std::uint8_t> k;  // kinds: 1 general, 2 tunnel
  std::optional<std::string> m;   // tag
  friend bool operator==(const LoginEntry&, const LoginEntry&) = default;
};

struct FmEntry {
  std::uint64_t t = 0;
  std::uint8_t o = 0;  // 1 upload, 2 download, 3 delete, 4 rename, 5 create folder, 6 view folder, 7 key forwarding
  std::string p;
  std::uint8_t r = 0;  // 1 denied
  std::optional<std::string> m;
  friend bool operator==(const FmEntry&, const FmEntry&) = default;
};

struct DeviceAudit {
  std::optional<LoginEntry> first;
  std::vector<LoginEntry> l;
  std::vector<FmEntry> f;
  friend bool operator==(const DeviceAudit&, const DeviceAudit&) = default;
};

// A clearing of the log, kept in the log itself so that the clearing shows.
struct ClearEvent {
  enum class What : std::uint8_t { Cleared = 1, DeviceRemoved = 2, SwitchedOff = 3 };
  std::uint64_t t = 0;
  What what = What::Cleared;
  std::string uuid;  // the removed device's id; empty otherwise
  std::optional<std::string> m;
  friend bool operator==(const ClearEvent&, const ClearEvent&) = default;
};

struct IntegrityIssue {
  std::string uuid;
  // "first", "login", "fm" (a row), "list" (a device's row list: a row
  // deleted, added or moved within it), "devices" (a device's whole list
  // deleted or added), "clear" (a clear event)
  std::string bucket;
  std::uint64_t t = 0;
  std::string detail;  // "missing_mac", "bad_mac"
  friend bool operator==(const IntegrityIssue&, const IntegrityIssue&) = default;
};

struct IntegrityState {
  std::string key = "ok";  // "ok", "unavailable", "key_changed"
  std::optional<std::string> prev_kid;
  bool header_tampered = false;
  std::uint64_t legacy_rows = 0;
  std::vector<IntegrityIssue> issues;
  // Where the key is kept; none without a key.
  std::optional<identity::secret_store::Backend> key_store;
  // The key's store knew of a later file than the one found (an older copy
  // put back), or of a file that is gone; the sequence numbers concerned.
  bool rolled_back = false;
  bool file_missing = false;
  std::uint64_t found_seq = 0;
  std::uint64_t expected_seq = 0;
  // The clearings of the log, oldest first.
  std::vector<ClearEvent> clears;
};

nlohmann::ordered_json to_json(const LoginEntry& e);
nlohmann::ordered_json to_json(const FmEntry& e);
nlohmann::ordered_json to_json(const DeviceAudit& d);
// {key, prevKid when present, headerTampered, legacyRows, issues, keyStore,
// tamperEvidentAgainst ("no_keyring_access", "no_config_dir_access" for the
// key file beside the log, null without a key), rolledBack, fileMissing,
// expectedSeq and foundSeq when either holds,
// clears: [{t, what: "cleared" | "device_removed" | "switched_off", uuid}]}
nlohmann::ordered_json to_json(const IntegrityState& s);

// KeyForward: the device's keys went on to the host a viewer window here
// shows (the path is that window).
enum class FmOperation : std::uint8_t {
  Upload = 0,
  Download = 1,
  Delete = 2,
  Rename = 3,
  CreateFolder = 4,
  ViewFolder = 5,
  KeyForward = 6
};

// The recorders. An empty device id or a disabled log records nothing.
void log_login(const std::string& device_id, std::uint8_t x, std::uint8_t a,
               const std::vector<talvenor::devices::accept_policy::ConnectionKind>& kinds);
void log_fm(const std::string& device_id, FmOperation operation, const std::string& path, bool denied);

// The readers and the clearing of the pages.
std::optional<DeviceAudit> get(const std::string& device_id);
std::optional<DeviceAudit> get_filtered(const std::string& device_id, std::optional<std::uint8_t> op,
                                        const std::optional<std::string>& kind, std::optional<std::uint64_t> since);
IntegrityState integrity();
void warm();
// Both leave a clear event in the log (when the log is on).
void flush();
void remove(const std::string& device_id);
// The log is being switched off: the last thing it records.
void note_switched_off();
std::uint64_t file_size_kb();

// The key's state for the permission rows: not initialised yet, a key, none.
enum class KeyState { NotInitialised, Key, NoKey };
KeyState key_state();

struct LogOptions {
  // Where the key is looked up; none: the Secret Service when one answers,
  // else the key file of the configuration directory.
  std::function<std::unique_ptr<identity::secret_store::Store>()> key_store;
  // Unix seconds for the rows; none: the wall clock.
  std::function<std::uint64_t()> clock;
};

// The process's audit log: the file as loaded, the key with its store and
// the writer of the key's anchor. The functions above use the newest one
// that still lives and, without one, record and read nothing. The program
// holds one from its first step to its exit; a test makes a fresh one where
// a new process would start (see base::Installed).
class Log {
 public:
  explicit Log(LogOptions options = {});
  ~Log();  // once the anchor's last write is done
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
  base::Installed<State> installed_;
};

namespace testing {
// The canonical texts and the tag, for golden tests.
std::string login_text(std::string_view device_id, bool first, const LoginEntry& e);
std::string fm_text(std::string_view device_id, const FmEntry& e);
std::string header_text(std::string_view kid, std::optional<std::uint64_t> kca, std::uint64_t version = 1,
                        std::uint64_t seq = 0);
std::string mac16(const std::string& key, std::string_view text);
}  // namespace testing

}  // namespace talvenor::identity::audit
