#include "commands/app.h"

#include "commands/command_table.h"
#include "commands/services.h"
#include "commands/system_info.h"
#include "app/os_release.h"
#include "commands/tray_popup.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"
#include "talvenor/webview/external.h"

TLOG_TARGET("talvenor_desktop::ipc");

namespace talvenor::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).

bool development_build() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

void register_app_commands(CommandTable& t) {
  t.add<cmd::get_settings>([](Call&) { return ok(settings::to_json(*settings::load_settings())); });

  t.add<cmd::is_debug>([](Call&) { return ok(nlohmann::json(development_build())); });

  // Only web and mail addresses leave the program, and never through a shell:
  // anything else is refused with the checker's code. Whether the desktop's
  // handler then manages to open it is not the page's concern.
  t.add<cmd::open_url>([](Call& call, std::string url) -> Outcome {
    if (auto checked = webview::check_external_uri(url); !checked) return fail(checked.error());
    if (auto opened = call.services->open_external(url); !opened) {
      LOG_WARN("[UI] adres acilamadi: {}", opened.error());
    }
    return ok();
  });

  t.add<cmd::restart_app>([](Call& call) {
    call.leave_unanswered();
    call.services->restart();
    return ok();
  });

  t.add<cmd::tray_popup_resize>([](Call& call, double height) {
    resize_popup(*call.services, height);
    return ok();
  });

  t.add<cmd::get_system_info>([](Call& call) {
    return ok(system_info(app::os_version_string(), call.services->host_name(), call.services->local_ipv4()));
  });

  t.add<cmd::ui_pong>([](Call& call) {
    call.services->ui_pong(call.window_label);
    return ok();
  });

  t.add<cmd::ui_log>([](Call&, std::string message) {
    LOG_INFO("[UI] {}", message);
    return ok();
  });

  t.add<cmd::quit_app>([](Call& call) {
    call.services->quit(0);
    return ok();
  });

  t.add<cmd::show_main_window>([](Call& call) {
    call.services->show_main_window();
    return ok();
  });
}

}  // namespace talvenor::commands
