// The web-view application: the GTK main loop on the main thread, windows by
// label showing pages of the application's own URI scheme, page commands and
// events, single instance with deep links, file dialogs, exit and restart.
#pragma once

#include "talvenor/webview/assets.h"
#include "talvenor/webview/channel.h"
#include "talvenor/webview/command.h"
#include "talvenor/webview/dialog.h"
#include "talvenor/webview/external.h"
#include "talvenor/webview/permissions.h"
#include "talvenor/webview/single_instance.h"
#include "talvenor/webview/tray.h"
#include "talvenor/webview/window.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::webview {

// Queues `fn` to run on the main thread at a later turn of the loop. Safe from
// any thread, the main thread included (it never runs inline). Work queued
// once nothing turns the loop any more never runs.
void post_to_main(std::function<void()> fn);

// Any thread: App::emit on this process's App, if there is one, at a later
// turn of the loop. Off the main thread the event is weighed at once, so one
// that no page needs (a countdown's tick, WindowOptions::countdowns) wakes
// nothing.
void emit_to_pages(std::string_view event, const nlohmann::json& payload);

// The policy every page is served with: scripts and styles from the
// application's origin only; 'unsafe-eval' stays for the pages' markup library.
inline constexpr std::string_view kDefaultContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self'; "
    "img-src 'self' data:; object-src 'none'";

struct AppConfig {
  std::string name;     // what the pages' app interface reports
  std::string version;
  std::string identifier;  // reverse-domain; names the app's own directories
  std::string scheme = "talvenor-app";  // pages live at <scheme>://<host>/
  std::string host = "localhost";
  // Persistent page storage (localStorage, IndexedDB); required. The cache
  // goes to cache_dir, or to data_dir/cache when that is empty.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  AssetProvider assets;
  std::string content_security_policy{kDefaultContentSecurityPolicy};
  std::vector<std::string> deep_link_schemes = {"talvenor"};
  PermissionTable permissions;  // framework commands; nothing is granted by default
  ExternalLauncher launcher;    // empty: the desktop's default handler
  std::vector<WindowOptions> windows;  // created when run() starts
  bool developer_extras = false;       // the web inspector
  TrayBackendKind tray_backend = TrayBackendKind::Desktop;
  // Default window icon, RGBA 8 bits per channel, rows top to bottom.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
};

enum class RunEventKind {
  Ready,          // the loop runs and the configured windows exist
  Reopen,         // the user started the program again while it runs
  ExitRequested,  // exit(code) or the last window went away; prevent_exit() cancels
  Exit,           // the loop has ended; last chance to shut down, on the main thread
};

struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code{};  // ExitRequested: the code asked for; none for last-window

  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

class App {
 public:
  // `args` are the program's arguments (program path first): kept for
  // restart, and the source of the deep links the program was started with.
  // A primary `instance` is listened on while the app runs and released
  // before a restart. At most one App exists at a time.
  static std::expected<std::unique_ptr<App>, std::string> create(
      AppConfig config, std::vector<std::string> args,
      std::optional<SingleInstance> instance = std::nullopt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The App of this process, or nullptr. Main thread.
  static App* current();

  // Runs the loop until exit; returns the exit code. After restart() it
  // re-executes the program in place and only returns if that fails.
  int run();

  // Thread-safe. ExitRequested first; unless prevented the loop ends.
  void exit(int code);
  // Thread-safe. Ends the loop without asking, then starts the program anew
  // with its original arguments.
  void restart();

  // Set before run(); called on the main thread.
  void on_run_event(std::function<void(App&, RunEvent&)> handler);
  // Runs once inside run(), after the configured windows exist and before the
  // loop delivers anything, Ready included.
  void on_setup(std::function<void(App&)> handler);
  void on_command(CommandHandler handler);
  // The framework's updater command group ("plugin:updater|<command>"): once
  // the calling window's grant is checked the call goes to the program, which
  // owns checking, downloading and installing, and answers through `reply`
  // (now or later, from any thread). Without a handler the calls are refused
  // with "updater_unavailable".
  using UpdaterHandler = std::function<void(const std::string& command, const std::string& window_label,
                                            const nlohmann::json& args, Reply reply)>;
  void on_updater_command(UpdaterHandler handler);
  void on_window_event(std::function<void(Window&, WindowEvent&)> handler);
  void on_second_instance(std::function<void(App&, const InstanceMessage&)> handler);
  // URLs of the deep-link schemes from a later start; they also reach every
  // page as the event "deep-link://new-url" with the list as payload.
  void on_deep_link(std::function<void(App&, const std::vector<std::string>& urls)> handler);

  // Main thread.
  std::expected<Window*, std::string> create_window(const WindowOptions& options);
  Window* window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // The display's primary monitor (else its first one). Main thread.
  std::optional<MonitorInfo> primary_monitor() const;
  // Whether a window of that label exists right now. Thread-safe.
  bool has_window(std::string_view label) const;

  // Named events to the pages. Thread-safe. An event the pages cannot be
  // sent (a name they could not listen to) fails with the reason.
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload);
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const nlohmann::json& payload);

  // Opens the channel object `channel_id` that the page of window `label`
  // passed to a command, and tells that page where to connect. Thread-safe.
  // "window_not_found" when no such window exists, "channel_in_use" when the
  // object serves another channel already.
  std::expected<std::shared_ptr<PageChannel>, std::string> open_channel(std::string_view label,
                                                                        std::uint64_t channel_id,
                                                                        ChannelLimits limits = {});

  // Opens an http, https or mailto address outside the application. Main thread.
  std::expected<void, std::string> open_external(std::string_view uri);

  // Main thread; `done` runs on the main thread when the user has chosen.
  void show_file_dialog(const FileDialogOptions& options, FileDialogDone done);

  // The status-bar icons the pages made. Main thread.
  std::vector<TraySnapshot> trays() const;
  // Activates the menu item of that id as a click would. Main thread.
  bool activate_menu_item(std::string_view id);

  const AppConfig& config() const;
  const std::vector<std::string>& args() const;
  // Deep links among the start arguments.
  const std::vector<std::string>& start_urls() const;
  std::string origin() const;                     // "talvenor-app://localhost"
  std::string url_for(std::string_view page) const;  // origin + "/" + page

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `name` may be an event name: letters, digits, "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);
// True when `label` may be a window label (same characters as event names).
bool is_valid_window_label(std::string_view label);

// Deep links among `args` (program path excluded): those of one of `schemes`.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

}  // namespace talvenor::webview
