// The pairing sync: keeps the paired-device ledger in step with the
// account's pairings in the cloud. The configuration (which account, which
// token) comes from every registration round; triggers from the signaling
// client, the LAN server, renames, the pages and a 300-second period start
// one cycle at a time; the outbox (pending_events.json) keeps events for the
// cloud across restarts until a cycle has delivered them.
#pragma once

#include "base/installed.h"
#include "devices/ledger.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace talvenor::host_session {
class ServerState;
}
namespace talvenor::rt {
class Clock;
}

namespace talvenor::cloud::cloud_sync {

// What the sync keeps for the process: the configuration, the status, the
// outbox, the trigger state and the hooks. The functions here use the State
// in use (see base::Installed); without one each call starts from a fresh
// state and keeps nothing. The program holds one from its first step to its
// exit; a test makes its own.
struct Parts;
using State = base::Owner<Parts>;

// ---- requests --------------------------------------------------------------

struct NetworkError {
  std::string description;
};
struct HttpError {
  std::uint16_t status = 0;
  std::string message;
};
struct ApiError {
  std::variant<NetworkError, HttpError> error;
  // "ag hatasi: {}" or "http {}: {}".
  std::string describe() const;
  // The HTTP status, none for a network failure.
  std::optional<std::uint16_t> status() const;
};
using ApiResult = std::expected<nlohmann::json, ApiError>;

// One request with `token` as the bearer; the body (null when empty or not
// JSON) of a status up to 399, else the error.
boost::asio::awaitable<ApiResult> api_request(std::string method, std::string path, std::optional<nlohmann::json> body,
                                              std::string token);
// The envelope {device_uuid, payload, type_id} to "/device/event".
boost::asio::awaitable<ApiResult> post_event(std::uint8_t type, nlohmann::json payload, std::string token,
                                             std::string device_id);

// ---- configuration and status ----------------------------------------------

struct Snapshot {
  std::string token;
  std::uint64_t account = 0;
  std::string device_id;
};

// After every registration round: the session's token and user id when
// signed in (neither for a guest), this device's id and the server state.
void configure(std::optional<std::string> session_token, std::optional<std::uint64_t> account_id,
               std::string device_id, std::shared_ptr<host_session::ServerState> state);
bool is_enabled();
std::optional<std::uint64_t> current_account();
std::optional<Snapshot> snapshot();

struct SyncStatus {
  bool enabled = false;
  std::optional<std::uint64_t> last_sync_at;
  bool last_success = false;
  std::optional<std::uint64_t> last_attempt_at;
  std::optional<std::string> last_error;
};
SyncStatus status_snapshot();
// Keys in the table's order (the command's reply).
nlohmann::ordered_json to_json(const SyncStatus& s);
// "cloud_sync_status" with the status, keys sorted.
void notify_sync_status();
void record_failure(const ApiError& error);

// ---- the outbox ------------------------------------------------------------

struct OutboxEntry {
  std::uint8_t kind = 0;
  nlohmann::json payload;
  std::uint64_t seq = 0;
};
void outbox_set(std::uint8_t kind, nlohmann::json payload);
std::vector<OutboxEntry> outbox_entries();
// Removes the kind's entry only while its number is still `seq`.
void outbox_clear_if(std::uint8_t kind, std::uint64_t seq);

// ---- events to the pages ---------------------------------------------------

void emit_event(std::string_view name, nlohmann::json payload);
void notify_devices_changed();

// ---- triggers --------------------------------------------------------------

void trigger_sync(std::string_view reason);
void trigger_manual_sync();
void trigger_transport_sync();
void on_pairings_changed_signal();
void on_pin_paired(const std::string& device_id);
void on_self_renamed(const std::string& name);

// ---- the cycle -------------------------------------------------------------

struct SyncDevice {
  std::optional<std::string> device_uuid;
  std::optional<std::string> name;
  std::optional<std::string> os;
  std::optional<std::string> talvenor_id;
};
struct SyncRow {
  std::uint64_t id = 0;
  std::uint8_t status_id = 0;
  std::optional<std::uint8_t> fail_reason_id;
  std::uint64_t viewer_device_id = 0;
  std::optional<std::string> updated_at;
  std::optional<SyncDevice> viewer;
};
struct ParsedRows {
  std::vector<SyncRow> rows;
  // The member was there and an array.
  bool present = false;
  // Elements that did not decode (each skipped).
  std::size_t skipped = 0;
};
// The rows under `data.<key>`, each decoded on its own.
ParsedRows parse_rows(const nlohmann::json& body, std::string_view key);

struct SyncApply {
  std::vector<std::string> re_report;
  std::map<std::string, std::uint64_t> pairing_ids;
  bool changed = false;
  bool slot_opened = false;
};
// Under the ledger's write lock. `drop_unseen` runs the step that drops the
// account's cloud entries the cloud no longer lists: only when the list came
// whole.
SyncApply apply_sync_rows(std::uint64_t account, const std::vector<SyncRow>& pairings,
                          const std::vector<SyncRow>& removed, bool drop_unseen);

boost::asio::awaitable<void> run_sync_cycle();

// "WINDOWS", "MACOS", "LINUX", "IOS" or "ANDROID".
std::string report_os(const std::optional<std::string>& os);
// RFC 3339 to unix ms; none when it does not read, 0 before the epoch.
std::optional<std::uint64_t> rfc3339_ms(std::string_view text);

// ---- reports and the login flow --------------------------------------------

boost::asio::awaitable<void> report_paired(std::string device_id);
boost::asio::awaitable<void> report_result(std::uint64_t pairing_id, std::uint8_t status_id,
                                           std::optional<std::uint8_t> fail_reason_id);
boost::asio::awaitable<void> run_login_flow();
void on_member_renamed(const std::string& device_id, const std::string& name);
boost::asio::awaitable<void> notify_name_updated(std::string name);

// ---- wiring ----------------------------------------------------------------

// How this device's name and its LAN announcement follow a rename the
// cloud ordered: start-up installs the LAN service's re-registration.
using Reannounce = std::function<void(const std::string& name)>;
void set_reannounce(Reannounce reannounce);

namespace testing {
// The clock of the state in use's periods and debounces (default: the rt
// default clock).
void set_clock(rt::Clock* clock);
// Cycles the state in use has run.
std::uint64_t cycles_run();
}  // namespace testing

}  // namespace talvenor::cloud::cloud_sync
