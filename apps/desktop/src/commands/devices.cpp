// The audit log, paired devices, recent connections and pairing sync
// commands: thin bodies over the identity records.
#include "commands/areas.h"
#include "commands/display_format.h"
#include "app/relative_time.h"
#include "commands/command_table.h"
#include "commands/status.h"
#include "devices/ledger.h"
#include "commands/services.h"
#include "host_session/server_state.h"
#include "identity/audit.h"
#include "cloud/cloud_sync/cloud_sync.h"
#include "identity/recent_connections.h"
#include "talvenor/json/convert.h"

namespace talvenor::commands {


namespace {

nlohmann::ordered_json paired_device(const devices::PairedDevice& d, host_session::ServerState* state,
                                     std::optional<std::uint64_t> account) {
  const bool online = state != nullptr && state->clients().contains(d.device_id);
  std::optional<std::uint32_t> ping;
  if (online) ping = state->lan_ping(d.device_id);
  const bool own = devices::ledger()->same_account(d.device_id, std::nullopt, account);
  nlohmann::ordered_json o;
  o["device_id"] = d.device_id;
  o["device_name"] = d.device_name;
  o["device_type"] = guess_device_type(d.device_name);
  o["os"] = d.os ? *d.os : guess_os(d.device_name);
  o["online"] = online;
  o["last_seen"] = online ? std::string("__online__") : app::format_timestamp(d.last_connected);
  o["ping_ms"] = ping ? nlohmann::ordered_json(*ping) : nlohmann::ordered_json(nullptr);
  o["ip"] = d.last_ip ? nlohmann::ordered_json(*d.last_ip) : nlohmann::ordered_json(nullptr);
  o["paired_at"] = format_date(d.paired_at);
  o["last_connected_at"] = app::format_timestamp(d.last_connected);
  o["connection_count"] = d.connection_count;
  o["pending"] = !d.token.has_value();
  o["cloud_linked"] = d.origin == devices::PairingOrigin::Cloud || d.pairing_id.has_value() || d.account_id.has_value();
  o["talvenor_id"] = d.talvenor_id ? nlohmann::ordered_json(*d.talvenor_id) : nlohmann::ordered_json(nullptr);
  o["own_device"] = own;
  return o;
}

nlohmann::ordered_json bucket_or_null(const std::optional<::talvenor::identity::audit::DeviceAudit>& d) {
  return d ? ::talvenor::identity::audit::to_json(*d) : nlohmann::ordered_json(nullptr);
}

std::expected<identity::recent_connections::DevicePermissions, json::Error> read_permissions(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct DevicePermissions"));
  auto read = identity::recent_connections::read_permissions(nlohmann::json::parse(json::to_nlohmann(v).dump()));
  if (!read) return std::unexpected(json::Error{read.error(), std::nullopt});
  return *read;
}

void register_audit_commands(CommandTable& t) {
  namespace audit = ::talvenor::identity::audit;
  t.add<cmd::audit_file_size>([](Call&) -> Outcome { return ok(nlohmann::ordered_json(identity::audit::file_size_kb())); });
  t.add<cmd::audit_flush>([](Call&) -> Outcome {
    identity::audit::flush();
    return ok();
  });
  t.add<cmd::audit_get>([](Call&, std::string uuid) -> Outcome { return ok(bucket_or_null(identity::audit::get(uuid))); });
  t.add<cmd::audit_get_filtered>(
      [](Call&, std::string uuid, std::optional<std::uint8_t> op, std::optional<std::string> kind,
         std::optional<std::uint64_t> since) -> Outcome {
        return ok(bucket_or_null(identity::audit::get_filtered(uuid, op, kind, since)));
      });
  t.add<cmd::audit_integrity>([](Call&) -> Outcome { return ok(identity::audit::to_json(identity::audit::integrity())); });
  t.add<cmd::audit_remove>([](Call&, std::string uuid) -> Outcome {
    identity::audit::remove(uuid);
    return ok();
  });
}

void register_pairing_commands(CommandTable& t) {
  t.add<cmd::get_cloud_sync_status>(
      [](Call&) -> Outcome { return ok(cloud::cloud_sync::to_json(cloud::cloud_sync::status_snapshot())); });
  t.add<cmd::get_recent_connections>([](Call&) -> Outcome {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : identity::recent_connections::load()) list.push_back(identity::recent_connections::to_json(c));
    return ok(std::move(list));
  });
  t.add<cmd::cloud_sync_now>([](Call&) -> Awaitable<Outcome> {
    cloud::cloud_sync::trigger_manual_sync();
    co_return ok();
  });
  t.add<cmd::get_paired_devices>([](Call& call) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    const auto account = cloud::cloud_sync::current_account();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : devices::ledger()->load()) {
      if (!d.live()) continue;
      if (d.origin == devices::PairingOrigin::Cloud && (!account || d.account_id != account)) continue;
      list.push_back(paired_device(d, state.get(), account));
    }
    co_return ok(std::move(list));
  });
  t.add<cmd::remove_device>([](Call& call, std::string id, bool remove_all) -> Awaitable<Outcome> {
    if (auto state = call.services->server_state()) state->kill_device(id);
    if (devices::ledger()->remove_paired(id, remove_all) == devices::RemoveOutcome::MarkedForCloud) {
      cloud::cloud_sync::trigger_sync("yerel_silme");
    }
    status::publish();
    co_return ok(nlohmann::ordered_json(true));
  });
  t.add<cmd::remove_recent_connection>([](Call&, std::string id) -> Awaitable<Outcome> {
    const bool removed = identity::recent_connections::remove(id);
    if (removed) identity::recent_connections::emit_changed();
    co_return ok(nlohmann::ordered_json(removed));
  });
  t.add<cmd::rename_device>([](Call&, std::string id, std::string name) -> Awaitable<Outcome> {
    // A tombstone is not renamed: rename_paired finds live entries only.
    const bool renamed = devices::ledger()->rename_paired(id, name);
    if (renamed) cloud::cloud_sync::on_member_renamed(id, name);
    co_return ok(nlohmann::ordered_json(renamed));
  });
  t.add<cmd::rename_recent_connection>([](Call&, std::string id, std::string name) -> Awaitable<Outcome> {
    const bool renamed = identity::recent_connections::rename(id, name);
    if (renamed) identity::recent_connections::emit_changed();
    co_return ok(nlohmann::ordered_json(renamed));
  });
  t.add<cmd::set_recent_permissions>(
      reading(read_permissions),
      [](Call&, std::string id, identity::recent_connections::DevicePermissions p) -> Awaitable<Outcome> {
        const bool changed = identity::recent_connections::set_permissions(id, p);
        if (changed) identity::recent_connections::emit_changed();
        co_return ok(nlohmann::ordered_json(changed));
      });
}

}  // namespace

void register_device_commands(CommandTable& t) {
  register_audit_commands(t);
  register_pairing_commands(t);
}

}  // namespace talvenor::commands
