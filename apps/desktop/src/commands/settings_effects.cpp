#include "commands/settings_effects.h"

#include "autostart/autostart.h"
#include "app/app.h"
#include "commands/state_parts.h"
#include "commands/status.h"

#include "cloud/cloud_sync/cloud_sync.h"
#include "lan/dns_sd.h"
#include "host_session/server_state.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"
#include "modules/catalog.h"
#include "viewer_session/events.h"

#include <functional>
#include <mutex>

TLOG_TARGET("talvenor_desktop::commands");

namespace talvenor::commands {
namespace {

std::string_view on_off(bool on) { return on ? "acik" : "kapali"; }

void announce(host_session::ServerState& state, const settings::AppSettings& after) {
  lan::dns_sd::process_slot()->register_and_store(after.device_name, state.ws_port(),
                                                  state.identity().device_id);
}

}  // namespace

bool apply_settings_side_effects(host_session::ServerState* state, const settings::AppSettings& before,
                                 const settings::AppSettings& after) {
  // The catalog's texts come in the interface language.
  if (before.language != after.language) modules::catalog::on_language_changed();
  if (state != nullptr) {
    if (before.pin_duration != after.pin_duration) {
      state->pin_total_secs.store(after.pin_duration);
      state->pin_remaining_secs.store(after.pin_duration);
      LOG_INFO("PIN suresi degisti: {}s", after.pin_duration);
    }
    if (before.device_name != after.device_name) {
      state->set_device_name(after.device_name);
      LOG_INFO("Cihaz adi degisti: {}", after.device_name);
      if (after.discovery_enabled) announce(*state, after);
      cloud::cloud_sync::on_self_renamed(after.device_name);
    }
    if (before.brute_force_limit != after.brute_force_limit) {
      state->brute_force_limit.store(after.brute_force_limit);
      LOG_INFO("Brute-force limiti degisti: {}", after.brute_force_limit);
    }
    if (before.allow_pairing != after.allow_pairing) {
      state->allow_pairing.store(after.allow_pairing);
      LOG_INFO("Eslestirme: {}", on_off(after.allow_pairing));
    }
    if (before.discovery_enabled != after.discovery_enabled) {
      state->discovery_enabled.store(after.discovery_enabled);
      if (!after.discovery_enabled) {
        lan::dns_sd::process_slot()->withdraw();
      } else {
        lan::dns_sd::process_slot()->register_if_none(after.device_name, state->ws_port(),
                                                      state->identity().device_id);
      }
      LOG_INFO("Discovery: {}", on_off(after.discovery_enabled));
    }
  }
  // Open viewer windows take their settings from this at once.
  viewer_session::publish(
      viewer_session::ViewerEvent::all(viewer_session::ViewerEventKind::SettingsChanged, nlohmann::json(settings::to_json(after))));
  if (before.auto_start != after.auto_start) autostart::apply(after.auto_start);
  if (before.ws_port != after.ws_port || before.udp_port != after.udp_port) {
    LOG_INFO("Port degisikligi algilandi — yeniden baslatma gerekli");
    return true;
  }
  return false;
}

void set_menu_rebuild(std::function<void()> rebuild) {
  const auto held = state_parts();
  std::lock_guard lock(held->menu_mutex);
  held->menu_rebuild = std::move(rebuild);
}

void rebuild_menu_if_lang_changed(const settings::AppSettings& before, const settings::AppSettings& after) {
  // Stored texts are compared: "auto" and the language it stands for differ.
  if (before.language == after.language) return;
  // No module catalog to fetch again: the menus are built anew and the
  // pages are told.
  std::function<void()> rebuild;
  {
    const auto held = state_parts();
    std::lock_guard lock(held->menu_mutex);
    rebuild = held->menu_rebuild;
  }
  if (rebuild) rebuild();
  app::emit("language:changed", {{"language", settings::resolve_language_value(after.language)}});
}

void refresh_tray_if_changed(const settings::AppSettings& before, const settings::AppSettings& after) {
  if (before.theme != after.theme || before.tray_include_outgoing != after.tray_include_outgoing) {
    status::refresh_tray();
  }
}

}  // namespace talvenor::commands
