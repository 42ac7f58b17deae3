// What the library's rooms share: the state behind App and Window.
#pragma once

#include "talvenor/webview/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvenor::webview {

namespace detail {
class Resources;
}

struct Window::Impl {
  App* app = nullptr;
  Window* self = nullptr;
  std::string label;
  std::string token;  // proves a call came from the shim in this window's top frame
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::optional<Size> min_size, max_size;
  GdkWindowState state = GdkWindowState(0);
  std::optional<Point> last_position;
  std::optional<Size> last_size;
  bool destroyed = false;
  // Last mouse button held on the page, for start_dragging.
  bool always_on_top = false;
  GtkWidget* box = nullptr;      // holds the menu bar above the page
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accels = nullptr;
  bool button_down = false;
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 press_time = 0;
};

struct App::Impl {
  App* self = nullptr;
  AppConfig config;
  std::vector<std::string> args;
  std::vector<std::string> start_urls;
  std::optional<SingleInstance> instance;
  std::string origin;
  std::thread::id main_thread;

  WebKitWebsiteDataManager* data_manager = nullptr;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  gulong theme_handler = 0;
  gulong dark_handler = 0;
  // The desktop's colour scheme, where its schema is installed.
  GSettings* scheme_settings = nullptr;
  gulong scheme_handler = 0;
  gboolean gtk_prefer_dark = FALSE;  // GTK's own preference, for "default"

  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // The labels of `windows`, for other threads.
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  // One window's WindowOptions::countdowns entry and what that event last
  // brought its page.
  struct Countdown {
    CountdownMembers members;
    bool delivered = false;
    nlohmann::json key;
    double seconds = 0;
    std::chrono::steady_clock::time_point at;
    // Whether the page must get `payload` now; remembers it if so.
    bool due(const nlohmann::json& payload, std::chrono::steady_clock::time_point now);
  };
  // By window label, then event; under labels_mutex, as the emitting thread
  // decides.
  std::map<std::string, std::map<std::string, Countdown, std::less<>>, std::less<>> countdowns;
  // The windows `event` is for now: nullopt for every one (or the one
  // named), else those left once the countdown ticks their pages work out
  // themselves are taken out, maybe none.
  std::optional<std::vector<std::string>> countdown_targets(const std::string* label, std::string_view event,
                                                            const nlohmann::json& payload);
  // The page listens (again) for `event`: its next tick goes through.
  void countdown_listened(const std::string& label, std::string_view event);

  std::function<void(App&, RunEvent&)> on_run_event;
  std::function<void(App&)> on_setup;
  CommandHandler on_command;
  App::UpdaterHandler on_updater_command;
  std::function<void(Window&, WindowEvent&)> on_window_event;
  std::function<void(App&, const InstanceMessage&)> on_second_instance;
  std::function<void(App&, const std::vector<std::string>&)> on_deep_link;

  std::unique_ptr<detail::Resources> resources;

  int exit_code = 0;
  bool running = false;
  bool quitting = false;
  bool restart_requested = false;
  bool automation = false;  // windows are driven by a WebDriver session

  void request_exit(std::optional<int> code);
  void request_restart();
  void quit_loop(int code);
  void run_event(RunEvent& event);
  void window_event(Window& window, WindowEvent& event);
  void window_destroyed(Window& window);
  void second_instance(const InstanceMessage& message);
  // `event` names the event the script dispatches with `payload`, none for other scripts.
  void emit_script(const std::string* label, const std::string& script,
                   const std::vector<std::string>* only = nullptr);
  void teardown();
};

namespace detail {

extern const std::string_view kShimSource;
inline constexpr const char* kMessageHandler = "talvenor";

bool on_main_thread();
void set_main_thread();

// Scheme, navigation policy and page script.
void register_app_scheme(App::Impl& app);
bool is_app_uri(const App::Impl& app, std::string_view uri);
void attach_navigation_policy(Window::Impl& window);
void attach_bridge(Window::Impl& window);
void detach_bridge(Window::Impl& window);
std::string shim_for(const App::Impl& app, const Window::Impl& window);

// "(function(){...dispatch(name, payload)})()" with the payload made safe for script.
std::string event_script(std::string_view event, const nlohmann::json& payload);
std::string json_for_script(const nlohmann::json& value);

// The framework's own commands ("plugin:...").
void run_framework_command(Window& window, const std::string& key, const nlohmann::json& args,
                           Reply reply);

void show_file_dialog(App::Impl& app, const FileDialogOptions& options, FileDialogDone done);

std::expected<std::unique_ptr<Window>, std::string> make_window(App& app,
                                                                const WindowOptions& options);
void apply_theme_event(App::Impl& app);
bool prefers_dark_theme();
std::string random_token();

}  // namespace detail
}  // namespace talvenor::webview
