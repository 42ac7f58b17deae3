// The application object: its web context, the window registry, run events,
// exit and restart.
#include "channel_server.h"
#include "internal.h"
#include "resources.h"

#include "talvenor/log/log.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

// Builds the single App of the process, runs its main loop and takes everything down in a fixed
// order. App::create() checks the configuration, starts GTK, makes the web context and, as its
// last step, publishes the App as g_current; App::run() then makes the configured windows and
// turns the loop until quit_loop(). Calls from other threads become closures given to
// post_to_main(), which look the App up again when they run and do nothing if it is gone. The
// `windows` map belongs to the main thread, while `labels` and `countdowns` mirror it under
// labels_mutex for callers elsewhere.
TLOG_TARGET("talvenor_webview");

namespace talvenor::webview {
namespace {

constexpr double kMemoryPollSeconds = 120;

// Set at the end of create() and cleared by the destructor only after teardown(), so closures that
// run while teardown() spins the main context still find the App.
App* g_current = nullptr;
// Held while another thread emits through g_current, and while it is set
// or cleared: the App outlives any emit that found it.
std::mutex g_current_mutex;

bool valid_name_chars(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Lower case only, starting with a letter: "web+app" passes, "App" and "1app" do not. The names
// refused at the end already have a meaning of their own in a web engine.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::islower(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::islower(c) && !std::isdigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return s != "http" && s != "https" && s != "file" && s != "data" && s != "about" && s != "blob";
}

// The host is pasted unescaped between "://" and "/" to form the origin, so a port, a slash or an
// upper-case letter is refused here.
bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    if (!std::islower(c) && !std::isdigit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// Runs what is ready without ever blocking. The turn limit keeps a source that is ready again each
// time from holding the caller for good.
void spin_pending(int max_turns) {
  for (int i = 0; i < max_turns && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

// Dark when either GTK's own flag is set or the theme's name says so: "Adwaita-dark" is
// lower-cased and matches "-dark". Without GTK settings the answer is light.
bool dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

void on_theme(GObject*, GParamSpec*, gpointer data) { detail::apply_theme_event(*static_cast<App::Impl*>(data)); }

// The freedesktop colour scheme ("prefer-dark", "prefer-light", "default")
// becomes GTK's dark preference, which the web engine's prefers-color-scheme
// and the theme events follow. "default" gives GTK back its own choice.
void apply_color_scheme(App::Impl& app) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || !app.scheme_settings) return;
  gchar* scheme = g_settings_get_string(app.scheme_settings, "color-scheme");
  const std::string value = scheme ? scheme : "";
  g_free(scheme);
  // Any value other than the two named ones, an empty string included, falls back to
  // gtk_prefer_dark, the flag as it stood before this program touched it.
  const gboolean dark = value == "prefer-dark" ? TRUE : value == "prefer-light" ? FALSE : app.gtk_prefer_dark;
  // Setting the property raises the notify signal that on_theme() is connected to, so windows get
  // their ThemeChanged event without a call from here.
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void on_color_scheme(GSettings*, gchar*, gpointer data) { apply_color_scheme(*static_cast<App::Impl*>(data)); }

void watch_color_scheme(App::Impl& app, GtkSettings* settings) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  // The schema and then its key are looked up first because GSettings aborts the whole process
  // when asked for one that is not installed. On such desktops GTK's own preference simply stays
  // in force.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    // Must be read before the first apply_color_scheme() below, which overwrites this same
    // property; afterwards "default" could only give back our own value.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &app.gtk_prefer_dark, nullptr);
    app.scheme_settings = g_settings_new("org.gnome.desktop.interface");
    app.scheme_handler = g_signal_connect(app.scheme_settings, "changed::color-scheme", G_CALLBACK(on_color_scheme), &app);
    apply_color_scheme(app);
  }
  g_settings_schema_unref(schema);
}

#ifdef TALVENOR_WEBVIEW_AUTOMATION
// A WebDriver session drives the first configured window, which is made
// under automation control from the start; nothing else is ever created.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto& app = *static_cast<App::Impl*>(data);
  if (app.config.windows.empty()) return nullptr;
  Window* w = app.self->window(app.config.windows.front().label);
  return w ? w->impl().view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& app = *static_cast<App::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app.config.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that cannot be read keep their 0, so "2.5" is reported as 2.5.0.
  std::sscanf(app.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  LOG_INFO("[WebView] otomasyon oturumu basladi");
}
#endif

// The program's file as it was when the process started. After an update
// has renamed a new file over it, /proc/self/exe names the old one (the
// backup), and a restart must start the new one.
const std::filesystem::path& program_at_start() {
  // Resolved once, at the first call, and kept for the life of the process; create() makes that
  // call just to fix the path early. A link that cannot be read gives an empty path, which
  // exec_self() skips.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

// Replaces this process with a fresh copy of the program. Every descriptor
// is closed on the way, or the page processes would wait on our old sockets.
void exec_self(const std::vector<std::string>& args) {
  // The pointers borrow the strings in `args`, which must stay alive and unchanged until execv()
  // has taken them.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  static char self[] = "/proc/self/exe";
  if (argv.empty()) argv.push_back(self);
  argv.push_back(nullptr);
  // Marks the descriptors close-on-exec rather than closing them, so they vanish only if the exec
  // works and a failed one can still be logged. Standard input, output and error (0 to 2) are
  // passed on.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a kernel that refuses the call: the same flag set one descriptor at a time. The
    // numbers are collected first; the listing's own descriptor is among them but closed by the
    // second loop, where fcntl() merely fails on it.
    std::error_code ec;
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      fds.push_back(std::atoi(entry.path().filename().c_str()));
    }
    for (int fd : fds) {
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // execv() returns only on failure, so control falls through to the running image when the
  // remembered path cannot be started.
  if (const auto& program = program_at_start(); !program.empty() && ::access(program.c_str(), X_OK) == 0) {
    ::execv(program.c_str(), argv.data());
  }
  ::execv("/proc/self/exe", argv.data());
  LOG_ERROR("[WebView] yeniden baslatma basarisiz: {}", std::strerror(errno));
}

}  // namespace

bool detail::prefers_dark_theme() { return dark_theme(); }

bool is_valid_event_name(std::string_view name) { return valid_name_chars(name); }
bool is_valid_window_label(std::string_view label) { return valid_name_chars(label); }

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    const auto colon = arg.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = arg.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& s : schemes) {
      if (scheme == s) {
        urls.push_back(arg);
        break;
      }
    }
  }
  return urls;
}

namespace detail {

void apply_theme_event(App::Impl& app) {
  const bool dark = dark_theme();
  // Walks a copy of the labels and looks each one up again, because a handler may destroy windows
  // while the loop runs.
  for (const auto& label : app.self->window_labels()) {
    if (Window* w = app.self->window(label)) {
      WindowEvent event{WindowEventKind::ThemeChanged};
      event.dark = dark;
      app.window_event(*w, event);
    }
  }
}

}  // namespace detail

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// run() may have called teardown() already; that function clears what it frees, so a second pass
// is harmless. Taking the mutex afterwards waits for an emit still under way in another thread
// before the Impl is freed.
App::~App() {
  impl_->teardown();
  std::lock_guard lock(g_current_mutex);
  if (g_current == this) g_current = nullptr;
}

App* App::current() { return g_current; }

// The plain checks come before GTK starts, so a bad configuration is refused with no side effects.
// The calling thread becomes the main thread, and run() and window calls belong on it.
std::expected<std::unique_ptr<App>, std::string> App::create(AppConfig config, std::vector<std::string> args,
                                                             std::optional<SingleInstance> instance) {
  if (g_current) return std::unexpected("an application exists already");
  if (!valid_scheme(config.scheme)) return std::unexpected(fmt::format("invalid scheme: {}", config.scheme));
  if (!valid_host(config.host)) return std::unexpected(fmt::format("invalid host: {}", config.host));
  if (config.data_dir.empty()) return std::unexpected("a data directory is required");
  // Labels are the keys of the window registry, so a bad or repeated one is caught here, before a
  // display is needed, rather than halfway through run().
  for (std::size_t i = 0; i < config.windows.size(); ++i) {
    if (!is_valid_window_label(config.windows[i].label)) {
      return std::unexpected(fmt::format("invalid window label: {}", config.windows[i].label));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (config.windows[j].label == config.windows[i].label) {
        return std::unexpected(fmt::format("window label used twice: {}", config.windows[i].label));
      }
    }
  }
  // Four bytes per pixel: a 32 by 32 icon needs exactly 4096. The sides are widened before they
  // are multiplied, so large values cannot overflow int. An empty buffer means no icon and skips
  // the check.
  if (!config.icon_rgba.empty() &&
      (config.icon_width <= 0 || config.icon_height <= 0 ||
       config.icon_rgba.size() !=
           static_cast<std::size_t>(config.icon_width) * static_cast<std::size_t>(config.icon_height) * 4)) {
    return std::unexpected("icon size does not match its pixels");
  }
  // Unlike gtk_init(), this form reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  detail::set_main_thread();

  std::error_code ec;
  // Only a directory made here is narrowed to its owner; one that exists keeps the permissions it
  // has.
  if (!std::filesystem::exists(config.data_dir, ec)) {
    std::filesystem::create_directories(config.data_dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", config.data_dir.string(), ec.message()));
    std::filesystem::permissions(config.data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  const auto cache_dir = config.cache_dir.empty() ? config.data_dir / "cache" : config.cache_dir;

  auto impl = std::make_unique<Impl>();
  impl->resources = std::make_unique<detail::Resources>();
  impl->origin = config.scheme + "://" + config.host;
  impl->main_thread = std::this_thread::get_id();
  impl->args = std::move(args);
  (void)program_at_start();
  // The first argument is the program's path and is no link. The size test also keeps begin() + 1
  // valid when there are no arguments at all.
  if (impl->args.size() > 1) {
    impl->start_urls = deep_links_in({impl->args.begin() + 1, impl->args.end()}, config.deep_link_schemes);
  }
  // Moved only now, since the origin, the start links and cache_dir are all taken from `config`
  // above; cache_dir is a copy of its own.
  impl->config = std::move(config);
  impl->data_manager = webkit_website_data_manager_new(
      "base-data-directory", impl->config.data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // Each look at a web process's memory reads its whole smaps, some 25 ms
  // of its main thread with the engine's reservations, by default every 30 s;
  // these pages stay far below the limit, and an idle program wakes for it.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  // The web context takes its memory settings at construction only, so the interval has to be set
  // before the context is made.
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  impl->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", impl->data_manager,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  // Pages come from memory; there is nothing worth caching.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
#ifdef TALVENOR_WEBVIEW_AUTOMATION
  // Only in builds made for the WebDriver tests, and only when the driver
  // started us: it passes this argument.
  for (std::size_t i = 1; i < impl->args.size(); ++i) {
    if (impl->args[i] == "--automation") impl->automation = true;
  }
  if (impl->automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
#endif

  if (!impl->config.icon_rgba.empty()) {
    const auto& c = impl->config;
    // This pixbuf only points at the pixels held in the config: 8 bits a channel with alpha, and
    // rows of width * 4 bytes without padding.
    GdkPixbuf* view = gdk_pixbuf_new_from_data(c.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, c.icon_width,
                                               c.icon_height, c.icon_width * 4, nullptr, nullptr);
    GdkPixbuf* icon = gdk_pixbuf_copy(view);  // GTK keeps the icon beyond this App
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_object_unref(view);
  }

  // The Impl keeps its heap address when its owner changes, so the pointer to it given to signal
  // handlers stays good.
  std::unique_ptr<App> app(new App(std::move(impl)));
  detail::register_app_scheme(*app->impl_);
  // The settings object outlives this App, so both handler ids are kept for teardown() to
  // disconnect. Connecting before watch_color_scheme() is harmless: no window exists yet to
  // receive the event its first change raises.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    app->impl_->theme_handler = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), app->impl_.get());
    app->impl_->dark_handler =
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), app->impl_.get());
    watch_color_scheme(*app->impl_, settings);
  }
  if (instance && instance->is_primary()) {
    // Runs on the listener's thread and only posts, so it never waits on the main thread. A
    // message that arrives before g_current is set is handled at a later turn of the main context,
    // which finds the App by then.
    auto listening = instance->listen([](InstanceMessage message) {
      post_to_main([message = std::move(message)] {
        if (App* a = App::current()) a->impl().second_instance(message);
      });
    });
    // Returning destroys `app`, and its destructor undoes the setup so far. g_current does not
    // point to it yet and is left alone.
    if (!listening) return std::unexpected(fmt::format("single instance: {}", listening.error()));
  }
  app->impl_->instance = std::move(instance);
  {
    std::lock_guard lock(g_current_mutex);
    g_current = app.get();
  }
  return app;
}

// Returns the exit code, or 1 when it is already running, when a configured window cannot be made,
// or when a restart fails. One failed window takes down those made before it.
int App::run() {
  auto& s = *impl_;
  if (s.running || s.loop) return 1;
  for (const auto& options : s.config.windows) {
    auto made = create_window(options);
    if (!made) {
      LOG_ERROR("[WebView] {} penceresi olusturulamadi: {}", options.label, made.error());
      s.teardown();
      return 1;
    }
  }
  s.loop = g_main_loop_new(nullptr, FALSE);
  s.running = true;
  // The handler is moved out before the call, so it runs once and its captures are freed
  // afterwards.
  if (s.on_setup) std::exchange(s.on_setup, nullptr)(*this);
  // Posted rather than called, so Ready arrives from inside the running loop, after setup is over.
  post_to_main([] {
    if (App* a = App::current()) {
      RunEvent ready{RunEventKind::Ready};
      a->impl().run_event(ready);
    }
  });
  // Setup may already have ended the program, for example by destroying the last window.
  // quit_loop() cannot stop a loop that has not started, so entering it then would wait forever.
  if (!s.quitting) g_main_loop_run(s.loop);
  s.running = false;
  RunEvent exit_event{RunEventKind::Exit, s.exit_code};
  s.run_event(exit_event);
  s.teardown();
  // Comes after teardown(), which gives up the instance lock; otherwise the new program would find
  // it held and act as a second copy. The lines after exec_self() run only if the exec failed.
  if (s.restart_requested) {
    LOG_INFO("[WebView] uygulama yeniden baslatiliyor");
    exec_self(s.args);
    return 1;
  }
  return s.exit_code;
}

// Posted even when called on the main thread, so the caller finishes before the ExitRequested
// handler runs.
void App::exit(int code) {
  post_to_main([code] {
    if (App* a = App::current()) a->impl().request_exit(code);
  });
}

void App::restart() {
  post_to_main([] {
    if (App* a = App::current()) a->impl().request_restart();
  });
}

// Each of these setters holds one handler; a later call replaces the earlier one.
void App::on_run_event(std::function<void(App&, RunEvent&)> handler) { impl_->on_run_event = std::move(handler); }
void App::on_setup(std::function<void(App&)> handler) { impl_->on_setup = std::move(handler); }
void App::on_command(CommandHandler handler) { impl_->on_command = std::move(handler); }
void App::on_updater_command(UpdaterHandler handler) { impl_->on_updater_command = std::move(handler); }
void App::on_window_event(std::function<void(Window&, WindowEvent&)> handler) {
  impl_->on_window_event = std::move(handler);
}
void App::on_second_instance(std::function<void(App&, const InstanceMessage&)> handler) {
  impl_->on_second_instance = std::move(handler);
}
void App::on_deep_link(std::function<void(App&, const std::vector<std::string>&)> handler) {
  impl_->on_deep_link = std::move(handler);
}

// Main thread only. The returned pointer stays owned by the registry and is good until the
// window's Destroyed event.
std::expected<Window*, std::string> App::create_window(const WindowOptions& options) {
  if (impl_->quitting) return std::unexpected("the application is exiting");
  if (impl_->windows.contains(options.label)) return std::unexpected(fmt::format("window exists: {}", options.label));
  auto made = detail::make_window(*this, options);
  if (!made) return std::unexpected(made.error());
  Window* raw = made->get();
  impl_->windows.emplace(options.label, std::move(*made));
  {
    std::lock_guard lock(impl_->labels_mutex);
    impl_->labels.insert(options.label);
    auto& rules = impl_->countdowns[options.label];
    // Starts a reused label afresh: a count remembered from an earlier window would hold back the
    // first event this new page needs.
    rules.clear();
    for (const auto& [event, members] : options.countdowns) rules[event].members = members;
  }
  // A new window shows the app's menu bar, if a page set one.
  if (impl_->resources->app_menu) detail::refresh_menus(*this);
  return raw;
}

Window* App::window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

std::optional<MonitorInfo> App::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Wayland names no primary monitor, so the first one stands in for it.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  return MonitorInfo{model ? model : "", {area.x, area.y}, {area.width, area.height},
                     gdk_monitor_get_scale_factor(monitor)};
}

// Reads the mirrored labels rather than `windows`, so any thread may ask. The window can be gone
// by the time the caller acts on the answer.
bool App::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

// Reads `windows` itself and so belongs to the main thread. The result is a copy that callers can
// walk while destroying windows.
std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, _] : impl_->windows) labels.push_back(label);
  return labels;
}

namespace {
std::expected<void, std::string> refuse_event_name(std::string_view event) {
  LOG_WARN("[WebView] gecersiz olay adi gonderilmedi: {}", event);
  return std::unexpected("gecersiz olay adi: " + std::string(event));
}
}  // namespace

namespace {
// `label` empty: every window.
void send_event(App::Impl& impl, std::string label, std::string_view event, const nlohmann::json& payload) {
  const std::string* target = label.empty() ? nullptr : &label;
  // No value means that no addressed window has a countdown rule for this event, so it goes out
  // normally; a list narrows it to the windows named. The choice is made on the calling thread,
  // before any script is built.
  auto only = impl.countdown_targets(target, event, payload);
  if (only && only->empty()) return;  // nobody needs it: the main loop sleeps on
  std::string script = detail::event_script(event, payload);
  if (detail::on_main_thread()) {
    impl.emit_script(target, script, only ? &*only : nullptr);
    return;
  }
  // `target` points at the local `label`, which is moved away here, so the closure forms its own
  // pointer when it runs. The payload is already text in `script` and need not outlive the call.
  post_to_main([label = std::move(label), script = std::move(script), only = std::move(only)] {
    if (App* a = App::current()) a->impl().emit_script(label.empty() ? nullptr : &label, script, only ? &*only : nullptr);
  });
}
}  // namespace

std::expected<void, std::string> App::emit(std::string_view event, const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return refuse_event_name(event);
  send_event(*impl_, {}, event, payload);
  return {};
}

void emit_to_pages(std::string_view event, const nlohmann::json& payload) {
  if (detail::on_main_thread()) {
    // At a later turn, as from any other thread: in order with what they posted.
    post_to_main([event = std::string(event), payload] {
      if (App* a = App::current()) (void)a->emit(event, payload);
    });
    return;
  }
  // Off the main thread emit() only chooses windows, builds the script and posts it, so no page is
  // touched while this lock is held.
  std::lock_guard lock(g_current_mutex);
  if (g_current) (void)g_current->emit(event, payload);
}

std::expected<void, std::string> App::emit_to(std::string_view label, std::string_view event,
                                              const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return refuse_event_name(event);
  // send_event() takes an empty label to mean every window, so without this return the event would
  // be broadcast.
  if (label.empty()) return {};  // no window has an empty label
  send_event(*impl_, std::string(label), event, payload);
  return {};
}

// Decides whether one window needs this tick. After 30 is sent, 29 arriving 1.0 s later gives
// counted 1 and passed 1.0, so it is held back; 28 at that moment is a full second off and is
// sent. Ticks held back leave the stored count and time alone, so drift is measured from the last
// one sent and cannot creep.
bool App::Impl::Countdown::due(const nlohmann::json& payload, std::chrono::steady_clock::time_point now) {
  const bool object = payload.is_object();
  const auto left_at = object ? payload.find(members.seconds) : payload.end();
  if (!object || left_at == payload.end() || !left_at->is_number()) return true;  // nothing to count on from
  // A payload without the key compares as null, so two such payloads in a row count as the same
  // countdown.
  const nlohmann::json new_key = payload.contains(members.key) ? payload.at(members.key) : nlohmann::json();
  const double left = left_at->get<double>();
  if (delivered && new_key == key) {
    // What the page shows now, counting on from the last one it got.
    const double counted = seconds - left;
    const double passed = std::chrono::duration<double>(now - at).count();
    // A count that went up makes `counted` negative and is always sent. The second case covers the
    // end: with 30 sent, a 0 that comes 33 s later is 3 s off, but the page has been at zero since
    // 30 s and needs nothing.
    if (counted >= 0 && (std::abs(passed - counted) <= 0.5 || (left <= 0 && passed >= counted))) return false;
  }
  delivered = true;
  key = new_key;
  seconds = left;
  at = now;
  return true;
}

// due() records the event as delivered when it says yes, so the caller must really send to the
// names returned. The lock covers those changes, since events may come from several threads at
// once.
std::optional<std::vector<std::string>> App::Impl::countdown_targets(const std::string* label, std::string_view event,
                                                                     const nlohmann::json& payload) {
  std::lock_guard lock(labels_mutex);
  const auto now = std::chrono::steady_clock::now();
  bool counted = false;
  std::vector<std::string> out;
  for (const auto& name : labels) {
    if (label && name != *label) continue;
    if (auto w = countdowns.find(name); w != countdowns.end()) {
      if (auto c = w->second.find(event); c != w->second.end()) {
        counted = true;
        if (!c->second.due(payload, now)) continue;
      }
    }
    // Windows without a rule for the event stay in the list. If one window counts by itself and
    // another has no rule, a held-back tick still goes to the second.
    out.push_back(name);
  }
  if (!counted) return std::nullopt;
  return out;
}

// Clearing the flag makes due() let the next event through whatever its count, as a page that has
// just begun to listen has nothing to count from.
void App::Impl::countdown_listened(const std::string& label, std::string_view event) {
  std::lock_guard lock(labels_mutex);
  if (auto w = countdowns.find(label); w != countdowns.end()) {
    if (auto c = w->second.find(event); c != w->second.end()) c->second.delivered = false;
  }
}

std::expected<std::shared_ptr<PageChannel>, std::string> App::open_channel(std::string_view label,
                                                                           std::uint64_t channel_id,
                                                                           ChannelLimits limits) {
  if (!has_window(label)) return std::unexpected(std::string("window_not_found"));
  // Holds its own copy of the label, since the view passed in may be gone when the posted closure
  // runs.
  auto to_page = [target = std::string(label)](std::string script) {
    post_to_main([target, script = std::move(script)] {
      if (App* a = App::current()) a->impl().emit_script(&target, script);
    });
  };
  const std::string id = detail::json_for_script(nlohmann::json(channel_id));
  std::string url;
  auto channel = detail::open_channel_state(std::string(label), channel_id, limits, url, [to_page, id] {
    to_page("(function(){var d=window.__TALVENOR_INTERNALS__;if(d)d.channelWithdraw(" + id + ");})();");
  });
  if (!channel) return channel;
  // Sent only once the channel's state exists, so the page cannot learn the address before there
  // is something behind it. The script does nothing in a page that lacks the internals object.
  to_page("(function(){var d=window.__TALVENOR_INTERNALS__;if(d)d.channelOpen(" + id + "," +
          detail::json_for_script(nlohmann::json(url)) + ");})();");
  return channel;
}

// The check comes before either route, so a configured launcher is never handed an address that
// was refused.
std::expected<void, std::string> App::open_external(std::string_view uri) {
  auto checked = check_external_uri(uri);
  if (!checked) return checked;
  const std::string text(uri);
  if (impl_->config.launcher) return impl_->config.launcher(text);
  return launch_with_desktop(text);
}

void App::show_file_dialog(const FileDialogOptions& options, FileDialogDone done) {
  detail::show_file_dialog(*impl_, options, std::move(done));
}

const AppConfig& App::config() const { return impl_->config; }
const std::vector<std::string>& App::args() const { return impl_->args; }
const std::vector<std::string>& App::start_urls() const { return impl_->start_urls; }
std::string App::origin() const { return impl_->origin; }
std::string App::url_for(std::string_view page) const {
  while (page.starts_with('/')) page.remove_prefix(1);
  return impl_->origin + "/" + std::string(page);
}

// `quitting` is set even when no loop is running; run() tests it before it starts the loop.
void App::Impl::quit_loop(int code) {
  exit_code = code;
  quitting = true;
  if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

// No code means the last window closed, and the program then ends with 0. A handler that prevents
// the exit leaves the App running, possibly without windows; once quitting has begun, further
// requests are ignored.
void App::Impl::request_exit(std::optional<int> code) {
  if (quitting) return;
  RunEvent event{RunEventKind::ExitRequested, code};
  run_event(event);
  if (event.exit_prevented) return;
  quit_loop(code.value_or(0));
}

// Raises no ExitRequested event, so a handler cannot prevent it. run() acts on the flag after the
// loop has ended.
void App::Impl::request_restart() {
  restart_requested = true;
  quit_loop(0);
}

void App::Impl::run_event(RunEvent& event) {
  if (on_run_event) on_run_event(*self, event);
}

void App::Impl::window_event(Window& window, WindowEvent& event) {
  if (on_window_event) on_window_event(window, event);
}

void App::Impl::window_destroyed(Window& window) {
  WindowEvent event{WindowEventKind::Destroyed};
  // The handler runs first, while the window can still be found by its label and its channels are
  // still open.
  window_event(window, event);
  detail::close_window_channels(window.label());
  if (resources) resources->window_menus.erase(window.label());
  if (auto& accels = window.impl().accels) {
    g_object_unref(accels);
    accels = nullptr;
  }
  auto it = windows.find(window.label());
  if (it == windows.end()) return;
  // Freed on a later turn: GTK is still inside this window's signal.
  std::shared_ptr<Window> doomed(it->second.release());
  windows.erase(it);
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(window.label());
    countdowns.erase(window.label());
  }
  // The empty closure holds the last reference, so the Window is freed when the closure itself is
  // destroyed.
  post_to_main([doomed] {});
  // `running` keeps a window lost before the loop is set up from ending the program, and
  // `quitting` keeps teardown() from asking for an exit again.
  if (windows.empty() && running && !quitting) request_exit(std::nullopt);
}

// The later copy's links go to the handler first and then to every page; Reopen follows even when
// there were none.
void App::Impl::second_instance(const InstanceMessage& message) {
  if (on_second_instance) on_second_instance(*self, message);
  std::vector<std::string> rest;
  if (message.args.size() > 1) rest.assign(message.args.begin() + 1, message.args.end());
  auto urls = deep_links_in(rest, config.deep_link_schemes);
  if (!urls.empty()) {
    if (on_deep_link) on_deep_link(*self, urls);
    self->emit("deep-link://new-url", urls);
  }
  RunEvent reopen{RunEventKind::Reopen};
  run_event(reopen);
}

void App::Impl::emit_script(const std::string* label, const std::string& script, const std::vector<std::string>* only) {
  // Both filters are optional and apply together. A window closed since the script was posted is
  // no longer in the map and is passed over without an error.
  for (const auto& [name, window] : windows) {
    if (label && name != *label) continue;
    if (only && std::find(only->begin(), only->end(), name) == only->end()) continue;
    auto& w = window->impl();
    if (w.destroyed) continue;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// The order matters: windows go before the web context they use, and the lock is given up before
// run() may start a new copy. Setting `quitting` first stops handlers called on the way from
// making new windows.
void App::Impl::teardown() {
  quitting = true;
  for (const auto& label : self->window_labels()) {
    if (Window* w = self->window(label)) w->destroy();
  }
  windows.clear();
  {
    std::lock_guard lock(labels_mutex);
    labels.clear();
  }
  if (resources) {
    for (const auto& tray : resources->trays()) detail::remove_native_tray(*tray);
    resources.reset();
  }
  // Gives the frees posted by window_destroyed() a chance to run while the web context still
  // exists.
  spin_pending(500);
  if (instance) instance->release();
  // These handlers carry a pointer to this Impl, and GTK's settings would go on calling them after
  // it is freed.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    if (theme_handler) g_signal_handler_disconnect(settings, theme_handler);
    if (dark_handler) g_signal_handler_disconnect(settings, dark_handler);
  }
  theme_handler = dark_handler = 0;
  if (scheme_settings) {
    if (scheme_handler) g_signal_handler_disconnect(scheme_settings, scheme_handler);
    g_object_unref(scheme_settings);
  }
  scheme_settings = nullptr;
  scheme_handler = 0;
  if (context) g_object_unref(context);
  if (data_manager) g_object_unref(data_manager);
  context = nullptr;
  data_manager = nullptr;
  spin_pending(500);
  if (loop) g_main_loop_unref(loop);
  loop = nullptr;
}

}  // namespace talvenor::webview
