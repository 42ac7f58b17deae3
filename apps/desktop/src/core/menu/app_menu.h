// The application menu bar in the interface language, the clicks on its own
// five items, and the About dialog with its credits.
#pragma once

#include "talvenor/webview/menu.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::webview {
class App;
}

namespace talvenor::core::menu {

// The bar for `language` (a resolved code: "en", "de", "es", "fr", else Turkish).
std::vector<webview::NativeMenuItem> build_app_menu(std::string_view language);
// The same for the stored `language` setting.
std::vector<webview::NativeMenuItem> build_app_menu();

// Installs the bar and routes its clicks. Main thread.
void install(webview::App& app);
// After a change of `language`: the bar anew on the application's main
// window, if the application still exists. Any thread.
void rebuild_for_language();

struct Actions {
  std::function<void()> reveal_main;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<void(const std::string& url)> open_url;
  std::function<void(const std::string& language)> show_about;
};
// Acts on "about_panel", "preferences", "new_connection", "report_problem" and
// "help_link"; every other id is ignored. True when acted on.
bool handle_menu_event(std::string_view id, const Actions& actions);

// The help page: "help_url" of the cloud configuration when it is a string,
// else the built-in address.
std::string help_url();

struct AboutTexts {
  std::string rights;   // "All rights reserved."
  std::string credits;  // the credits lines as plain text
};
AboutTexts about_texts(std::string_view language);
// The About dialog for `language`. Main thread.
void show_about_panel(const std::string& language);

}  // namespace talvenor::core::menu
