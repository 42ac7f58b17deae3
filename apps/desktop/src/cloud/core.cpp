#include "cloud/core.h"

#include "app/app.h"
#include "cloud/app_config.h"
#include "cloud/registrar.h"
#include "cloud/session.h"
#include "cloud/state_parts.h"
#include "host_session/server_state.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"
#include "talvenor/rt/timer.h"

#include <mutex>

TLOG_TARGET("talvenor_desktop::core");

namespace talvenor::cloud {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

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

void set_server_state(std::shared_ptr<host_session::ServerState> state) {
  const auto held = state_parts();
  auto& cells = held->core;
  std::lock_guard lock(cells.mutex);
  if (!cells.state) cells.state = std::move(state);
}
std::shared_ptr<host_session::ServerState> server_state() {
  const auto held = state_parts();
  auto& cells = held->core;
  std::lock_guard lock(cells.mutex);
  return cells.state;
}

void set_hooks(Hooks hooks) {
  const auto held = state_parts();
  auto& cells = held->core;
  std::lock_guard lock(cells.mutex);
  cells.hooks = std::move(hooks);
}
Hooks hooks() {
  const auto held = state_parts();
  auto& cells = held->core;
  std::lock_guard lock(cells.mutex);
  return cells.hooks;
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
  if (auto restore = hooks().restore_catalog) co_await rt::spawn_blocking(app::blocking_executor(), std::move(restore));
  if (!session::user_id()) co_await registrar::refresh_and_connect();
  app::detach(watchdog_task());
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

void boot(std::shared_ptr<host_session::ServerState> state) {
  if (state) set_server_state(std::move(state));
  app::detach(startup_task());
}

void on_login() {
  app::detach([]() -> asio::awaitable<void> {
    co_await refresh::refresh_all(true);
    co_await registrar::refresh_and_connect();
  }());
}

void on_logout() {
  app::detach([]() -> asio::awaitable<void> {
    if (auto state = server_state()) {
      state->set_talvenor_id(std::nullopt);
      state->set_talvenor_hash(std::nullopt);
      if (app::handle()) app::emit("talvenor_id_changed", nlohmann::json{{"talvenor_id", nullptr}});
      co_await registrar::stop();
    }
    co_await registrar::refresh_and_connect();
  }());
}

void on_network_online() {
  app::detach([]() -> asio::awaitable<void> {
    co_await refresh::refresh_all(false);
    if (!signaling_connected()) co_await registrar::refresh_and_connect();
  }());
}

void on_two_factor_changed() {
  if (!session::user_id()) return;
  app::detach([]() -> asio::awaitable<void> { (void)co_await session::fetch_profile(); }());
}

}  // namespace talvenor::cloud
