#include "commands/areas.h"

#include "audio/engine.h"

#include "clipboard/history.h"
#include "app/app.h"
#include "commands/app_update.h"
#include "commands/permissions.h"
#include "commands/settings_effects.h"
#include "commands/command_table.h"
#include "commands/services.h"
#include "encoder/selection/selection.h"
#include "file_manager/config_rules.h"
#include "host_session/server_state.h"
#include "power/wake.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"

#include <fmt/format.h>

namespace talvenor::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).

namespace {

// Saves `change` into the document; the page hears only the store's code.
template <class F>
Outcome store(F&& change) {
  auto saved = settings::update_settings(std::forward<F>(change));
  if (!saved) return fail(saved.error().code());
  return ok();
}

// The settings document: a device's entry, a reset, the page's save.
void add_settings_commands(CommandTable& t) {
  t.add<cmd::device_settings_get>([](Call&, std::string uuid) {
    return ok(settings::to_json(settings::device_entry(*settings::load_settings(), uuid)));
  });
  t.add<cmd::device_settings_set>(
      reading(settings::read_device_settings), [](Call&, std::string uuid, settings::DeviceSettings config) {
        return store([&](settings::AppSettings& doc) { doc.device_settings[uuid] = config; });
      });
  t.add<cmd::reset_settings>([](Call& call) -> Awaitable<Outcome> {
    const auto before = settings::load_settings();
    const settings::AppSettings after = settings::defaults_keeping_user_state(*before);
    auto state = call.services->server_state();
    (void)apply_settings_side_effects(state.get(), *before, after);
    auto saved = settings::update_settings([&](settings::AppSettings& doc) { doc = after; });
    if (!saved) co_return fail(saved.error().code());
    rebuild_menu_if_lang_changed(*before, after);
    refresh_tray_if_changed(*before, after);
    co_return ok(settings::to_json(after));
  });
  t.add<cmd::save_app_settings>(
      reading(settings::read_ui_settings), [](Call& call, settings::UiSettings changes) -> Awaitable<Outcome> {
        settings::AppSettings before;
        auto saved = settings::update_settings([&](settings::AppSettings& doc) {
          before = doc;
          changes.apply_to(doc);
          return doc;
        });
        if (!saved) co_return fail(saved.error().code());
        auto state = call.services->server_state();
        const bool restart = apply_settings_side_effects(state.get(), before, *saved);
        rebuild_menu_if_lang_changed(before, *saved);
        refresh_tray_if_changed(before, *saved);
        // The mute and the capture follow the new settings at once.
        const auto engine = audio::engine();
        engine->refresh_mute_local();
        engine->sync_capture();
        // The sessions pass the new availability on to their viewers.
        if (before.audio_share_enabled != saved->audio_share_enabled) {
          engine->supervisor().announce({engine->host_audio_supported(), std::nullopt});
        }
        co_return ok(nlohmann::json(restart));
      });
}

void add_permission_commands(CommandTable& t) {
  t.add<cmd::open_permission_settings>([](Call&, std::string id) {
    commands::permissions::request(id);
    return ok();
  });
  t.add<cmd::check_permissions>([](Call&) -> Awaitable<Outcome> {
    auto rows = co_await rt::spawn_blocking(app::blocking_executor(), [] { return commands::permissions::list(); });
    co_return ok(std::move(rows));
  });
  t.add<cmd::request_permission>([](Call&, std::string id) -> Awaitable<Outcome> {
    // Held by a shared pointer: a text captured by value into the blocking
    // call is freed twice by GCC 12's coroutine frames.
    auto wanted = std::make_shared<const std::string>(std::move(id));
    auto rows = co_await rt::spawn_blocking(app::blocking_executor(), [wanted] {
      commands::permissions::request(*wanted);
      return commands::permissions::list();
    });
    co_return ok(std::move(rows));
  });
}

void add_app_update_commands(CommandTable& t) {
  t.add<cmd::update_resync>([](Call&) {
    commands::app_update::publish("resync", false);
    return ok();
  });
  t.add<cmd::update_check>([](Call&) -> Awaitable<Outcome> {
    co_await commands::app_update::check(true);
    co_return ok();
  });
  t.add<cmd::install_app_update>([](Call& call) -> Awaitable<Outcome> {
    auto services = call.services;
    auto done = co_await commands::app_update::install_sequence(commands::app_update::config(), commands::app_update::program_path());
    if (!done) co_return fail(done.error());
    // The new program takes over; this call is never answered.
    call.leave_unanswered();
    if (services) services->restart();
    co_return ok();
  });
}

void add_encoder_selection_commands(CommandTable& t) {
  t.add<cmd::encoder_selection_report>([](Call&) -> Outcome { return ok(encoder::selection::report()); });
  t.add<cmd::encoder_selection_retest>([](Call& call) -> Outcome {
    auto exe = encoder::selection::executable_path();
    if (!exe) return fail(fmt::format("calistirilabilir yolu: {}", exe.error()));
    auto engine = call.services->screen_engine();
    auto* jobs = call.services->program_jobs();
    if (!jobs) return fail("is parcacigi: program kapaniyor");
    auto started = encoder::selection::start_retest(*jobs, std::move(*exe), [engine = std::move(engine)] {
      if (engine) engine->mark_selection_changed();
    });
    if (!started) return fail(fmt::format("is parcacigi: {}", started.error()));
    return ok();
  });
}

// What this desktop is and offers.
void add_device_fact_commands(CommandTable& t) {
  t.add<cmd::get_device_info>([](Call& call) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail("server_not_running");
    // The claim secret stays on this side: the registration attaches it itself.
    nlohmann::ordered_json o;
    o["id"] = state->identity().device_id;
    o["name"] = state->device_name();
    o["os"] = "linux";
    o["ip"] = call.services->local_ipv4().value_or("0.0.0.0");
    co_return ok(std::move(o));
  });
  t.add<cmd::wake_capability>([](Call&) -> Awaitable<Outcome> {
    co_return ok(power::wake::current().capability_json());
  });
  // Keys pressed in our own windows never reach the hotkeys on this system.
  t.add<cmd::hotkey_window_key>(
      [](Call&, std::uint32_t, bool, bool, bool, bool) { return ok(nlohmann::ordered_json(false)); });
}

void add_clipboard_and_fm_config_commands(CommandTable& t) {
  t.add<cmd::clipboard_config_get>([](Call&) { return ok(settings::to_json(settings::load_settings()->clipboard)); });
  t.add<cmd::clipboard_config_set>(
      reading(settings::read_clipboard_config), [](Call&, settings::ClipboardConfig config) {
        config.history_limit = std::clamp<std::uint32_t>(config.history_limit, 5, clipboard::kMaxHistory);
        const auto stored = config;
        auto outcome = store([&](settings::AppSettings& doc) { doc.clipboard = std::move(config); });
        if (!outcome) return outcome;
        if (stored.enabled) {
          clipboard::history::apply_retention(clipboard::effective_history_size(stored));
        } else {
          clipboard::history::clear();
        }
        return outcome;
      });
  t.add<cmd::fm_config_get>([](Call&) {
    return ok(settings::to_json(file_manager::config::normalized(settings::load_settings()->file_manager)));
  });
  t.add<cmd::fm_config_reset>(
      [](Call&) { return store([](settings::AppSettings& doc) { settings::reset_file_manager(doc); }); });
  t.add<cmd::fm_config_set>(reading(settings::read_fm_config), [](Call&, file_manager::config::FmConfig config) {
    return store([&](settings::AppSettings& doc) { doc.file_manager = file_manager::config::normalized(std::move(config)); });
  });
}

}  // namespace

void register_shell_commands(CommandTable& t) {
  add_settings_commands(t);
  add_permission_commands(t);
  add_app_update_commands(t);
  add_encoder_selection_commands(t);
  add_device_fact_commands(t);
  add_clipboard_and_fm_config_commands(t);
}

}  // namespace talvenor::commands
