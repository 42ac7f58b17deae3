// One top-level window showing one web view, found by its label.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::webview {

class App;

// The members of a countdown event's payload: what counts down, and the
// seconds it has left.
struct CountdownMembers {
  std::string key;
  std::string seconds;
};

struct WindowOptions {
  std::string label;  // letters, digits and "-", "_", "/", ":"
  std::string url = "index.html";  // a page of the application's scheme, query allowed
  std::string title;
  int width = 800;  // inner size in logical pixels
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;  // page background shows through (needs a compositor)
  // Off: the page is painted on the CPU, its changed region only. Wanted
  // off for a page without WebGL, and for any page where GL is a software
  // rasteriser (see gl.h), which would recomposite the whole window for
  // every change.
  bool gpu_compositing = true;
  // Events that each carry the whole state of a countdown in seconds (a
  // PIN's life), sent as it counts, whose page counts on by itself from the
  // last one it got: event name -> its members. Such an event reaches the
  // page only when it brings what the page cannot work out: another key, a
  // count more than half a second away from the one the page shows by then,
  // or the first after the page listens. The ticks between wake neither the
  // main loop nor the page's process.
  std::map<std::string, CountdownMembers> countdowns;
};

enum class WindowEventKind {
  CloseRequested,  // the user (or close()) asked; prevent_close() keeps the window
  Destroyed,
  Focused,
  Unfocused,
  Moved,
  Resized,
  ScaleFactorChanged,
  ThemeChanged,  // the desktop's light/dark preference changed
  WebProcessTerminated,  // the page's web process died; the window stays blank until a reload
};

struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0;           // Moved
  int width = 0, height = 0;  // Resized
  int scale_factor = 1;       // ScaleFactorChanged
  bool dark = false;          // ThemeChanged
  std::string reason{};       // WebProcessTerminated: "crashed", "memory_limit" or "requested"

  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

struct Point { int x = 0, y = 0; };
struct Size { int width = 0, height = 0; };

struct MonitorInfo {
  std::string name;
  Point position;
  Size size;
  int scale_factor = 1;
};

// Lives from create_window() until its Destroyed event; use it on the main
// thread only and look it up again by label rather than keeping the pointer.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  App& app() const;

  void set_title(const std::string& title);
  std::string title() const;
  void show();
  void hide();
  bool is_visible() const;
  void focus();  // raises, un-minimises and takes the keyboard focus
  bool is_focused() const;
  void minimize();
  void unminimize();
  bool is_minimized() const;
  void maximize();
  void unmaximize();
  bool is_maximized() const;
  void set_fullscreen(bool on);
  bool is_fullscreen() const;
  void set_resizable(bool on);
  bool is_resizable() const;
  void set_min_size(std::optional<Size> size);
  void center();
  void set_position(Point p);
  Point position() const;        // of the frame, in root-window coordinates
  Point inner_position() const;  // of the page area
  void set_size(Size s);
  Size size() const;  // inner size
  Size outer_size() const;  // with the frame
  int scale_factor() const;
  std::optional<MonitorInfo> current_monitor() const;
  // Starts a window move with the mouse button currently held on the page.
  // False when no button is down.
  bool start_dragging();

  // Like the user's close: CloseRequested first, destroyed unless prevented.
  void close();
  void destroy();

  void load(const std::string& url);  // a page of the application's scheme
  void reload();
  std::string uri() const;

  // Sends a named event to this window's page only (App::emit_to from other threads).
  void emit(std::string_view event, const nlohmann::json& payload);

  // Runs script in the page; the callback gets the result as JSON text or an error text.
  void evaluate_script(const std::string& script,
                       std::function<void(std::expected<std::string, std::string>)> done);

  struct Impl;
  Impl& impl() const { return *impl_; }
  explicit Window(std::unique_ptr<Impl> impl);  // made by App::create_window

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::webview
