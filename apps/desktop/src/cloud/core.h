// The cloud side's once-initialised globals (the application handle, the LAN
// server's shared state, the version), the event emitter to the pages, the
// start-up task with its watchdog and maintenance pass, and the account hooks.
#pragma once

#include "talvenor/rt/task.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace talvenor::host_session {
class ServerState;
}

namespace talvenor::cloud {

// What the cloud side needs of the running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // To the page of every open window that listens to `event`. Any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Brings the main window forward. Any thread.
  virtual void reveal_main() = 0;
};

// Each is set once; a later value is dropped (the first stays).
void set_app_handle(std::shared_ptr<AppHandle> app);
std::shared_ptr<AppHandle> app_handle();
void set_server_state(std::shared_ptr<host_session::ServerState> state);
std::shared_ptr<host_session::ServerState> server_state();
void set_app_version(std::string version);
// "0.0.0" while unset.
std::string app_version();

// Where the cloud side's detached tasks run; set by boot (or a test).
void set_executor(rt::Executor executor);
// The executor set by boot; none before.
std::optional<rt::Executor> executor();
// The blocking pool for file work of the cloud side (the program's runtime's).
void set_blocking_executor(rt::BlockingExecutor executor);
rt::BlockingExecutor blocking_executor();

// Starts `task` detached on the cloud executor; dropped when none is set.
void detach(boost::asio::awaitable<void> task);

// Sends `event` to every listening page, then to the in-process listeners.
// Dropped silently before the application handle is set, for a name with
// characters other than letters, digits, "-", "/", ":", "_", or a payload
// that is not valid JSON text.
void emit(std::string_view event, const nlohmann::json& payload);
using Listener = std::function<void(const nlohmann::json& payload)>;
void listen(std::string event, Listener listener);

// Stores the globals and starts the start-up task; returns at once.
void boot(std::shared_ptr<AppHandle> app, std::shared_ptr<host_session::ServerState> state, std::string version,
          rt::Executor executor);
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

namespace testing {
// The globals are once-initialised in the program; each test starts afresh.
void reset_globals();
}  // namespace testing

}  // namespace talvenor::cloud
