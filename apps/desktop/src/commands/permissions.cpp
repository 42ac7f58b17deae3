#include "commands/permissions.h"

#include "capture/portal_session.h"
#include "file_manager/ops.h"
#include "identity/audit.h"
#include "platform/privacy.h"
#include "settings/settings.h"

#include <algorithm>

namespace talvenor::commands::permissions {
namespace {

std::string_view state_of(const std::optional<bool>& answer) {
  if (!answer) return "unknown";
  return *answer ? "granted" : "denied";
}

nlohmann::ordered_json row(std::string_view id, std::string_view state, bool requestable, std::string_view tier) {
  nlohmann::ordered_json r;
  r["id"] = id;
  r["state"] = state;
  r["requestable"] = requestable;
  r["tier"] = tier;
  return r;
}

bool asked_for(const settings::AppSettings& doc, std::string_view id) {
  return std::find(doc.permission_requested.begin(), doc.permission_requested.end(), id) !=
         doc.permission_requested.end();
}

void remember_asked(std::string_view id) {
  (void)settings::update_settings([id](settings::AppSettings& doc) {
    if (!asked_for(doc, id)) doc.permission_requested.emplace_back(id);
  });
}

std::optional<bool> keychain_answer(bool warm_if_needed) {
  auto state = identity::audit::key_state();
  if (state == identity::audit::KeyState::NotInitialised && warm_if_needed) {
    identity::audit::warm();
    state = identity::audit::key_state();
  }
  if (state == identity::audit::KeyState::NotInitialised) return std::nullopt;
  return state == identity::audit::KeyState::Key;
}

std::optional<bool> answer_of(capture::portal::Grant grant) {
  if (grant == capture::portal::Grant::Unknown) return std::nullopt;
  return grant == capture::portal::Grant::Granted;
}

// On a Wayland desktop both rows are the portal session's grant: the screen,
// and input as "Allow remote interaction" left it. Without a host running
// nothing has been asked yet.
void portal_answers(Sources& s) {
  s.accessibility_requestable = true;
  const auto session = capture::portal::current();
  if (!session) return;
  if (session->grant() == capture::portal::Grant::Unknown) (void)session->probe();
  s.screen_recording = answer_of(session->grant());
  s.accessibility = answer_of(session->input_grant());
}

}  // namespace

nlohmann::ordered_json rows(const Sources& s, bool audit_enabled) {
  auto out = nlohmann::ordered_json::array();
  out.push_back(row("screen_recording", state_of(s.screen_recording), true, "core"));
  out.push_back(row("accessibility", state_of(s.accessibility), s.accessibility_requestable, "core"));
  std::string_view files = "unknown";
  if (s.folders && !s.folders->empty()) {
    files = std::all_of(s.folders->begin(), s.folders->end(), [](const auto& f) { return f.second; }) ? "granted"
                                                                                                       : "denied";
  }
  auto f = row("files", files, true, "guided");
  if (s.folders && !s.folders->empty()) {
    auto items = nlohmann::ordered_json::array();
    for (const auto& [id, granted] : *s.folders) {
      nlohmann::ordered_json item;
      item["id"] = id;
      item["granted"] = granted;
      items.push_back(std::move(item));
    }
    f["items"] = std::move(items);
  }
  out.push_back(std::move(f));
  if (audit_enabled) out.push_back(row("keychain", state_of(s.keychain), true, "guided"));
  out.push_back(row("notifications", state_of(s.notifications), true, "guided"));
  return out;
}

nlohmann::ordered_json list() {
  const auto doc = settings::load_settings();
  Sources s;
  if (capture::portal::wayland_session()) {
    portal_answers(s);
  } else {
    s.accessibility = platform::input_synthesis_access();
    s.screen_recording = platform::screen_capture_access();
  }
  s.notifications = platform::notification_permission();
  if (asked_for(*doc, "files")) s.folders = file_manager::platform::probe_protected_folders();
  if (doc->audit.enabled) s.keychain = keychain_answer(asked_for(*doc, "keychain"));
  return rows(s, doc->audit.enabled);
}

void request(std::string_view id) {
  if ((id == "screen_recording" || id == "accessibility") && capture::portal::wayland_session()) {
    // The dialog of the session the capture then uses.
    if (auto session = capture::portal::current()) (void)session->ensure_started(capture::portal::kDialogTimeout);
  } else if (id == "files") {
    (void)file_manager::platform::probe_protected_folders();
    remember_asked("files");
  } else if (id == "keychain") {
    identity::audit::warm();
    remember_asked("keychain");
  }
}

void startup_warm() {
  const auto doc = settings::load_settings();
  if (doc->audit.enabled && asked_for(*doc, "keychain")) identity::audit::warm();
  if (asked_for(*doc, "files")) (void)file_manager::platform::probe_protected_folders();
}

}  // namespace talvenor::commands::permissions
