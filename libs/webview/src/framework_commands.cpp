// The framework's own page commands, "plugin:<group>|<command>": events,
// the calling window, the app's name and version, deep links, the file
// picker, exit and restart, and opening addresses outside.
#include "framework_call.h"

#include "talvenor/log/log.h"

#include <fmt/format.h>

#include <limits>
#include <map>

// Dispatches a page's command by its key and answers it through the Reply. run_framework_command
// takes channel closing first, then checks the window's permission, then hands updater commands to
// the app's own handler and looks up the rest in one table. That table is built at the first
// lookup by the add_* functions, those of the path, image, menu and tray groups included, and
// stays unchanged afterwards. Handlers get a Call that lives just for their run, so anything done
// later works from copies.
TLOG_TARGET("talvenor_webview");

namespace talvenor::webview::detail {
namespace {

// Closing or destroying from the page's own call waits for the answer to go out first.
void later(Window& window, void (*op)(Window&)) {
  // Captures the label, not the Window reference, because the window may be gone when the posted
  // task runs. The task looks up the app and the window again and does nothing if either is
  // missing.
  post_to_main([label = window.label(), op] {
    App* app = App::current();
    if (Window* w = app ? app->window(label) : nullptr) op(*w);
  });
}

// The method is a template argument, so act<&Window::hide> is an ordinary function that fits the
// Handler pointer type without a capture. The page gets null once the method has returned.
template <void (Window::*Op)()>
void act(const Call& c) {
  (c.window.*Op)();
  c.reply.resolve(nullptr);
}

// The same scheme for const bool queries, with the result itself as the answer.
template <bool (Window::*Query)() const>
void ask(const Call& c) {
  c.reply.resolve((c.window.*Query)());
}

// A missing payload becomes JSON null, so an event can be sent without one. A payload of any JSON
// type is passed on as it is.
json payload_arg(const Call& c) {
  auto it = c.args.find("payload");
  return it == c.args.end() ? json(nullptr) : *it;
}

// Keeps GDK's order with one entry per index, because monitor_from_point finds a monitor by index
// and takes the entry at the same place here. A null display gives an empty array.
json monitors_json(GdkDisplay* display) {
  json out = json::array();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    // GDK may not know a monitor's model and then returns null, which becomes an empty name.
    const char* model = gdk_monitor_get_model(m);
    out.push_back(monitor_json(MonitorInfo{model ? model : "", {r.x, r.y}, {r.width, r.height},
                                           gdk_monitor_get_scale_factor(m)}));
  }
  return out;
}

GdkDisplay* display_of(const Call& c) { return gtk_widget_get_display(GTK_WIDGET(c.window.impl().window)); }

template <gboolean (*Query)(GtkWindow*)>
void gtk_ask(const Call& c) {
  // gboolean is an int in GLib; without the cast the page would get a number instead of true or
  // false.
  c.reply.resolve(static_cast<bool>(Query(c.window.impl().window)));
}

// Listening keeps no list here: listen checks the event name, reports it to the app with the
// calling window's label and answers null, and unlisten answers null without reading its
// arguments.
void add_event_commands(HandlerTable& table) {
  table.insert({
    {"plugin:event|listen",
     [](const Call& c) {
       auto name = c.event_name();
       if (!name) return;
       c.app().impl().countdown_listened(c.window.label(), *name);
       c.reply.resolve(nullptr);
     }},
    {"plugin:event|unlisten", [](const Call& c) { c.reply.resolve(nullptr); }},
    {"plugin:event|emit",
     [](const Call& c) {
       auto name = c.event_name();
       if (!name) return;
       c.app().emit(*name, payload_arg(c));
       c.reply.resolve(nullptr);
     }},
    {"plugin:event|emit_to",
     [](const Call& c) {
       // Arguments are read one at a time with a return after each. A failed reader has already
       // rejected the call, so reading on could answer it twice.
       auto target = c.string_arg("target");
       if (!target) return;
       auto name = c.event_name();
       if (!name) return;
       c.app().emit_to(*target, *name, payload_arg(c));
       c.reply.resolve(nullptr);
     }},
  });
}

// What a page does to its own window; closing waits for the answer.
void add_window_action_commands(HandlerTable& table) {
  table.insert({
    {"plugin:window|close",
     [](const Call& c) {
       c.reply.resolve(nullptr);
       later(c.window, [](Window& w) { w.close(); });
     }},
    {"plugin:window|destroy",
     [](const Call& c) {
       c.reply.resolve(nullptr);
       later(c.window, [](Window& w) { w.destroy(); });
     }},
    {"plugin:window|hide", act<&Window::hide>},
    {"plugin:window|show", act<&Window::show>},
    {"plugin:window|set_focus", act<&Window::focus>},
    {"plugin:window|minimize", act<&Window::minimize>},
    {"plugin:window|unminimize", act<&Window::unminimize>},
    {"plugin:window|maximize", act<&Window::maximize>},
    {"plugin:window|unmaximize", act<&Window::unmaximize>},
    {"plugin:window|internal_toggle_maximize",
     [](const Call& c) {
       if (c.window.is_maximized()) c.window.unmaximize();
       else c.window.maximize();
       c.reply.resolve(nullptr);
     }},
    {"plugin:window|set_fullscreen",
     [](const Call& c) {
       auto on = c.bool_arg("value");
       if (!on) return;
       c.window.set_fullscreen(*on);
       c.reply.resolve(nullptr);
     }},
    {"plugin:window|set_size",
     [](const Call& c) {
       // Sizes start at 1, so 0 or a negative side is refused before the window is touched. Both
       // sides are read before set_size runs, so a bad height leaves the width unchanged too.
       auto w = c.int_arg("width", 1, kMaxCoordinate);
       if (!w) return;
       auto h = c.int_arg("height", 1, kMaxCoordinate);
       if (!h) return;
       c.window.set_size({*w, *h});
       c.reply.resolve(nullptr);
     }},
    {"plugin:window|set_position",
     [](const Call& c) {
       // Negative positions are allowed, unlike sizes: a window may stand partly beyond the left
       // or top edge.
       auto x = c.int_arg("x", -kMaxCoordinate, kMaxCoordinate);
       if (!x) return;
       auto y = c.int_arg("y", -kMaxCoordinate, kMaxCoordinate);
       if (!y) return;
       c.window.set_position({*x, *y});
       c.reply.resolve(nullptr);
     }},
    {"plugin:window|start_dragging",
     [](const Call& c) {
       // A refused drag is an error for the page, not a null answer, so that it can tell the two
       // apart.
       if (c.window.start_dragging()) c.reply.resolve(nullptr);
       else c.reply.reject("no_button_down");
     }},
  });
}

// The monitors and the pointer, as the window's display knows them.
void add_monitor_commands(HandlerTable& table) {
  table.insert({
    {"plugin:window|current_monitor",
     [](const Call& c) {
       // No monitor for the window is a normal answer, null, and not a rejection.
       auto m = c.window.current_monitor();
       if (!m) {
         c.reply.resolve(nullptr);
         return;
       }
       c.reply.resolve(json{{"name", m->name},
                            {"position", point_json(m->position)},
                            {"size", size_json(m->size)},
                            {"scaleFactor", m->scale_factor}});
     }},
    {"plugin:window|primary_monitor",
     [](const Call& c) {
       auto m = c.app().primary_monitor();
       c.reply.resolve(m ? monitor_json(*m) : json(nullptr));
     }},
    {"plugin:window|available_monitors", [](const Call& c) { c.reply.resolve(monitors_json(display_of(c))); }},
    {"plugin:window|monitor_from_point",
     [](const Call& c) {
       auto x = c.int_arg("x", -kMaxCoordinate, kMaxCoordinate);
       if (!x) return;
       auto y = c.int_arg("y", -kMaxCoordinate, kMaxCoordinate);
       if (!y) return;
       GdkDisplay* display = display_of(c);
       for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
         GdkRectangle r;
         gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
         // The right and bottom edges do not belong to the monitor. With one at x 0 and width
         // 1920, x 1919 is inside it and 1920 belongs to a neighbour that starts there. Where
         // monitors overlap, the first in GDK's order wins; a point outside all of them gives
         // null.
         if (*x >= r.x && *x < r.x + r.width && *y >= r.y && *y < r.y + r.height) {
           // Taken from the full list, so the answer has the same form as an entry of
           // available_monitors.
           return c.ok(monitors_json(display).at(static_cast<std::size_t>(i)));
         }
       }
       c.reply.resolve(nullptr);
     }},
    {"plugin:window|cursor_position",
     [](const Call& c) {
       GdkDisplay* display = display_of(c);
       // Stays at 0, 0 when the window has no display.
       int x = 0, y = 0;
       if (display) gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
       c.reply.resolve(point_json(Point{x, y}));
     }},
  });
}

// Read-only queries that need no arguments. Window's bool methods go through ask and GtkWindow's
// getters through gtk_ask. Mind the plain method names: size() answers inner_size, while
// position() answers outer_position.
void add_window_query_commands(HandlerTable& table) {
  table.insert({
    {"plugin:window|is_maximized", ask<&Window::is_maximized>},
    {"plugin:window|is_minimized", ask<&Window::is_minimized>},
    {"plugin:window|is_fullscreen", ask<&Window::is_fullscreen>},
    {"plugin:window|is_visible", ask<&Window::is_visible>},
    {"plugin:window|is_focused", ask<&Window::is_focused>},
    {"plugin:window|is_resizable", ask<&Window::is_resizable>},
    {"plugin:window|inner_size", [](const Call& c) { c.reply.resolve(size_json(c.window.size())); }},
    {"plugin:window|outer_size", [](const Call& c) { c.reply.resolve(size_json(c.window.outer_size())); }},
    {"plugin:window|inner_position",
     [](const Call& c) { c.reply.resolve(point_json(c.window.inner_position())); }},
    {"plugin:window|outer_position", [](const Call& c) { c.reply.resolve(point_json(c.window.position())); }},
    {"plugin:window|scale_factor", [](const Call& c) { c.reply.resolve(c.window.scale_factor()); }},
    {"plugin:window|title", [](const Call& c) { c.reply.resolve(c.window.title()); }},
    {"plugin:window|get_all_windows", [](const Call& c) { c.reply.resolve(c.app().window_labels()); }},
    {"plugin:window|is_always_on_top", [](const Call& c) { c.reply.resolve(c.window.impl().always_on_top); }},
    {"plugin:window|is_closable", gtk_ask<gtk_window_get_deletable>},
    {"plugin:window|is_decorated", gtk_ask<gtk_window_get_decorated>},
    {"plugin:window|is_enabled",
     [](const Call& c) { c.reply.resolve(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(c.window.impl().window)))); }},
    // Here a window can be maximised exactly when it can be resized, and always minimised.
    {"plugin:window|is_maximizable", ask<&Window::is_resizable>},
    {"plugin:window|is_minimizable", [](const Call& c) { c.reply.resolve(true); }},
    {"plugin:window|theme", [](const Call& c) { c.reply.resolve(prefers_dark_theme() ? "dark" : "light"); }},
  });
}

void add_app_commands(HandlerTable& table) {
  table.insert({
    {"plugin:app|name", [](const Call& c) { c.reply.resolve(c.app().config().name); }},
    {"plugin:app|version", [](const Call& c) { c.reply.resolve(c.app().config().version); }},
    {"plugin:deep-link|get_current",
     [](const Call& c) {
       // An app started without addresses answers null here, not an empty array.
       const auto& urls = c.app().start_urls();
       c.reply.resolve(urls.empty() ? json(nullptr) : json(urls));
     }},
    {"plugin:app|identifier", [](const Call& c) { c.reply.resolve(c.app().config().identifier); }},
    // The program is not installed from a bundle format the framework knows.
    {"plugin:app|bundle_type", [](const Call& c) { c.reply.resolve(nullptr); }},
    {"plugin:app|framework_version", [](const Call& c) { c.reply.resolve(TALVENOR_WEBVIEW_VERSION); }},
    // App-level listeners serve events of mobile systems; this desktop sends none.
    {"plugin:app|register_listener",
     [](const Call& c) {
       // No else branch is needed, since string_arg has already rejected the call when it returns
       // nullopt.
       if (c.string_arg("event")) c.reply.resolve(nullptr);
     }},
    {"plugin:app|remove_listener",
     [](const Call& c) {
       if (c.string_arg("event")) c.reply.resolve(nullptr);
     }},
  });
}

// The file picker, the program's exit and restart, and opening addresses outside.
void add_dialog_process_shell_commands(HandlerTable& table) {
  table.insert({
    {"plugin:dialog|open",
     [](const Call& c) {
       auto it = c.args.find("options");
       // Missing or null options count as an empty object, which asks for a single file with no
       // title, folder or filters. Another type is refused, because value() below works on
       // objects.
       const json options = it == c.args.end() || it->is_null() ? json::object() : *it;
       if (!options.is_object()) return c.bad("options", "an object");
       FileDialogOptions o;
       bool multiple = false;
       bool directory = false;
       try {
         // value() falls back to the default for a missing key but throws when the key holds
         // another type, and at() throws when the key is missing. Both exceptions derive from
         // json::exception, so the one catch below turns them into a single rejection.
         multiple = options.value("multiple", false);
         directory = options.value("directory", false);
         o.title = options.value("title", std::string());
         o.folder = options.value("defaultPath", std::string());
         for (const auto& f : options.value("filters", json::array())) {
           FileFilter filter{f.at("name").get<std::string>(), {}};
           // Pages give extensions without a dot: "png" becomes the pattern "*.png".
           for (const auto& ext : f.at("extensions")) filter.patterns.push_back("*." + ext.get<std::string>());
           o.filters.push_back(std::move(filter));
         }
       } catch (const json::exception&) {
         return c.bad("options", "{multiple, directory, title, defaultPath, filters: [{name, extensions}]}");
       }
       // directory wins over multiple when both are set. multiple still decides the form of the
       // answer in the callback.
       o.mode = directory ? FileDialogMode::OpenFolder
                          : (multiple ? FileDialogMode::OpenFiles : FileDialogMode::OpenFile);
       o.parent_label = c.window.label();
       // The reply is copied into the callback, because the Call and its references may be gone by
       // the time the user has chosen. No path gives null, multiple gives an array even for one
       // path, and otherwise the page gets a plain string.
       c.app().show_file_dialog(o, [reply = c.reply, multiple](std::vector<std::string> paths) {
         if (paths.empty()) reply.resolve(nullptr);
         else if (multiple) reply.resolve(paths);
         else reply.resolve(paths.front());
       });
     }},
    {"plugin:process|exit",
     [](const Call& c) {
       int code = 0;
       // A missing code means 0. A code that is present must be an integer, so an explicit null is
       // rejected and the program keeps running.
       if (c.args.contains("code")) {
         auto v = c.int_arg("code", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
         if (!v) return;
         code = *v;
       }
       // Answered before the exit is asked for, as the reply needs the app still running.
       c.reply.resolve(nullptr);
       c.app().exit(code);
     }},
    {"plugin:process|restart",
     [](const Call& c) {
       c.reply.resolve(nullptr);
       c.app().restart();
     }},
    {"plugin:shell|open",
     [](const Call& c) {
       auto path = c.string_arg("path");
       if (!path) return;
       auto opened = c.app().open_external(*path);
       if (opened) c.reply.resolve(nullptr);
       else c.reply.reject(opened.error());
     }},
  });
}

void add_webview_commands(HandlerTable& table) {
  table.insert({
    {"plugin:webview|get_all_webviews",
     [](const Call& c) {
       // Each window counts as having one webview, which shares the window's label.
       json out = json::array();
       for (const auto& label : c.app().window_labels()) out.push_back(json{{"label", label}, {"windowLabel", label}});
       c.reply.resolve(out);
     }},
    {"plugin:webview|webview_position",
     [](const Call& c) {
       // The view's place as GTK laid it out, in logical pixels and not device pixels.
       GtkAllocation a;
       gtk_widget_get_allocation(GTK_WIDGET(c.window.impl().view), &a);
       c.reply.resolve(point_json(Point{a.x, a.y}));
     }},
    {"plugin:webview|webview_size",
     [](const Call& c) {
       GtkAllocation a;
       gtk_widget_get_allocation(GTK_WIDGET(c.window.impl().view), &a);
       c.reply.resolve(size_json(Size{a.width, a.height}));
     }},
    // The inspector exists only in builds made with developer extras.
    {"plugin:webview|internal_toggle_devtools",
     [](const Call& c) {
       if (!c.app().config().developer_extras) return c.fail("developer tools are off in this build");
       WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.window.impl().view);
       // An inspector in a window of its own is not attached but still has a web view, so testing
       // for attachment alone would miss it and the toggle would not close it.
       if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) {
         webkit_web_inspector_close(inspector);
       } else {
         webkit_web_inspector_show(inspector);
       }
       c.reply.resolve(nullptr);
     }},
  });
}

// insert and emplace leave an existing key as it is. If two groups that add their commands this
// way name the same one, the group called first keeps it.
HandlerTable make_handlers() {
  HandlerTable table;
  add_event_commands(table);
  add_window_action_commands(table);
  add_monitor_commands(table);
  add_window_query_commands(table);
  add_app_commands(table);
  add_dialog_process_shell_commands(table);
  add_webview_commands(table);
  add_path_commands(table);
  add_image_commands(table);
  add_menu_commands(table);
  add_tray_commands(table);
  return table;
}

const HandlerTable& handlers() {
  // A function-local static is built once, on the first call, and C++ guards that first build
  // against concurrent callers.
  static const HandlerTable table = make_handlers();
  return table;
}

}  // namespace

// Picks the route for one command, and the order of the tests matters. The permission check stands
// before both the updater branch and the table lookup, so neither can be reached without a grant.
// An unknown command without a grant therefore gets the not-allowed answer; the not-found answer
// needs a grant for that very key.
void run_framework_command(Window& window, const std::string& key, const nlohmann::json& args, Reply reply) {
  // A page closing its own channel needs no grant: it touches only that page's channels.
  if (key == kChannelCloseCommand) {
    auto id = args.find("id");
    if (id == args.end() || !id->is_number_unsigned()) {
      reply.reject("invalid_args");
      return;
    }
    // The label goes with the id, so the id is looked up among the calling window's channels.
    close_page_channel(window.label(), id->get<std::uint64_t>());
    reply.resolve(nullptr);
    return;
  }
  if (!window.app().config().permissions.allows(window.label(), key)) {
    LOG_DEBUG("[WebView] {} penceresine izin verilmeyen komut: {}", window.label(), key);
    reply.reject(not_allowed_text(key));
    return;
  }
  if (constexpr std::string_view updater = "plugin:updater|"; key.starts_with(updater)) {
    const auto& handler = window.app().impl().on_updater_command;
    if (!handler) {
      reply.reject("updater_unavailable");
      return;
    }
    // The handler gets the key without its prefix: "plugin:updater|check" arrives as "check". An
    // app that has set no handler was answered above.
    handler(key.substr(updater.size()), window.label(), args, reply);
    return;
  }
  const auto& table = handlers();
  auto it = table.find(key);
  if (it == table.end()) {
    reply.reject(not_found_text(key));
    return;
  }
  // The Call refers to this function's own parameters, which end with it. A handler that answers
  // later has to copy the Reply first.
  it->second(Call{window, key, args, reply});
}

}  // namespace talvenor::webview::detail
