// The host's permission rows for the pages. On X nothing is granted per
// application: the rows say whether the facilities are there (the display,
// XTest, a notification service, readable folders, the audit key). On a
// Wayland desktop the screen and input rows are the portal session's grant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::commands::permissions {

// What one listing gathered; an absent answer is "unknown".
struct Sources {
  std::optional<std::vector<std::pair<std::string, bool>>> folders;  // absent: not probed
  std::optional<bool> accessibility;
  std::optional<bool> screen_recording;
  std::optional<bool> notifications;
  std::optional<bool> keychain;
  // The portal's dialog asks for input too; X has nothing to ask.
  bool accessibility_requestable = false;
};

// The rows, in order: screen_recording, accessibility, files, keychain (only
// with the audit log on), notifications.
nlohmann::ordered_json rows(const Sources& sources, bool audit_enabled);

// Gathers the sources (may block up to a few seconds) and builds the rows.
nlohmann::ordered_json list();

// Asks for one permission. On a Wayland desktop "screen_recording" and
// "accessibility" start the host's portal session, whose dialog asks the
// user. There is no system prompt or pane on X: "files" probes the folders
// and "keychain" reads the audit key, and both are remembered as asked for;
// other ids do nothing.
void request(std::string_view id);

// The start-up warm-up: the audit key (with the log on) and the folders,
// each only once the user has asked for it, so that nothing a user never
// asked for is touched. May block; run it off the main thread.
void startup_warm();

}  // namespace talvenor::commands::permissions
