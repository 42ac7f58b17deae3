// The tray group: status-bar icons that pages make. On the desktop each one
// is an AppIndicator (the library falls back to an X tray icon where no
// indicator host runs); the in-memory backend only keeps their state.
#include "framework_call.h"
#include "resources.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <system_error>

namespace talvenor::webview::detail {
namespace {

namespace fs = std::filesystem;

// Upper bound in bytes, not characters, for each text that text_arg reads: 1000 bytes pass, 1001
// are refused.
constexpr std::size_t kMaxText = 1000;

// Hangs off TrayResource::native as a void pointer. refresh_tray makes it on the first refresh
// with the desktop backend and remove_native_tray deletes it; in between it owns the indicator
// reference and the icon file last written.
struct Native {
  AppIndicator* indicator = nullptr;
  fs::path icon_file;
  unsigned icon_serial = 0;
};

// Depth first, in display order. A container's own id is left out but its items are gathered: a
// menu holding item "a" and a submenu "s" with item "b" gives "a", "b".
void collect_ids(const MenuNode& node, std::vector<std::string>& out) {
  for (const auto& item : node.items) {
    if (!item->is_container()) out.push_back(item->id);
    collect_ids(*item, out);
  }
}

// The page's own directory wins. Otherwise a runtime directory of /run/user/1000 and the
// identifier "demo" give /run/user/1000/demo/tray, and an empty identifier gives
// /run/user/1000/tray/tray.
fs::path icon_dir(App& app, const TraySnapshot& state) {
  if (!state.temp_dir.empty()) return state.temp_dir;
  const char* runtime = g_get_user_runtime_dir();
  return fs::path(runtime ? runtime : g_get_tmp_dir()) / (app.config().identifier.empty() ? "tray" : app.config().identifier) / "tray";
}

// The indicator reads its icon from a file; a new name per change makes it read again.
std::optional<fs::path> write_icon(App& app, const TraySnapshot& state, Native& native) {
  if (state.icon_rgba.empty()) return std::nullopt;
  const auto dir = icon_dir(app, state);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  fs::permissions(dir, fs::perms::owner_all, ec);
  // The address of `native` keeps the files of two trays apart in a shared directory, and the
  // serial makes each name new: the first write ends in -1.png, the next in -2.png. The serial
  // rises even if the save then fails.
  const auto file = dir / fmt::format("icon-{:x}-{}.png", reinterpret_cast<std::uintptr_t>(&native), ++native.icon_serial);
  // The pixbuf borrows the pixels without copying them, so `state.icon_rgba` must stay unchanged
  // until the unref below. It reads four bytes a pixel with no padding between rows: a 16x16 icon
  // has rows of 64 bytes and needs 1024 in all.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(state.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, state.icon_width,
                                               state.icon_height, state.icon_width * 4, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  // The former file goes only once the new one is saved, so a failed save leaves the old icon in
  // place. `ec` is not looked at: a file that is already gone does no harm.
  if (!native.icon_file.empty()) fs::remove(native.icon_file, ec);
  native.icon_file = file;
  return file;
}

// Gives nullopt once the page has its rejection, so callers just return. Resources::get yields
// null both for an unknown id and for an id of another kind of resource, and both get the same
// answer.
std::optional<std::shared_ptr<TrayResource>> tray_arg(const Call& c) {
  auto rid = c.rid_arg();
  if (!rid) return std::nullopt;
  auto tray = resources_of(c.app()).get<TrayResource>(*rid);
  if (!tray) {
    c.reply.reject("resource not found");
    return std::nullopt;
  }
  return tray;
}

// An optional text member: absent or null clears it.
std::optional<std::string> text_arg(const Call& c, const char* name) {
  const json* v = c.optional(name);
  if (!v) return std::string();
  // nullopt means the call has been rejected, while an empty string means the text is to be
  // cleared; callers must keep the two apart.
  if (!v->is_string() || v->get_ref<const std::string&>().size() > kMaxText) {
    c.bad(name, "a string or null");
    return std::nullopt;
  }
  return v->get<std::string>();
}

// Like set_menu and set_temp_dir, returns false only after rejecting the call, and then leaves the
// state as it was.
bool set_icon(const Call& c, TraySnapshot& state, const json* icon) {
  if (!icon) {
    state.icon_rgba.clear();
    state.icon_width = state.icon_height = 0;
    return true;
  }
  // Resource ids are unsigned JSON integers: 5 passes, while -1, 5.0 and "5" are refused before
  // the lookup.
  if (!icon->is_number_unsigned()) {
    c.bad("icon", "an image resource id or null");
    return false;
  }
  auto image = resources_of(c.app()).get<ImageResource>(icon->get<std::uint64_t>());
  if (!image) {
    c.reply.reject("resource not found");
    return false;
  }
  // Copies the pixels, so the tray keeps its icon after the page closes the image. The size must
  // change together with them, since write_icon works out the row length from it.
  state.icon_rgba = image->rgba;
  state.icon_width = image->width;
  state.icon_height = image->height;
  return true;
}

bool set_menu(const Call& c, TrayResource& tray, const json* menu) {
  if (!menu) {
    tray.menu.reset();
    return true;
  }
  if (!menu->is_number_unsigned()) {
    c.bad("menu", "a menu resource id or null");
    return false;
  }
  auto node = resources_of(c.app()).get<MenuNode>(menu->get<std::uint64_t>());
  // An unknown id and a plain item get the same answer: only a Menu or Submenu can be the root.
  if (!node || !node->is_container()) {
    c.reply.reject("not a menu");
    return false;
  }
  // Shares the node instead of copying it; the tray's pointer keeps the menu alive after its
  // resource id is closed.
  tray.menu = node;
  return true;
}

bool set_temp_dir(const Call& c, TraySnapshot& state, const json* path) {
  if (!path) {
    state.temp_dir.clear();
    return true;
  }
  // A relative path would depend on the process's working directory, so "icons" is refused and
  // "/tmp/icons" passes.
  if (!path->is_string() || !fs::path(path->get<std::string>()).is_absolute()) {
    c.bad("path", "an absolute path or null");
    return false;
  }
  state.temp_dir = path->get<std::string>();
  return true;
}

// The common road of the setters: find the tray, change its state, push that to the desktop,
// answer. `set` must return false only if it has answered the call itself, as nothing is sent for
// it here. It runs before update returns, which lets the callers' lambdas capture by reference.
template <typename Set>
void update(const Call& c, Set set) {
  auto tray = tray_arg(c);
  if (!tray) return;
  if (!set(**tray)) return;
  refresh_tray(c.app(), **tray);
  c.reply.resolve(nullptr);
}

// Searches in order of resource id and returns null if no tray matches, leaving `*rid` untouched.
// The tray comes from the table itself, so id_of finds its existing id and adds no new one.
std::shared_ptr<TrayResource> by_id(App& app, const std::string& id, std::uint64_t* rid = nullptr) {
  for (const auto& tray : resources_of(app).trays()) {
    if (tray->state.id == id) {
      if (rid) *rid = resources_of(app).id_of(tray);
      return tray;
    }
  }
  return nullptr;
}

}  // namespace

// Pushes the whole state each time instead of a difference, so a setter need not say what it
// changed. The menu ids are rebuilt before the backend is checked, which keeps them current for
// the in-memory backend too.
void refresh_tray(App& app, TrayResource& tray) {
  tray.state.menu_ids.clear();
  if (tray.menu) collect_ids(*tray.menu, tray.state.menu_ids);
  if (app.config().tray_backend != TrayBackendKind::Desktop) return;
  auto* native = static_cast<Native*>(tray.native);
  if (!native) {
    native = new Native;
    tray.native = native;
    // The indicator takes its id only here, so `state.id` must be final before the first refresh.
    // It starts without an icon name; the block below sets one when there are pixels.
    native->indicator = app_indicator_new(tray.state.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  }
  if (auto file = write_icon(app, tray.state, *native)) {
    // The indicator looks an icon up by name within a theme directory, so the path is split: the
    // directory goes here and the file name without ".png" goes in the next call.
    app_indicator_set_icon_theme_path(native->indicator, file->parent_path().c_str());
    app_indicator_set_icon_full(native->indicator, file->stem().c_str(), tray.state.tooltip.c_str());
  }
  app_indicator_set_title(native->indicator, tray.state.tooltip.empty() ? tray.state.id.c_str() : tray.state.tooltip.c_str());
  app_indicator_set_label(native->indicator, tray.state.title.c_str(), "");
  // An indicator shows only with a menu; an empty one stands in until the page sets its own.
  GtkWidget* menu = tray.menu ? build_gtk_menu(app, *tray.menu, false, nullptr) : gtk_menu_new();
  // GTK widgets start hidden, so the menu and its items must be shown before the indicator gets
  // them. The menu is built anew on each refresh and replaces the one the indicator held.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(native->indicator, GTK_MENU(menu));
  app_indicator_set_status(native->indicator,
                           tray.state.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

// Does nothing for a tray without an indicator, as with the in-memory backend. Clearing `native`
// at the end makes a second call harmless.
void remove_native_tray(TrayResource& tray) {
  auto* native = static_cast<Native*>(tray.native);
  if (!native) return;
  // Passive first, so that the icon leaves the bar even if something else still holds a reference
  // to the indicator.
  app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(native->indicator);
  std::error_code ec;
  if (!native->icon_file.empty()) fs::remove(native->icon_file, ec);
  delete native;
  tray.native = nullptr;
}

void add_tray_commands(HandlerTable& table) {
  table.emplace("plugin:tray|new", [](const Call& c) {
    const json* given = c.optional("options");
    const json options = given ? *given : json::object();
    if (!options.is_object()) return c.bad("options", "an object");
    auto tray = std::make_shared<TrayResource>();
    // Reads the members of `options` as if they were the call's own arguments. It carries the same
    // reply, so a rejection through `o` answers the page's call.
    Call o{c.window, c.key, options, c.reply};
    auto id = text_arg(o, "id");
    // Each text is read only if the one before it was accepted, so the page hears of the first bad
    // member.
    auto tooltip = id ? text_arg(o, "tooltip") : std::nullopt;
    auto title = tooltip ? text_arg(o, "title") : std::nullopt;
    if (!id || !tooltip || !title) return;
    if (!set_icon(o, tray->state, o.optional("icon")) || !set_menu(o, *tray, o.optional("menu")) ||
        !set_temp_dir(o, tray->state, o.optional("tempDirPath"))) {
      return;
    }
    for (const char* flag : {"iconAsTemplate", "menuOnLeftClick"}) {
      if (const json* v = o.optional(flag); v && !v->is_boolean()) return o.bad(flag, "a boolean");
    }
    tray->state.tooltip = *tooltip;
    tray->state.title = *title;
    tray->state.icon_as_template = options.value("iconAsTemplate", false);
    tray->state.menu_on_left_click = options.value("menuOnLeftClick", true);
    auto& resources = resources_of(c.app());
    // Tested before the tray enters the table, so a refusal leaves nothing to undo: the shared
    // pointer simply drops it.
    if (!id->empty() && by_id(c.app(), *id)) return c.fail("tray id in use");
    const auto rid = resources.add(tray);
    // The default name needs the resource id, hence add() first: id 7 gives "tray-7". Both must
    // come before refresh_tray, which names the indicator by it.
    tray->state.id = id->empty() ? fmt::format("tray-{}", rid) : *id;
    refresh_tray(c.app(), *tray);
    c.reply.resolve(json{{"rid", rid}, {"id", tray->state.id}});
  });
  table.emplace("plugin:tray|get_by_id", [](const Call& c) {
    auto id = c.string_arg("id");
    if (!id) return;
    std::uint64_t rid = 0;
    // An unknown id is an answer of null here, not a rejection.
    c.reply.resolve(by_id(c.app(), *id, &rid) ? json(rid) : json(nullptr));
  });
  table.emplace("plugin:tray|remove_by_id", [](const Call& c) {
    auto id = c.string_arg("id");
    if (!id) return;
    std::uint64_t rid = 0;
    auto tray = by_id(c.app(), *id, &rid);
    if (!tray) return c.ok(false);
    // Closing the resource only drops a pointer and TrayResource has no destructor that frees
    // `native`, so the indicator must be taken down first. The local `tray` keeps the object alive
    // throughout.
    remove_native_tray(*tray);
    resources_of(c.app()).close(rid);
    c.reply.resolve(true);
  });
  table.emplace("plugin:tray|set_icon", [](const Call& c) {
    update(c, [&](TrayResource& t) { return set_icon(c, t.state, c.optional("icon")); });
  });
  table.emplace("plugin:tray|set_menu", [](const Call& c) {
    update(c, [&](TrayResource& t) { return set_menu(c, t, c.optional("menu")); });
  });
  table.emplace("plugin:tray|set_tooltip", [](const Call& c) {
    auto text = text_arg(c, "tooltip");
    if (text) update(c, [&](TrayResource& t) { t.state.tooltip = *text; return true; });
  });
  table.emplace("plugin:tray|set_title", [](const Call& c) {
    auto text = text_arg(c, "title");
    if (text) update(c, [&](TrayResource& t) { t.state.title = *text; return true; });
  });
  table.emplace("plugin:tray|set_visible", [](const Call& c) {
    auto on = c.bool_arg("visible");
    if (on) update(c, [&](TrayResource& t) { t.state.visible = *on; return true; });
  });
  table.emplace("plugin:tray|set_temp_dir_path", [](const Call& c) {
    update(c, [&](TrayResource& t) { return set_temp_dir(c, t.state, c.optional("path")); });
  });
  // Template icons are another desktop's idea; the flag is kept for the page to read back.
  table.emplace("plugin:tray|set_icon_as_template", [](const Call& c) {
    auto on = c.bool_arg("asTemplate");
    if (on) update(c, [&](TrayResource& t) { t.state.icon_as_template = *on; return true; });
  });
  table.emplace("plugin:tray|set_show_menu_on_left_click", [](const Call& c) {
    auto on = c.bool_arg("onLeft");
    if (on) update(c, [&](TrayResource& t) { t.state.menu_on_left_click = *on; return true; });
  });
}

}  // namespace talvenor::webview::detail

namespace talvenor::webview {

// Returns copies, icon pixels included, in order of resource id; later changes to the trays do not
// reach them.
std::vector<TraySnapshot> App::trays() const {
  std::vector<TraySnapshot> out;
  for (const auto& tray : impl_->resources->trays()) out.push_back(tray->state);
  return out;
}

}  // namespace talvenor::webview
