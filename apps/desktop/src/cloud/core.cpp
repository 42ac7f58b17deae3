#include "cloud/core.h"

#include "cloud/app_config.h"
#include "cloud/registrar.h"
#include "cloud/session.h"
#include "host_session/server_state.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"
#include "talvenor/rt/clock.h"
#include "talvenor/webview/app.h"
#include "modules/catalog.h"

#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>
#include <vector>

TLOG_TARGET("talvenor_desktop::core");

namespace talvenor::cloud {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Globals {
  std::mutex mutex;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<host_session::ServerState> state;
  std::optional<std::string> version;
  std::optional<rt::Executor> executor;
  std::optional<rt::BlockingExecutor> blocking;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
};

Globals& globals() {
  static auto* g = new Globals();
  return *g;
}

// The refresh table: one entry, the application configuration.
struct RefreshEntry {
  const char* name;
  asio::awaitable<void> (*refresh)(bool force);
  bool (*fresh)();
  bool needs_account;
};

asio::awaitable<void> refresh_app_config(bool force) { co_await app_config::refresh(force); }

constexpr RefreshEntry kRefreshTable[] = {
    {"app_config", &refresh_app_config, &app_config::has_fetched, false},
};

}  // namespace

void set_app_handle(std::shared_ptr<AppHandle> app) {
  std::lock_guard lock(globals().mutex);
  if (!globals().app) globals().app = std::move(app);
}
std::shared_ptr<AppHandle> app_handle() {
  std::lock_guard lock(globals().mutex);
  return globals().app;
}
void set_server_state(std::shared_ptr<host_session::ServerState> state) {
  std::lock_guard lock(globals().mutex);
  if (!globals().state) globals().state = std::move(state);
}
std::shared_ptr<host_session::ServerState> server_state() {
  std::lock_guard lock(globals().mutex);
  return globals().state;
}
void set_app_version(std::string version) {
  std::lock_guard lock(globals().mutex);
  if (!globals().version) globals().version = std::move(version);
}
std::string app_version() {
  std::lock_guard lock(globals().mutex);
  return globals().version.value_or("0.0.0");
}
void set_executor(rt::Executor executor) {
  std::lock_guard lock(globals().mutex);
  if (!globals().executor) globals().executor = std::move(executor);
}

std::optional<rt::Executor> executor() {
  std::lock_guard lock(globals().mutex);
  return globals().executor;
}

void set_blocking_executor(rt::BlockingExecutor executor) {
  std::lock_guard lock(globals().mutex);
  if (!globals().blocking) globals().blocking.emplace(std::move(executor));
}

rt::BlockingExecutor blocking_executor() {
  std::lock_guard lock(globals().mutex);
  if (globals().blocking) return *globals().blocking;
  // Before boot (tests): a small pool of the module's own.
  static auto* pool = new boost::asio::thread_pool(1);
  return pool->get_executor();
}

void detach(asio::awaitable<void> task) {
  std::optional<rt::Executor> executor;
  {
    std::lock_guard lock(globals().mutex);
    executor = globals().executor;
  }
  if (!executor) return;
  rt::spawn(*executor, std::move(task)).detach();
}

void emit(std::string_view event, const nlohmann::json& payload) {
  auto app = app_handle();
  if (!app) return;
  if (!webview::is_valid_event_name(event)) return;
  try {
    (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  try {
    app->emit(event, payload);
  } catch (const std::exception&) {
    return;  // the pages missed it; the in-process listeners do too
  }
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(globals().mutex);
    if (auto it = globals().listeners.find(event); it != globals().listeners.end()) listeners = it->second;
  }
  for (const Listener& l : listeners) l(payload);
}

void listen(std::string event, Listener listener) {
  std::lock_guard lock(globals().mutex);
  globals().listeners[std::move(event)].push_back(std::move(listener));
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

bool signaling_connected() {
  auto state = server_state();
  return state && state->signaling_connected.load();
}

namespace refresh {

asio::awaitable<void> refresh_all(bool force) {
  const bool signed_in = session::user_id().has_value();
  for (const RefreshEntry& e : kRefreshTable) {
    if (e.needs_account && !signed_in) continue;
    co_await e.refresh(force);
  }
}

asio::awaitable<void> refresh_stale() {
  const bool signed_in = session::user_id().has_value();
  for (const RefreshEntry& e : kRefreshTable) {
    if (e.needs_account && !signed_in) continue;
    if (e.fresh()) continue;
    co_await e.refresh(false);
  }
}

}  // namespace refresh

asio::awaitable<void> watchdog_task() {
  for (;;) {
    co_await rt::sleep_for(30s);
    if (!signaling_connected()) co_await registrar::refresh_and_connect();
    co_await refresh::refresh_stale();
  }
}

asio::awaitable<void> startup_task() {
  co_await app_config::start();
  co_await session::restore_from_disk();
  co_await rt::spawn_blocking(blocking_executor(), [] { modules::catalog::restore_from_disk(); });
  if (!session::user_id()) co_await registrar::refresh_and_connect();
  detach(watchdog_task());
  for (;;) {
    co_await rt::sleep_for(1800s);
    if (!session::user_id()) continue;
    const bool fetched = (co_await session::fetch_profile()).has_value();
    const bool verified = fetched || session::user_id().has_value();
    LOG_INFO("[Core] periyodik bakim turu: verify={}", verified ? "ok" : "BASARISIZ");
    if (!verified) continue;
    if (signaling_connected()) continue;
    co_await registrar::refresh_and_connect();
  }
}

void boot(std::shared_ptr<AppHandle> app, std::shared_ptr<host_session::ServerState> state, std::string version,
          rt::Executor executor) {
  set_app_handle(std::move(app));
  if (state) set_server_state(std::move(state));
  set_app_version(std::move(version));
  set_executor(std::move(executor));
  detach(startup_task());
}

void on_login() {
  detach([]() -> asio::awaitable<void> {
    co_await refresh::refresh_all(true);
    co_await registrar::refresh_and_connect();
  }());
}

void on_logout() {
  detach([]() -> asio::awaitable<void> {
    if (auto state = server_state()) {
      state->set_talvenor_id(std::nullopt);
      state->set_talvenor_hash(std::nullopt);
      if (app_handle()) emit("talvenor_id_changed", nlohmann::json{{"talvenor_id", nullptr}});
      co_await registrar::stop();
    }
    co_await registrar::refresh_and_connect();
  }());
}

void on_network_online() {
  detach([]() -> asio::awaitable<void> {
    co_await refresh::refresh_all(false);
    if (!signaling_connected()) co_await registrar::refresh_and_connect();
  }());
}

void on_two_factor_changed() {
  if (!session::user_id()) return;
  detach([]() -> asio::awaitable<void> { (void)co_await session::fetch_profile(); }());
}

namespace testing {
void reset_globals() {
  std::lock_guard lock(globals().mutex);
  globals().app.reset();
  globals().state.reset();
  globals().version.reset();
  globals().executor.reset();
  globals().blocking.reset();
  globals().listeners.clear();
}
}  // namespace testing

}  // namespace talvenor::cloud
