// The parts of a cloud_sync::State, and the sync's functions on the parts a
// caller holds: a cycle or a task keeps the parts it started with, so a state
// made later (a test's next one) never sees its work.
#pragma once

#include "cloud/cloud_sync/cloud_sync.h"

#include "talvenor/rt/clock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace talvenor::cloud::cloud_sync {
namespace detail {

struct CloudConfig {
  std::optional<std::uint64_t> account_id;
  std::string device_id;
  std::optional<std::string> session_token;
  bool sync_enabled = false;
};

}  // namespace detail

struct Parts : std::enable_shared_from_this<Parts> {
  std::shared_mutex config_mutex;
  std::optional<detail::CloudConfig> config;

  std::mutex server_mutex;
  std::shared_ptr<host_session::ServerState> server;  // set once

  std::mutex status_mutex;
  SyncStatus status;  // `enabled` is filled in by the copy

  std::mutex outbox_mutex;
  std::optional<std::map<std::uint8_t, std::pair<nlohmann::json, std::uint64_t>>> outbox;
  std::atomic<std::uint64_t> outbox_seq{0};

  std::atomic<bool> busy{false};
  std::atomic<bool> again{false};
  std::atomic<std::uint64_t> last_start_ms{0};
  std::atomic<std::uint64_t> manual_last_ms{0};
  std::atomic<bool> manual_deferred{false};
  std::atomic<bool> periodic_started{false};
  std::atomic<std::uint64_t> cycles{0};

  std::mutex hooks_mutex;
  rt::Clock* clock = nullptr;
  Reannounce reannounce;
};

namespace detail {

using Held = std::shared_ptr<State::Parts>;

// The parts in use, or fresh ones that keep nothing.
Held parts();

rt::Clock& clock(State::Parts& s);
// Wall-clock ms of the sync's clock; 0 before the epoch.
std::uint64_t now_ms(State::Parts& s);
std::shared_ptr<host_session::ServerState> server(State::Parts& s);
// The server state's ledger, else the devices state's; either is kept while
// held.
std::shared_ptr<devices::Ledger> ledger(State::Parts& s);

bool is_enabled(State::Parts& s);
std::optional<std::uint64_t> current_account(State::Parts& s);
std::optional<Snapshot> snapshot(State::Parts& s);
SyncStatus status_snapshot(State::Parts& s);
void notify_sync_status(State::Parts& s);
void record_failure(State::Parts& s, const ApiError& error);

void outbox_set(State::Parts& s, std::uint8_t kind, nlohmann::json payload);
std::vector<OutboxEntry> outbox_entries(State::Parts& s);
void outbox_clear_if(State::Parts& s, std::uint8_t kind, std::uint64_t seq);

void emit_event(State::Parts& s, std::string_view name, nlohmann::json payload);
void notify_devices_changed(State::Parts& s);

void trigger_sync(const Held& s, std::string_view reason);
SyncApply apply_sync_rows(State::Parts& s, std::uint64_t account, const std::vector<SyncRow>& pairings,
                          const std::vector<SyncRow>& removed, bool drop_unseen);

boost::asio::awaitable<void> run_sync_cycle(Held s);
boost::asio::awaitable<void> report_paired(Held s, std::string device_id);
boost::asio::awaitable<void> report_result(Held s, std::uint64_t pairing_id, std::uint8_t status_id,
                                           std::optional<std::uint8_t> fail_reason_id);
boost::asio::awaitable<void> run_login_flow(Held s);
boost::asio::awaitable<void> notify_name_updated(Held s, std::string name);

}  // namespace detail
}  // namespace talvenor::cloud::cloud_sync
