// Configuration, status, outbox, page events and the triggers.
#include "cloud/cloud_sync/state.h"

#include "base/fs_util.h"
#include "base/owner.h"
#include "base/paths.h"
#include "app/app.h"
#include "host_session/server_state.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"

#include <algorithm>

TLOG_TARGET("cloud_sync");

namespace talvenor::cloud::cloud_sync {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using detail::Held;

namespace detail {

Held parts() { return base::installed_or_fresh<Parts>(); }

rt::Clock& clock(Parts& s) {
  std::lock_guard lock(s.hooks_mutex);
  return s.clock ? *s.clock : rt::default_clock();
}

std::uint64_t now_ms(Parts& s) {
  const auto since = clock(s).system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::shared_ptr<host_session::ServerState> server(Parts& s) {
  std::lock_guard lock(s.server_mutex);
  return s.server;
}

std::shared_ptr<devices::Ledger> ledger(Parts& s) {
  if (auto server_state = server(s)) return {server_state, &server_state->ledger()};
  return devices::ledger();
}

}  // namespace detail

namespace {

std::filesystem::path outbox_path() { return base::config_dir() / "pending_events.json"; }

// With the outbox mutex held.
void outbox_load(Parts& s) {
  if (s.outbox) return;
  s.outbox.emplace();
  auto text = base::read_file(outbox_path());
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
void outbox_write(Parts& s) {
  json doc = json::object();
  for (const auto& [kind, entry] : *s.outbox) {
    doc[std::to_string(kind)] = json{{"payload", entry.first}, {"seq", entry.second}};
  }
  (void)base::write_file_atomic(outbox_path(), doc.dump());
}

// Ends with its state: a period of a state that is gone has no one to sync for.
void start_periodic(const Held& s) {
  if (s->periodic_started.exchange(true)) return;
  app::detach([](std::weak_ptr<Parts> weak, rt::TimePoint due) -> asio::awaitable<void> {
    for (;;) {
      rt::Clock* clock = nullptr;
      if (auto held = weak.lock()) clock = &detail::clock(*held);
      if (clock == nullptr) co_return;
      // Not held while it sleeps: the period must not keep its state alive.
      co_await rt::sleep_until(due, *clock);
      auto held = weak.lock();
      if (!held) co_return;
      detail::trigger_sync(held, "periyodik");
      due = detail::clock(*held).now() + 300s;
    }
  }(s, detail::clock(*s).now() + 300s));
}

asio::awaitable<void> cycle_runner(Held s) {
  for (;;) {
    try {
      co_await detail::run_sync_cycle(s);
    } catch (const std::exception& e) {
      LOG_WARN("[CloudSync] senkron turu beklenmedik sekilde bitti: {}", e.what());
    }
    s->cycles.fetch_add(1);
    if (s->again.exchange(false)) continue;
    s->busy.store(false);
    // A trigger that found the cycle still busy just before it ended would
    // otherwise wait for the next period.
    if (!s->again.exchange(false)) break;
    if (s->busy.exchange(true)) break;  // another trigger took the turn
  }
}

void configure_in(const Held& held, std::optional<std::string> session_token, std::optional<std::uint64_t> account_id,
                  std::string device_id, std::shared_ptr<host_session::ServerState> server_state) {
  Parts& s = *held;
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
  if (auto account = detail::current_account(s)) {
    std::size_t dropped = 0;
    detail::ledger(s)->with_ledger([&](std::vector<devices::PairedDevice>& list) {
      dropped = std::erase_if(list, [&](const devices::PairedDevice& d) {
        return d.origin == devices::PairingOrigin::Cloud && d.account_id != account;
      });
    });
    if (dropped > 0) LOG_INFO("[CloudSync] login bakimi: baska hesabin {} cloud kaydi dustu", dropped);
  }
  detail::notify_devices_changed(s);
  detail::notify_sync_status(s);
  if (detail::is_enabled(s)) {
    start_periodic(held);
    app::detach(detail::run_login_flow(held));
  }
}

void trigger_manual_in(const Held& held) {
  Parts& s = *held;
  if (!detail::is_enabled(s)) return;
  const std::uint64_t now = detail::now_ms(s);
  const std::uint64_t last = s.manual_last_ms.load();
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed >= 5000) {
    s.manual_last_ms.store(now);
    detail::trigger_sync(held, "manual");
    return;
  }
  if (s.manual_deferred.exchange(true)) return;
  // The deadline is taken now, not when the task first runs.
  app::detach([](Held h, rt::TimePoint due) -> asio::awaitable<void> {
    co_await rt::sleep_until(due, detail::clock(*h));
    h->manual_deferred.store(false);
    h->manual_last_ms.store(detail::now_ms(*h));
    detail::trigger_sync(h, "manual");
  }(held, detail::clock(s).now() + std::chrono::milliseconds(5000 - elapsed)));
}

void trigger_transport_in(const Held& held) {
  Parts& s = *held;
  if (!detail::is_enabled(s)) return;
  const std::uint64_t now = detail::now_ms(s);
  const std::uint64_t last = s.last_start_ms.load();
  if (now < last || now - last >= 60000) {
    detail::trigger_sync(held, "signaling_kaydi");
    return;
  }
  bool pending = false;
  {
    std::lock_guard lock(s.outbox_mutex);
    pending = !s.outbox || !s.outbox->empty();
  }
  if (!pending) {
    auto list = detail::ledger(s)->load();
    pending = std::ranges::any_of(list, [](const devices::PairedDevice& d) { return d.delete_pending; });
  }
  if (pending) {
    detail::trigger_sync(held, "signaling_kaydi");
    return;
  }
  LOG_INFO("[CloudSync] transport senkronu atlandi (taze senkron + bekleyen is yok)");
}

void on_self_renamed_in(const Held& held, const std::string& name) {
  detail::outbox_set(*held, 4, json{{"name", name}});
  app::detach(detail::notify_name_updated(held, name));
  if (!detail::is_enabled(*held)) return;
  app::detach([](Held h, rt::TimePoint due) -> asio::awaitable<void> {
    co_await rt::sleep_until(due, detail::clock(*h));
    detail::trigger_sync(h, "rename");
  }(held, detail::clock(*held).now() + 1500ms));
}

}  // namespace

namespace detail {

bool is_enabled(Parts& s) {
  std::shared_lock lock(s.config_mutex);
  return s.config && s.config->sync_enabled;
}

std::optional<std::uint64_t> current_account(Parts& s) {
  std::shared_lock lock(s.config_mutex);
  if (!s.config) return std::nullopt;
  return s.config->account_id;
}

std::optional<Snapshot> snapshot(Parts& s) {
  std::shared_lock lock(s.config_mutex);
  const auto& c = s.config;
  if (!c || !c->sync_enabled || !c->session_token || !c->account_id) return std::nullopt;
  return Snapshot{*c->session_token, *c->account_id, c->device_id};
}

SyncStatus status_snapshot(Parts& s) {
  SyncStatus copy;
  {
    std::lock_guard lock(s.status_mutex);
    copy = s.status;
  }
  copy.enabled = is_enabled(s);
  return copy;
}

void notify_sync_status(Parts& s) {
  // A generic map: members in name order.
  emit_event(s, "cloud_sync_status", json::parse(to_json(status_snapshot(s)).dump()));
}

void record_failure(Parts& s, const ApiError& error) {
  const std::string text = error.describe();
  LOG_WARN("[CloudSync] senkron hatasi: {}", text);
  {
    std::lock_guard lock(s.status_mutex);
    s.status.last_success = false;
    s.status.last_error = text;
  }
  notify_sync_status(s);
}

void outbox_set(Parts& s, std::uint8_t kind, json payload) {
  const std::uint64_t seq = s.outbox_seq.fetch_add(1) + 1;
  std::lock_guard lock(s.outbox_mutex);
  outbox_load(s);
  (*s.outbox)[kind] = {std::move(payload), seq};
  outbox_write(s);
}

std::vector<OutboxEntry> outbox_entries(Parts& s) {
  std::lock_guard lock(s.outbox_mutex);
  outbox_load(s);
  std::vector<OutboxEntry> out;
  for (const auto& [kind, entry] : *s.outbox) out.push_back({kind, entry.first, entry.second});
  return out;
}

void outbox_clear_if(Parts& s, std::uint8_t kind, std::uint64_t seq) {
  std::lock_guard lock(s.outbox_mutex);
  outbox_load(s);
  auto it = s.outbox->find(kind);
  if (it == s.outbox->end() || it->second.second != seq) return;
  s.outbox->erase(it);
  outbox_write(s);
}

void emit_event(Parts& s, std::string_view name, json payload) {
  if (!server(s)) return;
  app::emit(name, payload);
}

void notify_devices_changed(Parts& s) { emit_event(s, "paired_devices_changed", json::object()); }

void trigger_sync(const Held& s, std::string_view reason) {
  if (!is_enabled(*s)) return;
  if (s->busy.exchange(true)) {
    s->again.store(true);
    return;
  }
  s->last_start_ms.store(now_ms(*s));
  LOG_INFO("[CloudSync] senkron tetigi: {}", reason);
  app::detach(cycle_runner(s));
}

}  // namespace detail

// ---- configuration -----------------------------------------------------------

void configure(std::optional<std::string> session_token, std::optional<std::uint64_t> account_id,
               std::string device_id, std::shared_ptr<host_session::ServerState> server_state) {
  configure_in(detail::parts(), std::move(session_token), account_id, std::move(device_id), std::move(server_state));
}

bool is_enabled() { return detail::is_enabled(*detail::parts()); }

std::optional<std::uint64_t> current_account() { return detail::current_account(*detail::parts()); }

std::optional<Snapshot> snapshot() { return detail::snapshot(*detail::parts()); }

// ---- status ------------------------------------------------------------------

SyncStatus status_snapshot() { return detail::status_snapshot(*detail::parts()); }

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

void notify_sync_status() { detail::notify_sync_status(*detail::parts()); }

void record_failure(const ApiError& error) { detail::record_failure(*detail::parts(), error); }

// ---- outbox ------------------------------------------------------------------

void outbox_set(std::uint8_t kind, json payload) { detail::outbox_set(*detail::parts(), kind, std::move(payload)); }

std::vector<OutboxEntry> outbox_entries() { return detail::outbox_entries(*detail::parts()); }

void outbox_clear_if(std::uint8_t kind, std::uint64_t seq) { detail::outbox_clear_if(*detail::parts(), kind, seq); }

// ---- events ------------------------------------------------------------------

void emit_event(std::string_view name, json payload) { detail::emit_event(*detail::parts(), name, std::move(payload)); }

void notify_devices_changed() { detail::notify_devices_changed(*detail::parts()); }

// ---- triggers ----------------------------------------------------------------

void trigger_sync(std::string_view reason) { detail::trigger_sync(detail::parts(), reason); }

void trigger_manual_sync() { trigger_manual_in(detail::parts()); }

void trigger_transport_sync() { trigger_transport_in(detail::parts()); }

void on_pairings_changed_signal() {
  auto held = detail::parts();
  if (detail::is_enabled(*held)) detail::trigger_sync(held, "pairingsChanged");
}

void on_pin_paired(const std::string& device_id) {
  auto held = detail::parts();
  if (!detail::is_enabled(*held)) return;
  app::detach([](Held h, std::string id) -> asio::awaitable<void> {
    co_await detail::report_paired(h, std::move(id));
    detail::trigger_sync(h, "pin_paired");
  }(held, device_id));
}

void on_self_renamed(const std::string& name) { on_self_renamed_in(detail::parts(), name); }

void set_reannounce(Reannounce reannounce) {
  auto held = detail::parts();
  std::lock_guard lock(held->hooks_mutex);
  held->reannounce = std::move(reannounce);
}

namespace testing {

void set_clock(rt::Clock* c) {
  auto held = detail::parts();
  std::lock_guard lock(held->hooks_mutex);
  held->clock = c;
}

std::uint64_t cycles_run() { return detail::parts()->cycles.load(); }

}  // namespace testing

}  // namespace talvenor::cloud::cloud_sync

template class talvenor::base::Owner<talvenor::cloud::cloud_sync::Parts>;
