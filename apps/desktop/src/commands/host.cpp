#include "core/command_table.h"
#include "commands/areas.h"
#include "settings/settings.h"
#include "wire/capabilities.h"

namespace talvenor::desktop::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).
using namespace core;

void register_host_commands(CommandTable& t) {
  constexpr auto S = Mode::sync;
  constexpr auto T = Mode::task;
  constexpr auto E = Errors::code;

  // LAN server.
  t.later("clear_pair_blocks", T, E, params());
  t.later("cut_vpn_channel", T, E, params(text("deviceId")));
  t.later("get_connected_devices", T, E, params());
  t.later("get_pin", T, E, params());
  t.later("kick_active_device", T, E, params(text("deviceId")));
  t.later("refresh_pin", T, E, params());
  t.later("unsubscribe_viewer_frames", T, E, params(text("targetId"), u64("subscriberId")));

  // Connections and presence.
  t.later("check_online", T, E, params(list_arg("queries")));
  t.later("connect_to_device", T, E,
          params(text("targetId"), optional(record("capabilities", wire::WireCapabilities::read_object))));
  t.later("join_vpn_network", T, E, params(text("targetId")));
  t.later("respond_connection_request", T, E, params(text("fromId"), flag("accepted")));

  // Audit log.
  t.later("audit_config_get", S, E, params());
  t.later("audit_config_set", S, E, params(record("config", settings::read_audit_config)));
  t.later("audit_file_size", S, E, params());
  t.later("audit_flush", S, E, params());
  t.later("audit_get", S, E, params(text("uuid")));
  t.later("audit_get_filtered", S, E,
          params(text("uuid"), optional(u8("op")), optional(text("kind")), optional(u64("since"))));
  t.later("audit_integrity", S, E, params());
  t.later("audit_remove", S, E, params(text("uuid")));

  // Paired devices, recent connections and their synchronisation.
  t.later("get_cloud_sync_status", S, E, params());
  t.later("get_recent_connections", S, E, params());
  t.later("cloud_sync_now", T, E, params());
  t.later("get_paired_devices", T, E, params());
  t.later("remove_device", T, E, params(text("deviceId"), flag("removeAll")));
  t.later("remove_recent_connection", T, E, params(text("talvenorId")));
  t.later("rename_device", T, E, params(text("deviceId"), text("newName")));
  t.later("rename_recent_connection", T, E, params(text("talvenorId"), text("newName")));
  t.later("set_recent_permissions", T, E, params(text("talvenorId"), object_arg("permissions")));

  // QR codes and the page-channel benchmark.
  t.later("generate_qr_from_content", S, E, params(text("content")));
  t.later("generate_qr", T, E, params());
  t.later("ipc_channel_benchmark", T, E, params(channel("channel"), u32("sizeKb"), u32("count")));
}

}  // namespace talvenor::desktop::commands
