// A GtkWindow holding one WebKitWebView with a content manager of its own,
// so that every page call knows the window it came from.
#include "internal.h"

#include "talvenor/log/log.h"

// Builds GTK windows around a web view, reports GTK signals to the app as WindowEvents and passes
// control calls on to GTK. make_window() checks the options, builds window and view into a
// Window::Impl and connects the signals, then wraps it in a Window before the bridge is attached
// and the page loads. The signal handlers receive the raw Impl pointer, so the Impl must outlive
// them. A window ends either through GTK's destroy signal or through ~Window(), and the
// `destroyed` flag makes the teardown run once.
TLOG_TARGET("talvenor_webview");

namespace talvenor::webview {
namespace {

// Each call replaces all earlier hints, so both limits are passed together even when one changed.
// The mask tells GTK which fields count; with neither limit set it is 0, which lifts the old
// restrictions.
void apply_geometry_hints(Window::Impl& w) {
  GdkGeometry geometry{};
  int mask = 0;
  if (w.min_size) {
    geometry.min_width = w.min_size->width;
    geometry.min_height = w.min_size->height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (w.max_size) {
    geometry.max_width = w.max_size->width;
    geometry.max_height = w.max_size->height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(w.window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

// Passes the event by reference so that the app can write an answer into it, such as
// close_prevented. Needs `self`, which the Window constructor sets.
void send(Window::Impl& w, WindowEvent& event) { w.app->impl().window_event(*w.self, event); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  WindowEvent event{WindowEventKind::CloseRequested};
  send(w, event);
  // TRUE stops GTK here and keeps the window; FALSE lets its default handler destroy it, which
  // leads to on_destroy().
  return event.close_prevented ? TRUE : FALSE;
}

// GTK may emit "destroy" more than once, hence the flag. The app is told last, and nothing touches
// `w` after that call.
void on_destroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  if (w.destroyed) return;
  w.destroyed = true;
  detail::detach_bridge(w);
  w.app->impl().window_destroyed(*w.self);
}

// Serves both focus signals; `in` tells them apart. FALSE lets GTK go on with its own focus
// handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  WindowEvent event{focus->in ? WindowEventKind::Focused : WindowEventKind::Unfocused};
  send(w, event);
  return FALSE;
}

// GTK sends one kind of event for moves and resizes, so the last values are compared to find what
// changed. At 10,20 with 800x600, an event for 10,20 with 1024x768 sends Resized alone. The first
// event sends both, as nothing is stored yet.
gboolean on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  const Point position{configure->x, configure->y};
  const Size size{configure->width, configure->height};
  if (!w.last_position || w.last_position->x != position.x || w.last_position->y != position.y) {
    // Stored before sending, so a configure event raised while the app handles this one is
    // compared with the new position.
    w.last_position = position;
    WindowEvent moved{WindowEventKind::Moved};
    moved.x = position.x;
    moved.y = position.y;
    send(w, moved);
  }
  if (!w.last_size || w.last_size->width != size.width || w.last_size->height != size.height) {
    w.last_size = size;
    WindowEvent resized{WindowEventKind::Resized};
    resized.width = size.width;
    resized.height = size.height;
    send(w, resized);
  }
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
  // is_minimized() and is_fullscreen() read this copy, so they change when the event arrives, not
  // when minimize() or set_fullscreen() is called.
  static_cast<Window::Impl*>(data)->state = state->new_window_state;
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  WindowEvent event{WindowEventKind::ScaleFactorChanged};
  event.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  send(w, event);
}

// Remembers the latest press for start_dragging(), which the window manager needs in order to take
// over the pointer. FALSE lets the page receive the click as well.
gboolean on_button(GtkWidget*, GdkEventButton* button, gpointer data) {
  auto& w = *static_cast<Window::Impl*>(data);
  if (button->type == GDK_BUTTON_PRESS) {
    w.button_down = true;
    w.button = button->button;
    w.x_root = button->x_root;
    w.y_root = button->y_root;
    w.press_time = button->time;
  } else if (button->type == GDK_BUTTON_RELEASE) {
    w.button_down = false;
  }
  return FALSE;
}

// Leaves a full application address as it is and has the app build one from anything else. Callers
// check is_page_path() first.
std::string page_url(const App& app, const std::string& url) {
  const std::string origin = app.origin();
  if (url.starts_with(origin + "/")) return url;
  return app.url_for(url);
}

bool is_page_path(std::string_view url, std::string_view origin) {
  if (url.starts_with(origin)) return url.size() == origin.size() || url[origin.size()] == '/';
  return url.find("://") == std::string_view::npos && !url.starts_with("//") &&
         url.find_first_of(" \t\r\n\\") == std::string_view::npos;
}

}  // namespace

// Signal handlers reach the Window through this pointer, so the object must stay at its address.
Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// For a window still alive, handlers are disconnected before the widget is destroyed; otherwise
// on_destroy() would report a Window already being torn down. The view is handled before the
// destroy too, because Impl holds no reference to it. An already destroyed window only gives up
// the two references below.
Window::~Window() {
  if (!impl_) return;
  if (impl_->window && !impl_->destroyed) {
    impl_->destroyed = true;
    detail::detach_bridge(*impl_);
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    if (impl_->view) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    gtk_widget_destroy(GTK_WIDGET(impl_->window));
  }
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->window) g_object_unref(impl_->window);
}

namespace detail {
namespace {

// The top-level window as the options ask for it.
void make_gtk_window(Window::Impl& impl, const WindowOptions& o) {
  impl.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK keeps its own reference to a top-level window; this one keeps the pointer valid after
  // gtk_widget_destroy() until ~Window() drops it.
  g_object_ref_sink(impl.window);
  gtk_window_set_title(impl.window, o.title.c_str());
  gtk_window_set_default_size(impl.window, o.width, o.height);
  gtk_window_set_resizable(impl.window, o.resizable);
  gtk_window_set_decorated(impl.window, o.decorations);
  gtk_window_set_keep_above(impl.window, o.always_on_top);
  impl.always_on_top = o.always_on_top;
  gtk_window_set_skip_taskbar_hint(impl.window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(impl.window, o.skip_taskbar);
  gtk_window_set_focus_on_map(impl.window, o.focus);
  // Reads the limits from `impl`, so make_window() must have filled them in before this.
  apply_geometry_hints(impl);
  if (o.center) gtk_window_set_position(impl.window, GTK_WIN_POS_CENTER);
  // Needs both coordinates; one alone is ignored.
  if (o.x && o.y) gtk_window_move(impl.window, *o.x, *o.y);
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(impl.window));
    // The visual has to be set before the window is realized. Without an RGBA visual on the
    // screen, the window keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(impl.window), visual);
    // Stops GTK from painting the theme background, which would cover the transparency.
    gtk_widget_set_app_paintable(GTK_WIDGET(impl.window), TRUE);
  }
}

// The page's view in the app's context; it opens no windows and reads no
// files of its own.
void make_web_view(Window::Impl& impl, App& app, const WindowOptions& o) {
  // Created first because the view accepts a content manager only at construction. This reference
  // belongs to Impl and is dropped in ~Window().
  impl.content = webkit_user_content_manager_new();
  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.impl().context,
                                           "user-content-manager", impl.content, "is-controlled-by-automation",
                                           app.impl().automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, app.config().developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, app.config().developer_extras);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Turns acceleration off on request; otherwise WebKit's default policy stays.
  if (!o.gpu_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (o.transparent) {
    // Alpha 0 removes the view's own backdrop. It works together with the window's RGBA visual:
    // either one alone would leave an opaque background.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(impl.view, &clear);
  }
}

void connect_signals(Window::Impl& impl) {
  // This address stays good when the unique_ptr moves into the Window, since only the ownership
  // changes.
  auto* raw = &impl;
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(impl.window, "focus-in-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(impl.window, "focus-out-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(impl.window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(impl.window, "window-state-event", G_CALLBACK(on_state), raw);
  g_signal_connect(impl.window, "notify::scale-factor", G_CALLBACK(on_scale), raw);
  // Connected to the view, not the window, because the view covers the window's content and gets
  // the clicks first.
  g_signal_connect(impl.view, "button-press-event", G_CALLBACK(on_button), raw);
  g_signal_connect(impl.view, "button-release-event", G_CALLBACK(on_button), raw);
}

}  // namespace

// Rejects bad options before any GTK object exists, so an error return leaves nothing to undo.
std::expected<std::unique_ptr<Window>, std::string> make_window(App& app, const WindowOptions& o) {
  if (!is_valid_window_label(o.label)) return std::unexpected(fmt::format("invalid window label: {}", o.label));
  if (!is_page_path(o.url, app.origin())) return std::unexpected(fmt::format("not an application page: {}", o.url));
  if (o.width <= 0 || o.height <= 0) return std::unexpected("window size must be positive");

  auto impl = std::make_unique<Window::Impl>();
  impl->app = &app;
  impl->label = o.label;
  impl->token = random_token();
  // A missing half gets a bound that hardly restricts: min_width 400 alone gives a minimum of
  // 400x1, and max_width 800 alone a maximum of 800x32767.
  if (o.min_width || o.min_height) impl->min_size = Size{o.min_width.value_or(1), o.min_height.value_or(1)};
  if (o.max_width || o.max_height) {
    impl->max_size = Size{o.max_width.value_or(G_MAXSHORT), o.max_height.value_or(G_MAXSHORT)};
  }

  make_gtk_window(*impl, o);
  make_web_view(*impl, app, o);
  // A box above the page leaves room for a menu bar a page may set.
  impl->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Expand and fill give the page all the height left over, and packing from the end keeps it at
  // the bottom.
  gtk_box_pack_end(GTK_BOX(impl->box), GTK_WIDGET(impl->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl->window), impl->box);

  connect_signals(*impl);
  attach_navigation_policy(*impl);

  // From here on `self` is set, so signals can reach the app; loading and showing, which raise
  // them, come afterwards.
  auto window = std::make_unique<Window>(std::move(impl));
  // Attached before the load starts, so that the bridge is in place for the first page.
  attach_bridge(window->impl());
  webkit_web_view_load_uri(window->impl().view, page_url(app, o.url).c_str());
  // Requested before the window is shown, so that it opens in this state instead of changing
  // visibly.
  if (o.maximized) gtk_window_maximize(window->impl().window);
  if (o.fullscreen) gtk_window_fullscreen(window->impl().window);
  if (o.visible) {
    gtk_widget_show_all(GTK_WIDGET(window->impl().window));
    if (o.focus) gtk_window_present(window->impl().window);
  } else {
    // Marks the contents as shown while the top-level window stays hidden, so is_visible() remains
    // false.
    gtk_widget_show(GTK_WIDGET(window->impl().view));
    gtk_widget_show(window->impl().box);
  }
  return window;
}

}  // namespace detail

const std::string& Window::label() const { return impl_->label; }
App& Window::app() const { return *impl_->app; }

void Window::set_title(const std::string& title) { gtk_window_set_title(impl_->window, title.c_str()); }
std::string Window::title() const {
  const char* t = gtk_window_get_title(impl_->window);
  return t ? t : "";
}
void Window::show() { gtk_widget_show_all(GTK_WIDGET(impl_->window)); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(impl_->window)); }
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(impl_->window)); }
// Also brings back a minimized or hidden window: it is restored and shown before being raised.
void Window::focus() {
  gtk_window_deiconify(impl_->window);
  gtk_widget_show_all(GTK_WIDGET(impl_->window));
  gtk_window_present(impl_->window);
}
bool Window::is_focused() const { return gtk_window_is_active(impl_->window); }
void Window::minimize() { gtk_window_iconify(impl_->window); }
void Window::unminimize() { gtk_window_deiconify(impl_->window); }
bool Window::is_minimized() const { return impl_->state & GDK_WINDOW_STATE_ICONIFIED; }
void Window::maximize() { gtk_window_maximize(impl_->window); }
void Window::unmaximize() { gtk_window_unmaximize(impl_->window); }
bool Window::is_maximized() const { return gtk_window_is_maximized(impl_->window); }
void Window::set_fullscreen(bool on) {
  if (on) gtk_window_fullscreen(impl_->window);
  else gtk_window_unfullscreen(impl_->window);
}
bool Window::is_fullscreen() const { return impl_->state & GDK_WINDOW_STATE_FULLSCREEN; }
void Window::set_resizable(bool on) { gtk_window_set_resizable(impl_->window, on); }
bool Window::is_resizable() const { return gtk_window_get_resizable(impl_->window); }
// An empty size removes the minimum; the maximum stays, because it is applied again from Impl.
void Window::set_min_size(std::optional<Size> size) {
  impl_->min_size = size;
  apply_geometry_hints(*impl_);
}
// Centres the outer frame in the work area, which leaves out panels. With an area at 0,30 of
// 1920x1050 and a frame of 800x600, x is (1920-800)/2 = 560 and y is 30+(1050-600)/2 = 255. A
// window not yet realized uses the primary monitor; if there is none, nothing moves.
void Window::center() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const Size outer = outer_size();
  gtk_window_move(impl_->window, area.x + (area.width - outer.width) / 2, area.y + (area.height - outer.height) / 2);
}
void Window::set_position(Point p) { gtk_window_move(impl_->window, p.x, p.y); }
Point Window::position() const {
  Point p;
  gtk_window_get_position(impl_->window, &p.x, &p.y);
  return p;
}
// Gives the origin of the content on the screen, whereas position() refers to the frame corner
// where the window manager adds one.
Point Window::inner_position() const {
  Point p;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window))) gdk_window_get_origin(gdk, &p.x, &p.y);
  return p;
}
void Window::set_size(Size s) {
  // GTK holds a window the user cannot resize at its default size (or its
  // content's request, if larger) and ignores a resize: the size asked for
  // becomes the default there.
  if (!gtk_window_get_resizable(impl_->window)) gtk_window_set_default_size(impl_->window, s.width, s.height);
  gtk_window_resize(impl_->window, s.width, s.height);
}
Size Window::size() const {
  Size s;
  gtk_window_get_size(impl_->window, &s.width, &s.height);
  return s;
}
// Includes the window manager's frame. Before the window is realized no frame exists, so the
// content size is returned.
Size Window::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  if (!gdk) return size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {frame.width, frame.height};
}
int Window::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(impl_->window)); }

// Picks the monitor as center() does, but reports its full geometry, panels included. A monitor
// without a known model gets an empty name.
std::optional<MonitorInfo> Window::current_monitor() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  return MonitorInfo{model ? model : "", {area.x, area.y}, {area.width, area.height},
                     gdk_monitor_get_scale_factor(monitor)};
}

// Works only while a button is held over the view, using the press saved by on_button(). Clearing
// button_down matters because the release may go to the window manager and never reach
// on_button(); a second call then returns false until the next press.
bool Window::start_dragging() {
  if (!impl_->button_down) return false;
  gtk_window_begin_move_drag(impl_->window, static_cast<gint>(impl_->button), static_cast<gint>(impl_->x_root),
                             static_cast<gint>(impl_->y_root), impl_->press_time);
  impl_->button_down = false;  // the window manager has the pointer now
  return true;
}

// gtk_widget_destroy() does not emit "delete-event", so the question is sent from here, and the
// app can refuse just as when the user closes the window.
void Window::close() {
  WindowEvent event{WindowEventKind::CloseRequested};
  send(*impl_, event);
  if (!event.close_prevented) destroy();
}

// Skips the close question. GTK runs on_destroy() during this call, so the app hears of it before
// the call returns.
void Window::destroy() {
  if (!impl_->destroyed) gtk_widget_destroy(GTK_WIDGET(impl_->window));
}

// A refused address is logged and the current page stays.
void Window::load(const std::string& url) {
  if (!is_page_path(url, impl_->app->origin())) {
    LOG_WARN("[WebView] {} penceresine uygulama disi adres yuklenmedi: {}", impl_->label, url);
    return;
  }
  webkit_web_view_load_uri(impl_->view, page_url(*impl_->app, url).c_str());
}
void Window::reload() { webkit_web_view_reload(impl_->view); }
// WebKit returns null while no address is set; that becomes an empty string.
std::string Window::uri() const {
  const char* u = webkit_web_view_get_uri(impl_->view);
  return u ? u : "";
}

void Window::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->app->emit_to(impl_->label, event, payload);
}

namespace {

// Carries the callback through GLib, which passes a single raw pointer to the completion function.
struct ScriptDone {
  std::function<void(std::expected<std::string, std::string>)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so every return below frees it.
  std::unique_ptr<ScriptDone> pending(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    // Copied before g_clear_error() frees the text it comes from.
    std::string message = error ? error->message : "script failed";
    g_clear_error(&error);
    if (pending->done) pending->done(std::unexpected(message));
    return;
  }
  // The result is JSON text, so the string a arrives as "a" with its quotes. undefined has no JSON
  // form and is reported as null, as is a value that cannot be converted.
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* json = jsc_value_to_json(value, 0)) {
      text = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  if (pending->done) pending->done(std::move(text));
}

}  // namespace

// Returns at once; on_script_done() runs later from the main loop and frees `pending`. An empty
// `done` is allowed when the result does not matter.
void Window::evaluate_script(const std::string& script,
                             std::function<void(std::expected<std::string, std::string>)> done) {
  auto* pending = new ScriptDone{std::move(done)};
  // Passes the length explicitly, so a zero byte inside the script does not cut it short. The null
  // world name runs the script in the page's own world, where it sees the page's variables.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, on_script_done, pending);
}

}  // namespace talvenor::webview
