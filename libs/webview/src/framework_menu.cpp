// The menu group: menus, submenus and items that pages build, shown as a
// window's menu bar, the app's menu bar, a pop-up or a status icon's menu.
// A click reaches every page as "menu-event" {id, checked?}.
#include "framework_call.h"
#include "resources.h"
#include "talvenor/webview/menu.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

namespace talvenor::webview::detail {
namespace {

// Keeps menus as trees of shared MenuNode objects and builds GTK widgets from them when they are
// shown. Pages edit the trees by resource id, and changed() then rebuilds the menu bars and
// refreshes the status icons, so the nodes hold the state and the widgets are replaceable copies.
// A click runs on_activate, which passes the node to activate: most predefined items act on the
// app or a window, and other items go to the program's handler and then to the pages as an event.
// A window's own menu takes the place of the app's menu.
constexpr std::size_t kMaxItems = 1000;

// At most one App exists at a time; its program's menu-event handler.
std::function<void(App&, std::string_view)>& native_menu_handler() {
  // Shared by on_native_menu_event, which sets it, and activate, which calls it. It is empty until
  // set, so activate tests it first.
  static std::function<void(App&, std::string_view)> handler;
  return handler;
}
// Counts bytes, as std::string::size does, and not letters: 500 letters of two UTF-8 bytes each
// just fit.
constexpr std::size_t kMaxText = 1000;

// Read in both directions: new_menu turns a page's word into a kind, and kind_name turns a kind
// back into the word that describe sends.
constexpr std::array<std::pair<std::string_view, MenuKind>, 6> kKinds = {{
    {"Menu", MenuKind::Menu},
    {"Submenu", MenuKind::Submenu},
    {"MenuItem", MenuKind::MenuItem},
    {"Check", MenuKind::Check},
    {"Icon", MenuKind::Icon},
    {"Predefined", MenuKind::Predefined},
}};

// The predefined items and the texts they show unless given one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kPredefined = {{
    {"Separator", ""},
    {"Copy", "Copy"},
    {"Cut", "Cut"},
    {"Paste", "Paste"},
    {"SelectAll", "Select All"},
    {"Undo", "Undo"},
    {"Redo", "Redo"},
    {"Minimize", "Minimize"},
    {"Maximize", "Maximize"},
    {"Fullscreen", "Toggle Full Screen"},
    {"Hide", "Hide"},
    {"CloseWindow", "Close Window"},
    {"Quit", "Quit"},
    {"About", "About"},
}};

std::string_view kind_name(MenuKind kind) {
  for (const auto& [name, k] : kKinds) {
    if (k == kind) return name;
  }
  return "MenuItem";
}

// Translates a page's shortcut into GTK's notation, or returns nullopt if a part is unknown.
// "CmdOrCtrl+Shift+K" is split at the plus signs, the first two parts become "<Control>" and
// "<Shift>", the last becomes the key "k", and the result is "<Control><Shift>k". new_menu and
// set_accelerator use it just to check, and build_item uses it to get the text for GTK.
std::optional<std::string> accelerator_for_gtk(const std::string& text) {
  std::string mods, key;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('+', start);
    if (end == start && end + 1 == text.size()) end = std::string::npos;  // "Ctrl++"
    std::string token = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    std::string lower = token;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // start has moved past the end only for the last part. While it is still inside, the part was
    // followed by a plus and must be a modifier. "Ctrl" alone is thus read as a key and refused.
    if (start <= text.size()) {
      if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control") mods += "<Control>";
      else if (lower == "cmd" || lower == "command" || lower == "super" || lower == "meta") mods += "<Super>";
      else if (lower == "alt" || lower == "option") mods += "<Alt>";
      else if (lower == "shift") mods += "<Shift>";
      else return std::nullopt;
      continue;
    }
    if (token.size() == 1) key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(token[0]))));
    else if (lower == "enter" || lower == "return") key = "Return";
    else if (lower == "esc" || lower == "escape") key = "Escape";
    else if (lower == "space") key = "space";
    else if (lower == "plus") key = "plus";
    else if (lower == "backspace") key = "BackSpace";
    else if (lower == "delete" || lower == "del") key = "Delete";
    else if (lower == "tab") key = "Tab";
    else if (lower == "up" || lower == "down" || lower == "left" || lower == "right" || lower == "home" ||
             lower == "end") {
      key = token;
      key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    } else if (lower == "pageup") key = "Page_Up";
    else if (lower == "pagedown") key = "Page_Down";
    else if (lower.size() >= 2 && lower[0] == 'f' && std::all_of(lower.begin() + 1, lower.end(), ::isdigit)) key = "F" + lower.substr(1);
    else return std::nullopt;
  }
  if (key.empty()) return std::nullopt;
  guint keyval = 0;
  GdkModifierType modifiers = GdkModifierType(0);
  const std::string gtk = mods + key;
  gtk_accelerator_parse(gtk.c_str(), &keyval, &modifiers);
  // GTK sets 0 for a key name it does not know. "F99" passes the pattern above and is refused
  // here.
  if (keyval == 0) return std::nullopt;
  return gtk;
}

// The items of every menu the app knows, searched for an id.
void each_node(const std::shared_ptr<MenuNode>& node, const std::function<bool(const std::shared_ptr<MenuNode>&)>& fn,
               bool& stop) {
  // Visits a node before its children, depth first. stop belongs to the caller, so once a match is
  // found the remaining siblings, and further trees walked with the same flag, are skipped. The
  // recursion ends because items_arg keeps cycles out of the trees.
  if (stop || !node) return;
  if (fn(node)) {
    stop = true;
    return;
  }
  for (const auto& child : node->items) each_node(child, fn, stop);
}

// Ids need not be unique, so the order decides: the app's menu, the windows' menus, the status
// icons' menus, then the other menus in the table, shown or not. The first match is returned, or
// null if there is none.
std::shared_ptr<MenuNode> find_item(App& app, std::string_view id) {
  auto& table = resources_of(app);
  std::shared_ptr<MenuNode> found;
  bool stop = false;
  const auto match = [&](const std::shared_ptr<MenuNode>& n) {
    // Menus and submenus are never the result, but returning false lets the walk go on into their
    // items.
    if (n->kind == MenuKind::Menu || n->kind == MenuKind::Submenu || n->id != id) return false;
    found = n;
    return true;
  };
  each_node(table.app_menu, match, stop);
  for (const auto& [label, menu] : table.window_menus) each_node(menu, match, stop);
  for (const auto& tray : table.trays()) each_node(tray->menu, match, stop);
  for (const auto& menu : table.menus()) each_node(menu, match, stop);
  return found;
}

// Prefers the labelled window, then the first one GTK reports as active. Returns null when neither
// exists, as when the user is working in another program.
Window* target_window(App& app, const std::string& label) {
  if (Window* w = app.window(label)) return w;
  for (const auto& l : app.window_labels()) {
    Window* w = app.window(l);
    if (w && gtk_window_is_active(w->impl().window)) return w;
  }
  return nullptr;
}

// Does what choosing the item means, for clicks and for App::activate_menu_item alike. Predefined
// items are handled here and send no event, with the exception of About, which goes on to the
// handler and the pages like an ordinary item.
void activate(App& app, MenuNode& node, const std::string& label) {
  if (node.kind == MenuKind::Predefined && node.predefined != "About") {
    Window* w = target_window(app, label);
    const auto& what = node.predefined;
    // Quit comes before the null test because it needs no window. The other items do nothing
    // without one.
    if (what == "Quit") return app.exit(0);
    if (!w) return;
    auto* view = w->impl().view;
    if (what == "Copy") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
    else if (what == "Cut") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
    else if (what == "Paste") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
    else if (what == "SelectAll") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (what == "Undo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
    else if (what == "Redo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
    else if (what == "Minimize") w->minimize();
    else if (what == "Maximize") w->is_maximized() ? w->unmaximize() : w->maximize();
    else if (what == "Fullscreen") w->set_fullscreen(!w->is_fullscreen());
    else if (what == "Hide") w->hide();
    else if (what == "CloseWindow") w->close();
    return;
  }
  if (native_menu_handler()) native_menu_handler()(app, node.id);
  json event{{"id", node.id}};
  if (node.kind == MenuKind::Check) {
    // Toggled before the event is sent, so pages get the new state: an item that was unchecked
    // reports checked as true. The program's handler above ran while the node still had the old
    // state.
    node.checked = !node.checked;
    event["checked"] = node.checked;
  }
  app.emit("menu-event", event);
}

// What a menu widget needs when it is clicked. The node is held weakly, so a widget does not keep
// a removed item alive. The app is a plain pointer and has to outlive the widget.
struct Activation {
  App* app;
  std::weak_ptr<MenuNode> node;
  std::string label;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  // If the node is gone, the click does nothing. Otherwise the locked pointer keeps it alive while
  // activate runs, even if a handler drops the item from its menu.
  if (auto node = a->node.lock()) {
    activate(*a->app, *node, a->label);
    // A check item's own toggle already shows the new state; menus built from it later agree.
  }
}

// GLib calls this when the signal connection ends, for instance with the destroyed item, so the
// Activation made in build_item is freed once.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* icon_widget(const ImageResource& image) {
  // This pixbuf only borrows the image's bytes, as no destroy function is given. The scaled one
  // has its own copy, so the widget stays valid when the ImageResource goes. Scaling to 16 by 16
  // ignores proportions: a 64 by 32 image is squeezed to a square.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  GtkWidget* widget = gtk_image_new_from_pixbuf(scaled);
  g_object_unref(scaled);
  return widget;
}

GtkWidget* build_item(App& app, const std::shared_ptr<MenuNode>& node, GtkAccelGroup* accels,
                      const std::string& label) {
  // A separator is returned at once, without a handler, since it cannot be chosen.
  if (node->kind == MenuKind::Predefined && node->predefined == "Separator") return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (node->kind == MenuKind::Check) {
    item = gtk_check_menu_item_new_with_label(node->text.c_str());
    // Done before the activate handler is connected at the end. GTK 3 emits "activate" when this
    // call changes the state, so with the handler in place a rebuild would toggle the node and
    // send pages an event.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
  } else if (node->kind == MenuKind::Icon && node->icon) {
    item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_add(GTK_CONTAINER(box), icon_widget(*node->icon));
    GtkWidget* text = gtk_accel_label_new(node->text.c_str());
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    // The text sits in a box and not directly in the item, so the label has to be told whose
    // shortcut it shows.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
    gtk_box_pack_end(GTK_BOX(box), text, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    item = gtk_menu_item_new_with_label(node->text.c_str());
  }
  gtk_widget_set_sensitive(item, node->enabled);
  if (node->kind == MenuKind::Submenu) {
    // build_gtk_menu calls back into this function for each child, which builds nested submenus to
    // any depth. A submenu gets no activation of its own, because the return skips it.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(app, *node, false, accels));
    return item;
  }
  if (node->accelerator) {
    if (auto gtk = accelerator_for_gtk(*node->accelerator)) {
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      gtk_accelerator_parse(gtk->c_str(), &key, &mods);
      if (accels) {
        // With a group the shortcut works from the keyboard and is drawn beside the text.
        gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
      } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(item)); child && GTK_IS_ACCEL_LABEL(child)) {
        // Without a group, as in a pop-up, the shortcut is drawn but pressing it has no effect
        // through this item.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
      }
    }
  }
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Activation{&app, node, label}, free_activation,
                        GConnectFlags(0));
  return item;
}

// A returned value is never a null node. nullopt means the call has already been rejected, so
// callers just return.
std::optional<std::shared_ptr<MenuNode>> node_arg(const Call& c, const char* name = "rid") {
  auto rid = c.rid_arg(name);
  if (!rid) return std::nullopt;
  auto node = resources_of(c.app()).get<MenuNode>(*rid);
  if (!node) {
    c.reply.reject("resource not found");
    return std::nullopt;
  }
  return node;
}

// node_arg with one more test, for commands that work on a list of items. It too has answered when
// it returns nullopt.
std::optional<std::shared_ptr<MenuNode>> container_arg(const Call& c) {
  auto node = node_arg(c);
  if (!node) return std::nullopt;
  if (!(*node)->is_container()) {
    c.reply.reject("not a menu or submenu");
    return std::nullopt;
  }
  return node;
}

// Items to put into `into`: existing items, none of them a menu, none an ancestor of it.
std::optional<std::vector<std::shared_ptr<MenuNode>>> items_arg(const Call& c, const MenuNode& into) {
  auto it = c.args.find("items");
  if (it == c.args.end() || !it->is_array()) {
    c.bad("items", "an array of resource ids");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const auto& v : *it) {
    if (!v.is_number_unsigned()) {
      c.bad("items", "an array of resource ids");
      return std::nullopt;
    }
    auto node = resources_of(c.app()).get<MenuNode>(v.get<std::uint64_t>());
    if (!node) {
      c.reply.reject("resource not found");
      return std::nullopt;
    }
    bool cycle = node.get() == &into;
    bool stop = false;
    // The walk starts at the new node itself and goes through everything below it. If menu A holds
    // B, adding A to B finds B inside A and is refused. Without this, each_node and the building
    // of widgets would recurse without end.
    each_node(node, [&](const std::shared_ptr<MenuNode>& n) { return cycle = cycle || n.get() == &into; }, stop);
    if (node->kind == MenuKind::Menu || cycle) {
      c.reply.reject("a menu cannot hold itself or another menu");
      return std::nullopt;
    }
    out.push_back(std::move(node));
  }
  // Counts what is there plus the whole batch: 998 items and 3 new ones make 1001 and are refused.
  // Nothing has been inserted yet, so a refusal leaves the menu as it was.
  if (into.items.size() + out.size() > kMaxItems) {
    c.reply.reject("too many items");
    return std::nullopt;
  }
  return out;
}

json describe(App& app, const std::shared_ptr<MenuNode>& node) {
  return json{{"rid", resources_of(app).id_of(node)}, {"id", node->id}, {"kind", kind_name(node->kind)}};
}

// An empty string means the option was missing or null, while nullopt means it was wrong and the
// call has been rejected.
std::optional<std::string> text_option(const Call& c, const json& options, const char* name) {
  auto it = options.find(name);
  if (it == options.end() || it->is_null()) return std::string();
  if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxText) {
    c.bad(name, "a string");
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Refreshes all bars and status icons, without working out which of them show the edited node. A
// pop-up that is already open keeps its old widgets.
void changed(App& app) {
  refresh_menus(app);
  for (const auto& tray : resources_of(app).trays()) refresh_tray(app, *tray);
}

// Fills in and checks a node before it enters the resource table, so a bad option leaves nothing
// behind. The child items come last, because the cycle check needs the finished node, and a
// failure there takes the node out of the table again.
void new_menu(const Call& c) {
  auto kind_text = c.string_arg("kind");
  if (!kind_text) return;
  auto kind = std::find_if(kKinds.begin(), kKinds.end(), [&](const auto& k) { return k.first == *kind_text; });
  if (kind == kKinds.end()) return c.bad("kind", "Menu, Submenu, MenuItem, Check, Icon or Predefined");
  const json* given = c.optional("options");
  const json options = given ? *given : json::object();
  if (!options.is_object()) return c.bad("options", "an object");
  auto node = std::make_shared<MenuNode>();
  node->kind = kind->second;
  auto id = text_option(c, options, "id");
  // Skipped when the id was bad, so that the same call is not rejected twice.
  auto text = id ? text_option(c, options, "text") : std::nullopt;
  if (!id || !text) return;
  node->id = *id;
  node->text = *text;
  if (auto e = options.find("enabled"); e != options.end() && !e->is_null()) {
    if (!e->is_boolean()) return c.bad("enabled", "a boolean");
    node->enabled = e->get<bool>();
  }
  if (auto k = options.find("checked"); k != options.end() && !k->is_null()) {
    if (!k->is_boolean() || node->kind != MenuKind::Check) return c.bad("checked", "a boolean of a Check item");
    node->checked = k->get<bool>();
  }
  if (auto a = options.find("accelerator"); a != options.end() && !a->is_null()) {
    if (!a->is_string() || !accelerator_for_gtk(a->get<std::string>())) return c.fail("invalid accelerator");
    // The page's own spelling is kept, and build_item translates it again for each widget.
    node->accelerator = a->get<std::string>();
  }
  if (auto i = options.find("icon"); i != options.end() && !i->is_null()) {
    if (!i->is_number_unsigned() || node->kind != MenuKind::Icon) return c.bad("icon", "an image of an Icon item");
    node->icon = resources_of(c.app()).get<ImageResource>(i->get<std::uint64_t>());
    if (!node->icon) return c.fail("resource not found");
  }
  if (node->kind == MenuKind::Predefined) {
    auto which = options.find("item");
    auto p = which != options.end() && which->is_string()
                 ? std::find_if(kPredefined.begin(), kPredefined.end(), [&](const auto& e) { return e.first == which->get<std::string>(); })
                 : kPredefined.end();
    if (p == kPredefined.end()) return c.bad("item", "a predefined item name");
    node->predefined = std::string(p->first);
    // A given text wins; an empty one counts as none. SelectAll without a text shows "Select All",
    // while Separator stays without one.
    if (node->text.empty()) node->text = std::string(p->second);
  }
  auto& table = resources_of(c.app());
  const auto rid = table.add(node);
  // Possible only after add, which hands out the number: an item without an id that gets rid 7 has
  // the id "7".
  if (node->id.empty()) node->id = fmt::format("{}", rid);
  if (node->is_container() && options.contains("items")) {
    // items_arg reads from a Call's arguments, and here the list lies inside the options. This
    // second Call puts the options in their place and shares the same reply.
    Call inner{c.window, c.key, options, c.reply};
    auto items = items_arg(inner, *node);
    if (!items) {
      table.close(rid);
      return;
    }
    node->items = std::move(*items);
  }
  c.reply.resolve(json{{"rid", rid}, {"id", node->id}});
}

// The sign of `where` picks the place: negative for the front, positive for the end, and 0 for the
// page's own "position" argument. The new items go in as one block in the order given, so
// prepending a and b to a list holding c gives a, b, c.
void put(const Call& c, int where) {
  auto menu = container_arg(c);
  if (!menu) return;
  auto items = items_arg(c, **menu);
  if (!items) return;
  auto& list = (*menu)->items;
  std::size_t at = where < 0 ? 0 : list.size();
  if (where == 0) {
    auto p = c.int_arg("position", 0, static_cast<int>(kMaxItems));
    if (!p) return;
    // A position equal to the size is allowed and appends: a list of three takes 0 to 3.
    if (static_cast<std::size_t>(*p) > list.size()) return c.fail("position out of range");
    at = static_cast<std::size_t>(*p);
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  changed(c.app());
  c.reply.resolve(nullptr);
}

// Builds a fresh tree at each call, so two pages can change their default menus independently.
// Some ids occur more than once, such as the separators' and the two CloseWindow items'; those
// with the same id also do the same thing.
std::shared_ptr<MenuNode> default_menu() {
  const auto predefined = [](std::string_view which) {
    auto n = std::make_shared<MenuNode>();
    n->kind = MenuKind::Predefined;
    n->predefined = std::string(which);
    n->id = "predefined:" + n->predefined;
    for (const auto& [name, text] : kPredefined) {
      if (name == which) n->text = std::string(text);
    }
    return n;
  };
  const auto submenu = [](std::string text, std::vector<std::shared_ptr<MenuNode>> items) {
    auto n = std::make_shared<MenuNode>();
    n->kind = MenuKind::Submenu;
    // Built before the text is moved into the node, after which the string could no longer be
    // relied on.
    n->id = "submenu:" + text;
    n->text = std::move(text);
    n->items = std::move(items);
    return n;
  };
  auto menu = std::make_shared<MenuNode>();
  menu->kind = MenuKind::Menu;
  menu->id = "default";
  menu->items = {
      submenu("File", {predefined("CloseWindow"), predefined("Separator"), predefined("Quit")}),
      submenu("Edit", {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                       predefined("Copy"), predefined("Paste"), predefined("SelectAll")}),
      submenu("View", {predefined("Fullscreen")}),
      submenu("Window", {predefined("Minimize"), predefined("Maximize"), predefined("Separator"),
                         predefined("CloseWindow")}),
      submenu("Help", {predefined("About")}),
  };
  return menu;
}

// Applies one change to a node and shows it. The setter returns false when it has rejected the
// call itself, and then nothing is refreshed or answered again. Commands check their other
// arguments before they come here.
template <typename Set>
void set_on_item(const Call& c, Set set) {
  auto node = node_arg(c);
  if (!node) return;
  if (!set(**node)) return;
  changed(c.app());
  c.reply.resolve(nullptr);
}

json previous(App& app, const std::shared_ptr<MenuNode>& menu) {
  return menu ? describe(app, menu) : json(nullptr);
}

}  // namespace

// Turns the program's own menu description into the same nodes that pages build, children
// included. The accelerator is not checked here; build_item leaves out one it cannot translate.
static std::shared_ptr<MenuNode> from_native(const NativeMenuItem& item) {
  auto n = std::make_shared<MenuNode>();
  n->text = item.text;
  n->accelerator = item.accelerator;
  switch (item.kind) {
    case NativeMenuItem::Kind::Submenu:
      n->kind = MenuKind::Submenu;
      n->id = "submenu:" + item.text;
      for (const auto& child : item.items) n->items.push_back(from_native(child));
      break;
    case NativeMenuItem::Kind::Item:
      n->kind = MenuKind::MenuItem;
      n->id = item.id;
      break;
    case NativeMenuItem::Kind::Separator:
      n->kind = MenuKind::Predefined;
      n->predefined = "Separator";
      n->id = "predefined:Separator";
      break;
    case NativeMenuItem::Kind::Standard:
      n->kind = MenuKind::Predefined;
      // The name has to be spelled as activate knows it, as with "SelectAll"; an unknown one makes
      // an item that does nothing when clicked. The text comes from the program and is not filled
      // in from kPredefined.
      n->predefined = item.standard;
      n->id = "predefined:" + item.standard;
      break;
  }
  return n;
}

// The window's sizes and limits are the page's: a menu bar that comes or
// goes grows or shrinks the window by its own height.
static void keep_page_size(Window::Impl& w, int grown_by, int bar_height) {
  // When a bar of 30 pixels appears on an 800 by 600 window, the window grows to 800 by 630 and
  // the page keeps its 600. When the bar goes, grown_by is -30 and the window shrinks back. The
  // lower bound of 1 is there because GTK takes no size below that.
  if (grown_by != 0) {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_resize(w.window, std::max(width, 1), std::max(height + grown_by, 1));
  }
  // The limits depend on the bar's height alone, so they are set again only when that has changed
  // and the window has any.
  if (grown_by == 0 || (!w.min_size && !w.max_size)) return;
  GdkGeometry geometry{};
  int mask = 0;
  if (w.min_size) {
    geometry.min_width = w.min_size->width;
    // A page minimum of 300 with a 30 pixel bar makes 330 for the window.
    geometry.min_height = w.min_size->height + bar_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (w.max_size) {
    geometry.max_width = w.max_size->width;
    geometry.max_height = w.max_size->height + bar_height;
    mask |= GDK_HINT_MAX_SIZE;
  }
  // GTK reads just the fields named in the mask, so a limit that is not set may stay 0. Both
  // limits go in one call, because a new call replaces the earlier hints.
  gtk_window_set_geometry_hints(w.window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

// Builds the widgets for one level, while build_item calls back here for submenus, which are never
// bars. The caller has to put the result somewhere: into a window's box, under an item, or on a
// widget as a pop-up.
GtkWidget* build_gtk_menu(App& app, const MenuNode& node, bool bar, GtkAccelGroup* accels) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  // A menu bar has no such group of its own; its shortcuts work through the group that
  // refresh_menus adds to the window.
  if (!bar && accels) gtk_menu_set_accel_group(GTK_MENU(shell), accels);
  for (const auto& child : node.items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(app, child, accels, ""));
  }
  return shell;
}

// Throws away each window's bar and builds it anew from the nodes, so the caller need not say what
// changed. It has to run after any change to app_menu, window_menus or a node shown in them, or
// the old bar stays.
void refresh_menus(App& app) {
  auto& table = resources_of(app);
  for (const auto& label : app.window_labels()) {
    Window* w = app.window(label);
    if (!w) continue;
    auto& impl = w->impl();
    auto it = table.window_menus.find(label);
    // An entry for the window wins over the app's menu even if it holds no menu, and the window
    // then has no bar.
    const auto& menu = it != table.window_menus.end() ? it->second : table.app_menu;
    int old_height = 0;
    if (impl.menubar) {
      // Measured before the bar is destroyed, since the difference in height is needed at the end.
      gtk_widget_get_preferred_height(impl.menubar, nullptr, &old_height);
      gtk_widget_destroy(impl.menubar);
      impl.menubar = nullptr;
    }
    if (impl.accels) {
      // Without this, the shortcuts of the old bar would stay attached to the window. The unref
      // gives up the reference held since gtk_accel_group_new.
      gtk_window_remove_accel_group(impl.window, impl.accels);
      g_object_unref(impl.accels);
      impl.accels = nullptr;
    }
    int new_height = 0;
    if (menu && impl.box) {
      impl.accels = gtk_accel_group_new();
      gtk_window_add_accel_group(impl.window, impl.accels);
      impl.menubar = build_gtk_menu(app, *menu, true, impl.accels);
      gtk_box_pack_start(GTK_BOX(impl.box), impl.menubar, FALSE, FALSE, 0);
      gtk_widget_show_all(impl.menubar);
      // Measured once the bar is filled and shown, so that the height is that of the finished bar.
      gtk_widget_get_preferred_height(impl.menubar, nullptr, &new_height);
    }
    // A first bar of 28 pixels gives +28, removing it gives -28, and a new bar of equal height
    // gives 0 and leaves the window's size and limits alone.
    keep_page_size(impl, new_height - old_height, new_height);
  }
}

namespace {

// A context menu at the given point of the page, or under the pointer.
void popup_menu(const Call& c) {
  // Shows a menu over the calling window, or over the one that the "window" argument names. The
  // answer goes out once the menu has been asked to open and does not wait for a choice; that
  // arrives later as an event.
  auto menu = container_arg(c);
  if (!menu) return;
  Window* w = &c.window;
  if (const json* label = c.optional("window")) {
    if (!label->is_string() || !(w = c.app().window(label->get<std::string>()))) return c.fail("window not found");
  }
  // Built for this one showing. Later edits to the nodes appear the next time the menu is opened.
  GtkWidget* popup = build_gtk_menu(c.app(), **menu, false, nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(w->impl().view), nullptr);
  // The menu goes once closed; an item's activation comes first.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(+[](gpointer m) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(m));
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }), nullptr);
  gtk_widget_show_all(popup);
  // A rectangle of one pixel stands for the point, and the menu's top left corner is placed
  // against it.
  GdkRectangle at{0, 0, 1, 1};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->impl().view));
  if (const json* point = c.optional("at")) {
    // A missing x or y reads as null here, which is not a number, so one test covers both a
    // missing and a wrong value.
    if (!point->is_object() || !point->value("x", json()).is_number() || !point->value("y", json()).is_number()) {
      // The widget already exists and was never opened, so the deactivate handler will not remove
      // it.
      gtk_widget_destroy(popup);
      return c.bad("at", "{x, y}");
    }
    // Fractions are cut off: 12.7 becomes 12.
    at.x = point->at("x").get<int>();
    at.y = point->at("y").get<int>();
  } else if (gdk) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    // Measured from the view's own window, the same origin that a page's "at" point has.
    gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), &at.x, &at.y, nullptr);
  }
  if (gdk) gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  c.reply.resolve(nullptr);
}

// Menus and their lists of items.
void add_menu_content_commands(HandlerTable& table) {
  table.emplace("plugin:menu|new", new_menu);
  table.emplace("plugin:menu|create_default", [](const Call& c) {
    auto menu = default_menu();
    const auto rid = resources_of(c.app()).add(menu);
    c.reply.resolve(json{{"rid", rid}, {"id", menu->id}});
  });
  table.emplace("plugin:menu|append", [](const Call& c) { put(c, 1); });
  table.emplace("plugin:menu|prepend", [](const Call& c) { put(c, -1); });
  table.emplace("plugin:menu|insert", [](const Call& c) { put(c, 0); });
  table.emplace("plugin:menu|remove", [](const Call& c) {
    auto menu = container_arg(c);
    if (!menu) return;
    auto item = node_arg(c, "item");
    if (!item) return;
    auto& list = (*menu)->items;
    // Compares the nodes themselves, not their ids, and looks at direct children only. If an item
    // stands in the list twice, its first place is cleared.
    auto it = std::find(list.begin(), list.end(), *item);
    if (it == list.end()) return c.fail("item not in this menu");
    list.erase(it);
    changed(c.app());
    c.reply.resolve(nullptr);
  });
  table.emplace("plugin:menu|remove_at", [](const Call& c) {
    auto menu = container_arg(c);
    if (!menu) return;
    auto p = c.int_arg("position", 0, static_cast<int>(kMaxItems));
    if (!p) return;
    auto& list = (*menu)->items;
    // A position past the end answers null instead of failing: with three items, 3 is already past
    // the end.
    if (static_cast<std::size_t>(*p) >= list.size()) return c.ok(nullptr);
    // This copy keeps the node alive after the erase, so it can still be described to the page.
    auto removed = list[static_cast<std::size_t>(*p)];
    list.erase(list.begin() + *p);
    changed(c.app());
    c.reply.resolve(describe(c.app(), removed));
  });
  table.emplace("plugin:menu|items", [](const Call& c) {
    auto menu = container_arg(c);
    if (!menu) return;
    json out = json::array();
    for (const auto& item : (*menu)->items) out.push_back(describe(c.app(), item));
    c.reply.resolve(out);
  });
  table.emplace("plugin:menu|get", [](const Call& c) {
    auto menu = container_arg(c);
    if (!menu) return;
    auto id = c.string_arg("id");
    if (!id) return;
    // Looks at the direct items only, submenus included, and takes the first with this id.
    // find_item differs: it searches whole trees but passes over menus.
    for (const auto& item : (*menu)->items) {
      if (item->id == *id) return c.ok(describe(c.app(), item));
    }
    c.reply.resolve(nullptr);
  });
}

// Where a menu shows: a popup, the app's bar or one window's.
void add_menu_placement_commands(HandlerTable& table) {
  table.emplace("plugin:menu|popup", popup_menu);
  table.emplace("plugin:menu|set_as_app_menu", [](const Call& c) {
    auto menu = container_arg(c);
    if (!menu) return;
    auto& table = resources_of(c.app());
    // Described before the slot is overwritten, as the page is answered with the menu that was
    // there, or null.
    json old = previous(c.app(), table.app_menu);
    table.app_menu = *menu;
    refresh_menus(c.app());
    c.reply.resolve(old);
  });
  table.emplace("plugin:menu|set_as_window_menu", [](const Call& c) {
    auto menu = container_arg(c);
    if (!menu) return;
    std::string label = c.window.label();
    if (const json* w = c.optional("window")) {
      // Checked before the slot is touched, since operator[] below would add an entry for an
      // unknown label.
      if (!w->is_string() || !c.app().window(w->get<std::string>())) return c.fail("window not found");
      label = w->get<std::string>();
    }
    auto& table = resources_of(c.app());
    // Creates an empty slot on first use, which previous() reports as null.
    auto& slot = table.window_menus[label];
    json old = previous(c.app(), slot);
    slot = *menu;
    refresh_menus(c.app());
    c.reply.resolve(old);
  });
  // These two only mean something to one other desktop's application menu.
  table.emplace("plugin:menu|set_as_help_menu_for_nsapp", [](const Call& c) {
    // The menu argument is still checked, so a wrong id fails here as it does elsewhere.
    if (container_arg(c)) c.reply.resolve(nullptr);
  });
  table.emplace("plugin:menu|set_as_windows_menu_for_nsapp", [](const Call& c) {
    if (container_arg(c)) c.reply.resolve(nullptr);
  });
}

// One item's text, state, accelerator and icon.
void add_menu_item_commands(HandlerTable& table) {
  table.emplace("plugin:menu|text", [](const Call& c) {
    if (auto node = node_arg(c)) c.reply.resolve((*node)->text);
  });
  table.emplace("plugin:menu|set_text", [](const Call& c) {
    auto text = c.string_arg("text");
    if (!text) return;
    // The same limit that new_menu applies, so a text cannot outgrow it later.
    if (text->size() > kMaxText) return c.bad("text", "a shorter string");
    set_on_item(c, [&](MenuNode& n) { n.text = *text; return true; });
  });
  table.emplace("plugin:menu|is_enabled", [](const Call& c) {
    if (auto node = node_arg(c)) c.reply.resolve((*node)->enabled);
  });
  table.emplace("plugin:menu|set_enabled", [](const Call& c) {
    auto on = c.bool_arg("enabled");
    if (!on) return;
    set_on_item(c, [&](MenuNode& n) { n.enabled = *on; return true; });
  });
  table.emplace("plugin:menu|set_accelerator", [](const Call& c) {
    // Stays empty when the argument is missing or null, which takes the shortcut away.
    std::optional<std::string> accelerator;
    if (const json* a = c.optional("accelerator")) {
      if (!a->is_string() || !accelerator_for_gtk(a->get<std::string>())) return c.fail("invalid accelerator");
      accelerator = a->get<std::string>();
    }
    set_on_item(c, [&](MenuNode& n) {
      // build_item returns before the shortcut for a submenu, so one set there would never show.
      if (n.is_container()) {
        c.reply.reject("a menu has no accelerator");
        return false;
      }
      n.accelerator = accelerator;
      return true;
    });
  });
  table.emplace("plugin:menu|is_checked", [](const Call& c) {
    auto node = node_arg(c);
    if (!node) return;
    if ((*node)->kind != MenuKind::Check) return c.fail("not a check item");
    c.reply.resolve((*node)->checked);
  });
  table.emplace("plugin:menu|set_checked", [](const Call& c) {
    auto on = c.bool_arg("checked");
    if (!on) return;
    set_on_item(c, [&](MenuNode& n) {
      if (n.kind != MenuKind::Check) {
        c.reply.reject("not a check item");
        return false;
      }
      // Sets the state without going through activate, so pages get no menu-event. The rebuild
      // that follows shows the new mark.
      n.checked = *on;
      return true;
    });
  });
  table.emplace("plugin:menu|set_icon", [](const Call& c) {
    // Stays null when the argument is missing or null. The item then loses its picture, and
    // build_item makes it as a plain text item.
    std::shared_ptr<ImageResource> icon;
    if (const json* i = c.optional("icon")) {
      if (!i->is_number_unsigned()) return c.bad("icon", "an image resource id");
      icon = resources_of(c.app()).get<ImageResource>(i->get<std::uint64_t>());
      if (!icon) return c.fail("resource not found");
    }
    set_on_item(c, [&](MenuNode& n) {
      if (n.kind != MenuKind::Icon) {
        c.reply.reject("not an icon item");
        return false;
      }
      n.icon = icon;
      return true;
    });
  });
}

}  // namespace

// Registers the group's commands in three parts, whose names do not overlap, so their order has no
// effect.
void add_menu_commands(HandlerTable& table) {
  add_menu_content_commands(table);
  add_menu_placement_commands(table);
  add_menu_item_commands(table);
}

}  // namespace talvenor::webview::detail

namespace talvenor::webview {

// Lets the program choose an item by id as if it had been clicked. Returns false, with nothing
// done, for an unknown id or a disabled item. Menus and submenus count as unknown, because
// find_item passes over them.
bool App::activate_menu_item(std::string_view id) {
  auto node = detail::find_item(*this, id);
  if (!node || !node->enabled) return false;
  detail::activate(*this, *node, "");
  // A clicked check item redraws its own mark, but here no widget was touched, so the bars and
  // icons are rebuilt to show the toggled state.
  detail::changed(*this);
  return true;
}

// Replaces the window's whole bar with one built from the program's description. The window need
// not exist yet: the entry is stored under its label, and a later refresh_menus finds it there.
// The tree is not added to the resource table, so this function gives pages no id for it.
void set_native_window_menu(App& app, std::string_view label, const std::vector<NativeMenuItem>& bar) {
  auto menu = std::make_shared<detail::MenuNode>();
  menu->kind = detail::MenuKind::Menu;
  menu->id = "window:" + std::string(label);
  for (const auto& item : bar) menu->items.push_back(detail::from_native(item));
  detail::resources_of(app).window_menus[std::string(label)] = std::move(menu);
  detail::refresh_menus(app);
}

void show_about_dialog(const AboutDialog& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* d = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(d, about.program_name.c_str());
  gtk_about_dialog_set_version(d, about.version.c_str());
  gtk_about_dialog_set_copyright(d, about.copyright.c_str());
  gtk_about_dialog_set_comments(d, about.comments.c_str());
  // Left unset when empty, so the dialog is not handed an empty website or icon name.
  if (!about.website.empty()) gtk_about_dialog_set_website(d, about.website.c_str());
  if (!about.icon_name.empty()) gtk_about_dialog_set_logo_icon_name(d, about.icon_name.c_str());
  // The dialog does not block, and nothing here keeps its pointer. Any response, such as closing
  // it, destroys the widget.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void on_native_menu_event(std::function<void(App&, std::string_view id)> handler) {
  // Replaces the earlier handler, so one is active at a time. An empty function switches it off,
  // and pages still get their events.
  detail::native_menu_handler() = std::move(handler);
}

}  // namespace talvenor::webview
