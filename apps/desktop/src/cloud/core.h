// The cloud side's once-initialised server state, the start-up task with its
// watchdog and maintenance pass, and the account hooks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::host_session {
class ServerState;
}

namespace talvenor::cloud {

// Set once; a later value is dropped (the first stays).
void set_server_state(std::shared_ptr<host_session::ServerState> state);
std::shared_ptr<host_session::ServerState> server_state();

// What the cloud side asks of the feature modules; set at start-up. An empty
// hook does nothing (no keys).
struct Hooks {
  // Reads the module catalog back from disk; blocking, run on the blocking pool.
  std::function<void()> restore_catalog;
  // The keys of the enabled modules, sent with the registration.
  std::function<std::vector<std::string>()> module_keys;
};
void set_hooks(Hooks hooks);
Hooks hooks();

// Stores the state and starts the start-up task on the application's
// executor (app/app.h, set before); returns at once.
void boot(std::shared_ptr<host_session::ServerState> state);
// The start-up task itself (boot detaches it).
boost::asio::awaitable<void> startup_task();
boost::asio::awaitable<void> watchdog_task();

// Account hooks; each starts a detached task.
void on_login();
void on_logout();
void on_network_online();
void on_two_factor_changed();

// Whether the signaling connection is up (false without a server state).
bool signaling_connected();

// A non-negative integral JSON number (however it was built), else nothing.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value);

namespace refresh {
boost::asio::awaitable<void> refresh_all(bool force);
// One tick of the watchdog's refresh: entries not yet fetched in this run.
boost::asio::awaitable<void> refresh_stale();
}  // namespace refresh

}  // namespace talvenor::cloud
