// Configuration, status, outbox, page events and the triggers.
#include "cloud/cloud_sync/state.h"

#include "app/app.h"
#include "host_session/server_state.h"
#include "identity/identity.h"
#include "settings/fs_util.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"

#include <algorithm>

TLOG_TARGET("cloud_sync");

namespace talvenor::cloud_sync {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using detail::state;

namespace detail {

State& state() {
  static auto* s = new State();
  return *s;
}

rt::Clock& clock() {
  std::lock_guard lock(state().hooks_mutex);
  return state().clock ? *state().clock : rt::default_clock();
}

std::uint64_t now_ms() {
  const auto since = clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::shared_ptr<host_session::ServerState> server() {
  std::lock_guard lock(state().server_mutex);
  return state().server;
}

devices::Ledger& ledger() {
  if (auto s = server()) return s->ledger();
  return devices::ledger();
}

}  // namespace detail

namespace {

using detail::now_ms;

std::filesystem::path outbox_path() { return identity::config_dir() / "pending_events.json"; }

// With the outbox mutex held.
void outbox_load() {
  auto& s = state();
  if (s.outbox) return;
  s.outbox.emplace();
  auto text = fs_util::read_file(outbox_path());
  if (!text) {
    std::uint64_t zero = 0;
    s.outbox_seq.compare_exchange_strong(zero, 1);
    return;
  }
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  std::uint64_t largest = 0;
  for (const auto& [name, value] : doc.items()) {
    if (name.empty() || name.size() > 3 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned kind = static_cast<unsigned>(std::stoul(name));
    if (kind > 255) continue;
    std::uint64_t seq = 0;
    json payload = nullptr;
    if (value.is_object()) {
      if (auto it = value.find("seq"); it != value.end() && it->is_number_unsigned()) seq = it->get<std::uint64_t>();
      if (auto it = value.find("payload"); it != value.end()) payload = *it;
    }
    largest = std::max(largest, seq);
    (*s.outbox)[static_cast<std::uint8_t>(kind)] = {std::move(payload), seq};
  }
  std::uint64_t current = s.outbox_seq.load();
  while (largest >= current && !s.outbox_seq.compare_exchange_weak(current, largest + 1)) {
  }
}

// With the outbox mutex held. Members and their keys in name order.
void outbox_write() {
  json doc = json::object();
  for (const auto& [kind, entry] : *state().outbox) {
    doc[std::to_string(kind)] = json{{"payload", entry.first}, {"seq", entry.second}};
  }
  (void)fs_util::write_file_atomic(outbox_path(), doc.dump());
}

void start_periodic() {
  if (state().periodic_started.exchange(true)) return;
  app::detach([](rt::TimePoint due) -> asio::awaitable<void> {
    for (;;) {
      co_await rt::sleep_until(due, detail::clock());
      trigger_sync("periyodik");
      due = detail::clock().now() + 300s;
    }
  }(detail::clock().now() + 300s));
}

asio::awaitable<void> cycle_runner() {
  auto& s = state();
  for (;;) {
    try {
      co_await run_sync_cycle();
    } catch (const std::exception& e) {
      LOG_WARN("[CloudSync] senkron turu beklenmedik sekilde bitti: {}", e.what());
    }
    s.cycles.fetch_add(1);
    if (s.again.exchange(false)) continue;
    s.busy.store(false);
    // A trigger that found the cycle still busy just before it ended would
    // otherwise wait for the next period.
    if (!s.again.exchange(false)) break;
    if (s.busy.exchange(true)) break;  // another trigger took the turn
  }
}

}  // namespace

// ---- configuration -----------------------------------------------------------

void configure(std::optional<std::string> session_token, std::optional<std::uint64_t> account_id,
               std::string device_id, std::shared_ptr<host_session::ServerState> server_state) {
  auto& s = state();
  {
    std::lock_guard lock(s.server_mutex);
    if (!s.server) s.server = std::move(server_state);
  }
  devices::set_current_account_source([] { return current_account(); });
  detail::CloudConfig next;
  next.device_id = std::move(device_id);
  next.session_token = std::move(session_token);
  if (next.session_token && account_id) {
    next.account_id = account_id;
    next.sync_enabled = true;
  }
  bool changed = false;
  {
    std::unique_lock lock(s.config_mutex);
    changed = !s.config || s.config->sync_enabled != next.sync_enabled || s.config->account_id != next.account_id;
    s.config = std::move(next);
  }
  if (!changed) return;
  if (auto account = current_account()) {
    std::size_t dropped = 0;
    detail::ledger().with_ledger([&](std::vector<devices::PairedDevice>& list) {
      dropped = std::erase_if(list, [&](const devices::PairedDevice& d) {
        return d.origin == devices::PairingOrigin::Cloud && d.account_id != account;
      });
    });
    if (dropped > 0) LOG_INFO("[CloudSync] login bakimi: baska hesabin {} cloud kaydi dustu", dropped);
  }
  notify_devices_changed();
  notify_sync_status();
  if (is_enabled()) {
    start_periodic();
    app::detach(run_login_flow());
  }
}

bool is_enabled() {
  std::shared_lock lock(state().config_mutex);
  return state().config && state().config->sync_enabled;
}

std::optional<std::uint64_t> current_account() {
  std::shared_lock lock(state().config_mutex);
  if (!state().config) return std::nullopt;
  return state().config->account_id;
}

std::optional<Snapshot> snapshot() {
  std::shared_lock lock(state().config_mutex);
  const auto& c = state().config;
  if (!c || !c->sync_enabled || !c->session_token || !c->account_id) return std::nullopt;
  return Snapshot{*c->session_token, *c->account_id, c->device_id};
}

// ---- status ------------------------------------------------------------------

SyncStatus status_snapshot() {
  SyncStatus copy;
  {
    std::lock_guard lock(state().status_mutex);
    copy = state().status;
  }
  copy.enabled = is_enabled();
  return copy;
}

nlohmann::ordered_json to_json(const SyncStatus& st) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["enabled"] = st.enabled;
  j["lastSyncAt"] = opt(st.last_sync_at);
  j["lastSuccess"] = st.last_success;
  j["lastAttemptAt"] = opt(st.last_attempt_at);
  j["lastError"] = opt(st.last_error);
  return j;
}

void notify_sync_status() {
  // A generic map: members in name order.
  emit_event("cloud_sync_status", json::parse(to_json(status_snapshot()).dump()));
}

void record_failure(const ApiError& error) {
  const std::string text = error.describe();
  LOG_WARN("[CloudSync] senkron hatasi: {}", text);
  {
    std::lock_guard lock(state().status_mutex);
    state().status.last_success = false;
    state().status.last_error = text;
  }
  notify_sync_status();
}

// ---- outbox ------------------------------------------------------------------

void outbox_set(std::uint8_t kind, json payload) {
  auto& s = state();
  const std::uint64_t seq = s.outbox_seq.fetch_add(1) + 1;
  std::lock_guard lock(s.outbox_mutex);
  outbox_load();
  (*s.outbox)[kind] = {std::move(payload), seq};
  outbox_write();
}

std::vector<OutboxEntry> outbox_entries() {
  auto& s = state();
  std::lock_guard lock(s.outbox_mutex);
  outbox_load();
  std::vector<OutboxEntry> out;
  for (const auto& [kind, entry] : *s.outbox) out.push_back({kind, entry.first, entry.second});
  return out;
}

void outbox_clear_if(std::uint8_t kind, std::uint64_t seq) {
  auto& s = state();
  std::lock_guard lock(s.outbox_mutex);
  outbox_load();
  auto it = s.outbox->find(kind);
  if (it == s.outbox->end() || it->second.second != seq) return;
  s.outbox->erase(it);
  outbox_write();
}

// ---- events ------------------------------------------------------------------

void emit_event(std::string_view name, json payload) {
  if (!detail::server()) return;
  app::emit(name, payload);
}

void notify_devices_changed() { emit_event("paired_devices_changed", json::object()); }

// ---- triggers ----------------------------------------------------------------

void trigger_sync(std::string_view reason) {
  if (!is_enabled()) return;
  auto& s = state();
  if (s.busy.exchange(true)) {
    s.again.store(true);
    return;
  }
  s.last_start_ms.store(now_ms());
  LOG_INFO("[CloudSync] senkron tetigi: {}", reason);
  app::detach(cycle_runner());
}

void trigger_manual_sync() {
  if (!is_enabled()) return;
  auto& s = state();
  const std::uint64_t now = now_ms();
  const std::uint64_t last = s.manual_last_ms.load();
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed >= 5000) {
    s.manual_last_ms.store(now);
    trigger_sync("manual");
    return;
  }
  if (s.manual_deferred.exchange(true)) return;
  // The deadline is taken now, not when the task first runs.
  app::detach([](rt::TimePoint due) -> asio::awaitable<void> {
    co_await rt::sleep_until(due, detail::clock());
    state().manual_deferred.store(false);
    state().manual_last_ms.store(now_ms());
    trigger_sync("manual");
  }(detail::clock().now() + std::chrono::milliseconds(5000 - elapsed)));
}

void trigger_transport_sync() {
  if (!is_enabled()) return;
  auto& s = state();
  const std::uint64_t now = now_ms();
  const std::uint64_t last = s.last_start_ms.load();
  if (now < last || now - last >= 60000) {
    trigger_sync("signaling_kaydi");
    return;
  }
  bool pending = false;
  {
    std::lock_guard lock(s.outbox_mutex);
    pending = !s.outbox || !s.outbox->empty();
  }
  if (!pending) {
    auto list = detail::ledger().load();
    pending = std::ranges::any_of(list, [](const devices::PairedDevice& d) { return d.delete_pending; });
  }
  if (pending) {
    trigger_sync("signaling_kaydi");
    return;
  }
  LOG_INFO("[CloudSync] transport senkronu atlandi (taze senkron + bekleyen is yok)");
}

void on_pairings_changed_signal() {
  if (is_enabled()) trigger_sync("pairingsChanged");
}

void on_pin_paired(const std::string& device_id) {
  if (!is_enabled()) return;
  app::detach([](std::string id) -> asio::awaitable<void> {
    co_await report_paired(std::move(id));
    trigger_sync("pin_paired");
  }(device_id));
}

void on_self_renamed(const std::string& name) {
  outbox_set(4, json{{"name", name}});
  app::detach(notify_name_updated(name));
  if (!is_enabled()) return;
  app::detach([](rt::TimePoint due) -> asio::awaitable<void> {
    co_await rt::sleep_until(due, detail::clock());
    trigger_sync("rename");
  }(detail::clock().now() + 1500ms));
}

void set_reannounce(Reannounce reannounce) {
  std::lock_guard lock(state().hooks_mutex);
  state().reannounce = std::move(reannounce);
}

namespace testing {

void reset() {
  auto& s = state();
  {
    std::unique_lock lock(s.config_mutex);
    s.config.reset();
  }
  {
    std::lock_guard lock(s.server_mutex);
    s.server.reset();
  }
  {
    std::lock_guard lock(s.status_mutex);
    s.status = SyncStatus{};
  }
  {
    std::lock_guard lock(s.outbox_mutex);
    s.outbox.reset();
  }
  s.outbox_seq.store(0);
  s.busy.store(false);
  s.again.store(false);
  s.last_start_ms.store(0);
  s.manual_last_ms.store(0);
  s.manual_deferred.store(false);
  s.cycles.store(0);
}

void set_clock(rt::Clock* c) {
  std::lock_guard lock(state().hooks_mutex);
  state().clock = c;
}

std::uint64_t cycles_run() { return state().cycles.load(); }

}  // namespace testing

}  // namespace talvenor::cloud_sync
