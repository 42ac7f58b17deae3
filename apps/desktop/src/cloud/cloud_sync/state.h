// The pairing sync's process-wide state, shared by its rooms.
#pragma once

#include "cloud/cloud_sync/cloud_sync.h"

#include "talvenor/rt/clock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace talvenor::cloud_sync::detail {

struct CloudConfig {
  std::optional<std::uint64_t> account_id;
  std::string device_id;
  std::optional<std::string> session_token;
  bool sync_enabled = false;
};

struct State {
  std::shared_mutex config_mutex;
  std::optional<CloudConfig> config;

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

State& state();
rt::Clock& clock();
// Wall-clock ms of the sync's clock; 0 before the epoch.
std::uint64_t now_ms();
std::shared_ptr<host_session::ServerState> server();
// The server state's ledger, else the process's.
devices::Ledger& ledger();

}  // namespace talvenor::cloud_sync::detail
