// The paired-device ledger (paired_devices.json): the devices that may
// reconnect to this host without the PIN, with the tokens this host issued.
//
// Readers get copies from an in-memory cache; every writer holds the write
// lock from its load to the end of its save, so read-modify-write sequences
// never interleave. The file holds tokens: it is written 0600 through ".tmp".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::devices {

enum class PairingOrigin : std::uint8_t { Pin, Cloud };

struct PairedDevice {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> token;
  std::uint64_t paired_at = 0;
  std::uint64_t last_connected = 0;
  std::optional<std::string> os;
  std::optional<std::string> last_ip;
  std::uint32_t connection_count = 0;
  PairingOrigin origin = PairingOrigin::Pin;
  std::optional<std::uint64_t> account_id;
  std::optional<std::uint64_t> pairing_id;
  std::optional<std::uint64_t> device_db_id;
  std::optional<std::string> talvenor_id;
  std::optional<std::uint8_t> status_id;
  std::optional<std::uint8_t> fail_reason_id;
  bool delete_pending = false;
  bool remove_all = false;
  std::optional<std::uint64_t> deleted_at;

  bool live() const { return !delete_pending; }
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

struct TokenCheck {
  enum class Kind : std::uint8_t { Valid, Locked, Deleted, NotFound };
  Kind kind = Kind::NotFound;
  std::optional<PairedDevice> device;  // Valid only
};

struct GrantOutcome {
  enum class Kind : std::uint8_t { Granted, NotPaired, AccountMismatch };
  Kind kind = Kind::NotPaired;
  std::string token;                      // Granted only
  std::optional<std::uint64_t> pairing_id;  // Granted only
};

enum class RemoveOutcome : std::uint8_t { MarkedForCloud, Removed, NotFound };

// File form: a two-space pretty array, every key written (absent as null).
std::string serialize_ledger(const std::vector<PairedDevice>& devices);
// Only deviceId and deviceName are required; a wrong type, an unknown origin
// or anything but an array makes the whole text unreadable.
std::optional<std::vector<PairedDevice>> parse_ledger(std::string_view text);

// 64 bytes of the system's secure random source as 128 lowercase hex digits.
std::string generate_token();

class Ledger {
 public:
  // The account the pairing sync runs for (none: not signed in).
  using AccountSource = std::function<std::optional<std::uint64_t>()>;
  using NowMs = std::function<std::uint64_t()>;

  Ledger(std::filesystem::path file, AccountSource current_account, NowMs now_ms);

  const std::filesystem::path& file() const { return file_; }

  // A copy of the whole list; the file is read once per run.
  std::vector<PairedDevice> load();
  // Callers hold write_lock().
  void save(const std::vector<PairedDevice>& devices);
  std::mutex& write_lock() { return write_lock_; }

  // A PIN pairing: replaces every entry of the device, returns the new token.
  std::string pair_device(const std::string& device_id, const std::string& device_name,
                          const std::optional<std::string>& os);
  TokenCheck check_token(std::string_view token);
  // Whether `content` holds any token of the ledger: a copy of the ledger,
  // or another name of an older version of its file, gives them away.
  bool mentions_token(std::string_view content);
  bool is_paired_active(std::string_view device_id);
  // The token this host issued to the active entry of the device; none
  // when it is not paired and active or holds no token.
  std::optional<std::string> active_token(std::string_view device_id);
  bool same_account(std::string_view device_id, std::optional<std::uint64_t> remote_account,
                    std::optional<std::uint64_t> own_account);
  GrantOutcome try_grant_token(std::string_view device_id);
  bool rename_paired(std::string_view device_id, const std::string& new_name);
  RemoveOutcome remove_paired(std::string_view device_id, bool remove_all);
  void record_connection(std::string_view device_id, const std::string& address);
  void update_last_connected(std::string_view device_id);
  // 0 or a time not before the entry's pairing removes it.
  bool apply_remote_remove(std::string_view device_id, std::uint64_t command_time_ms);
  void apply_reconcile(const std::vector<std::pair<std::string, bool>>& belongs, std::uint64_t account);
  // Runs `change` under the write lock between a load and a save.
  void with_ledger(const std::function<void(std::vector<PairedDevice>&)>& change);

 private:
  bool active(const PairedDevice& d, std::optional<std::uint64_t> current) const;
  std::vector<PairedDevice> read_file();

  std::filesystem::path file_;
  AccountSource current_account_;
  NowMs now_ms_;
  std::mutex write_lock_;
  std::shared_mutex cache_mutex_;
  std::optional<std::vector<PairedDevice>> cache_;
};

// The ledger of the devices::State in use (see devices/state.h), in the
// configuration directory; holding it keeps that state's parts. The account
// source starts as "not signed in" until the account sync installs its own.
std::shared_ptr<Ledger> ledger();
void set_current_account_source(Ledger::AccountSource source);
// The signed-in account as the installed source tells it; none: signed out.
std::optional<std::uint64_t> current_account();

}  // namespace talvenor::devices
