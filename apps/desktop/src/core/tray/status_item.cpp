/*
 * Publishes a tray icon and its menu over D-Bus with the StatusNotifierItem and dbusmenu
 * protocols. create() opens a connection, exports one object for each protocol and registers with
 * the tray's watcher whenever one appears. Hosts then read properties and layout out of Impl; the
 * setters change Impl first and signal afterwards. Menu clicks come back through menu_call() and
 * an idle callback to the handler. GLib keeps raw pointers to Impl, so the destructor has to
 * detach the callbacks before Impl goes.
 */
#include "core/tray/status_item.h"

#include "talvenor/log/log.h"

#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <memory>

TLOG_TARGET("talvenor_desktop::tray");

namespace talvenor::core::tray {
namespace {

// Registration sends only a bus name, so hosts look for the item at this path, which the protocol
// fixes.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the export and the property have to
// share the constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GLib checks incoming calls against this description before item_call() runs. A property added
// here also needs a branch in item_property(), or reading it returns an error.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// menu_call() unpacks and builds these signatures by hand, so a changed argument type has to be
// changed in the matching format string too.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// One entry as served to hosts. The tree is stored flat, with parents naming their children by id,
// so that a request for an id needs no walk.
struct Node {
  MenuNode item;  // children unused: see `children`
  std::vector<int> children;
};

}  // namespace

// The menu protocol takes a single underscore as an access-key mark and a doubled one as a
// literal: "my_file" goes out as "my__file".
std::string menu_label_text(const std::string& label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// State shared by the public methods and the D-Bus callbacks. GLib holds its address as user data,
// so the object must stay in one place while the owning pointer moves.
struct StatusItem::Impl {
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  guint item_object = 0;
  guint menu_object = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  GCancellable* cancel = nullptr;
  std::string bus_name;
  std::string id;
  Handlers handlers;
  Pixmap icon;
  std::string tooltip = "Talvenor";
  std::map<int, Node> nodes;  // 0 is the root
  // Not reset by set_menu(): after a menu with ids 1 to 3 the next one starts at 4, so a late
  // event for an old entry finds no node instead of hitting a new one.
  int next_id = 1;
  // Sent with each layout and raised by set_menu(), which lets a host tell that its copy is out of
  // date.
  guint32 revision = 1;
  bool registered = false;
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // gone with the item: late clicks are dropped

  // Broadcasts to every listener and consumes a floating `params`. A failure to send is not
  // reported.
  void emit(const char* path, const char* iface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(connection, nullptr, path, iface, signal, params, nullptr);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // An icon without exactly 4 bytes per pixel is left out and the list stays empty; 22 by 22
    // needs 1936 bytes. The cast comes before the multiplication, so the product is not computed
    // in int.
    if (icon.width > 0 && icon.height > 0 &&
        icon.argb.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&b);
  }
  // The element type has to be given, since an empty array has no element to take it from.
  static GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  // The type of each value has to match kItemXml. An unknown name gives nullptr, which item_get()
  // turns into a D-Bus error.
  GVariant* item_property(const gchar* name) const {
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(id.c_str());
    if (p == "Title") return g_variant_new_string("Talvenor");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName" ||
        p == "IconThemePath") {
      return g_variant_new_string("");
    }
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip.c_str(), "");
    }
    // False tells the host that a primary click goes to Activate and not to the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static bool wanted(const std::vector<std::string>& names, const char* name) {
    // An empty list asks for all properties.
    if (names.empty()) return true;
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  }

  // `node` has to be a reference into `nodes`: the root is recognised by its address, and a copy
  // of it would be served as an ordinary entry.
  GVariant* node_properties(const Node& node, const std::vector<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const MenuNode& m = node.item;
    // A separator carries its type alone; label, state and icon are skipped.
    if (m.separator) {
      if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&b);
    }
    if (&node != &nodes.at(0)) {
      if (wanted(names, "label")) {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label_text(m.label).c_str()));
      }
      if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(m.enabled));
      if (!m.icon_png.empty() && wanted(names, "icon-data")) {
        g_variant_builder_add(&b, "{sv}", "icon-data",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, m.icon_png.data(), m.icon_png.size(), 1));
      }
    }
    // The flag decides, not the number of children, so an empty submenu is still announced as one.
    if ((m.submenu || &node == &nodes.at(0)) && wanted(names, "children-display")) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the id, properties and children of one entry, recursively. The id has to exist because
  // at() throws; menu_call() checks the one it is given, and child ids come from add_nodes().
  GVariant* layout(int id_, int depth, const std::vector<std::string>& names) const {
    const Node& node = nodes.at(id_);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (int child : node.children) {
        // Depth 2 gives the children 1 and the grandchildren 0, whose own lists then stay empty. A
        // negative depth is passed on as -1 and never runs out, so the whole tree is walked.
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id_, node_properties(node, names), g_variant_builder_end(&children));
  }

  // Numbers entries depth first, a parent before its children: A, a submenu B holding C, then D
  // become 1, 2, 3 and 4. `ids` is filled in the same order.
  void add_nodes(int parent, const std::vector<MenuNode>& items, std::vector<int>& ids) {
    for (const MenuNode& m : items) {
      const int id_ = next_id++;
      Node node;
      node.item = m;
      // The children become nodes of their own, so the copy inside the item is dropped.
      node.item.children.clear();
      nodes[parent].children.push_back(id_);
      nodes.emplace(id_, std::move(node));
      ids.push_back(id_);
      // Children of an entry that is not flagged as a submenu are not added.
      if (m.submenu) add_nodes(id_, m.children, ids);
    }
  }

  // Runs each time a watcher appears, so also after the tray host was restarted. The call does not
  // block; it gives up after 5000 ms, and `registered` turns true only on a successful reply.
  void register_with_watcher() {
    g_dbus_connection_call(
        connection, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            // Cancelled means that the destructor ran and Impl may be gone, so nothing on the
            // error path may touch `self`.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
              LOG_WARN("[Tray] durum simgesi kaydedilemedi: {}", error->message);
            }
            g_clear_error(&error);
            return;
          }
          g_variant_unref(reply);
          static_cast<Impl*>(self)->registered = true;
          LOG_INFO("[Tray] durum simgesi kaydedildi");
        },
        this);
  }
};

namespace {

// The "&s" format only lends each string; emplace_back makes the copy that may outlive the array.
std::vector<std::string> string_list(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<StatusItem::Impl*>(self_ptr);
  const std::string m = method;
  if (m == "Activate") {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // Answered before the handler runs, so the host does not wait for whatever the handler does.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->handlers.activate) self->handlers.activate(x, y);
    return;
  }
  // The menu is the host's to show; a middle click and the wheel mean nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                   gpointer self_ptr) {
  GVariant* v = static_cast<StatusItem::Impl*>(self_ptr)->item_property(name);
  // GLib expects the error to be set whenever a getter returns null.
  if (v == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
  return v;
}

// Answers the menu protocol, one branch per method. An invocation has to be completed exactly
// once, so each branch returns after its answer and does not reach the unknown-method error at the
// end.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<StatusItem::Impl*>(self_ptr);
  const std::string m = method;
  auto invalid = [&](gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown item %d", id);
  };
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const auto wanted = string_list(names);
    g_variant_unref(names);
    // Checked before layout(), whose at() would otherwise throw through GLib's C code.
    if (!self->nodes.contains(parent)) return invalid(parent);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", self->revision, self->layout(parent, depth, wanted)));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    const auto wanted = string_list(names);
    std::vector<gint32> asked;
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) asked.push_back(id);
    g_variant_unref(ids);
    g_variant_unref(names);
    // No ids means all entries, the root included.
    if (asked.empty()) {
      for (const auto& [k, _] : self->nodes) asked.push_back(k);
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (gint32 k : asked) {
      auto it = self->nodes.find(k);
      // Ids that do not exist are left out of the answer without an error.
      if (it != self->nodes.end()) g_variant_builder_add(&b, "(i@a{sv})", k, self->node_properties(it->second, wanted));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    auto it = self->nodes.find(id);
    if (it == self->nodes.end()) return invalid(id);
    // A name that does not apply, such as "label" on a separator, gives an empty map and so the
    // error below.
    GVariant* props = self->node_properties(it->second, {name});
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    // `props` is still floating: sinking makes the reference ours, and the unref then frees it.
    // `value` has its own reference and survives.
    g_variant_unref(g_variant_ref_sink(props));
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
    return;
  }
  // Only "clicked" on an enabled entry with an action starts anything; other events on a known
  // entry are accepted and ignored.
  auto fire = [self](gint32 id, const char* event) -> bool {
    auto it = self->nodes.find(id);
    if (it == self->nodes.end()) return false;
    if (std::string_view(event) == "clicked" && !it->second.item.action.empty() && it->second.item.enabled &&
        self->handlers.menu_click) {
      // The answer goes out first: the action may end the program.
      struct Click {
        // The action is a copy, as set_menu() may replace the node before the idle callback runs.
        // `self` may be used only while `alive` has not expired.
        std::weak_ptr<int> alive;
        StatusItem::Impl* self;
        std::string action;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* click = static_cast<Click*>(data);
            if (!click->alive.expired() && click->self->handlers.menu_click) {
              click->self->handlers.menu_click(click->action);
            }
            return G_SOURCE_REMOVE;
          },
          new Click{self->alive, self, it->second.item.action}, [](gpointer data) { delete static_cast<Click*>(data); });
    }
    return true;
  };
  if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 stamp = 0;
    g_variant_get(params, "(i&s@vu)", &id, &event, &data, &stamp);
    // "@v" hands over a reference, unlike the borrowed "&s", so it has to be released although the
    // data is not used.
    g_variant_unref(data);
    if (!self->nodes.contains(id)) return invalid(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    fire(id, event);
    return;
  }
  if (m == "EventGroup") {
    GVariant* events = nullptr;
    g_variant_get(params, "(@a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, events);
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 stamp = 0;
    // Gathered first and fired after the answer. The event names are copied because they point
    // into `events`, which is released before the firing.
    std::vector<std::pair<gint32, std::string>> todo;
    while (g_variant_iter_next(&iter, "(i&s@vu)", &id, &event, &data, &stamp)) {
      g_variant_unref(data);
      if (self->nodes.contains(id)) {
        todo.emplace_back(id, event);
      } else {
        // An unknown id does not stop the others: with 4 known and 9 unknown, the answer lists 9
        // and the event for 4 is still fired.
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    g_variant_unref(events);
    for (const auto& [k, e] : todo) fire(k, e.c_str());
    return;
  }
  if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!self->nodes.contains(id)) return invalid(id);
    // Nothing has to be refreshed before showing, since set_menu() and set_label() announce
    // changes when they happen.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) {
      if (!self->nodes.contains(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    // The list of needed updates is empty for the same reason; only unknown ids are reported.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                   gpointer) {
  const std::string p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
  return nullptr;
}

// The null third entry is the property setter: both descriptions declare their properties
// read-only.
const GDBusInterfaceVTable kItemVtable{&item_call, &item_get, nullptr, {}};
const GDBusInterfaceVTable kMenuVtable{&menu_call, &menu_get, nullptr, {}};

}  // namespace

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// GLib delivers the callbacks set up here through the calling thread's default main context, so
// that context has to be running. Success means that the item is exported; registered() turns true
// only once a watcher has accepted it.
std::expected<std::unique_ptr<StatusItem>, std::string> StatusItem::create(const std::string& bus_address,
                                                                           std::string id, Handlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->id = std::move(id);
  impl->handlers = std::move(handlers);
  // The root exists from the start: node_properties() relies on nodes.at(0), and a host that asks
  // before set_menu() gets an empty menu.
  impl->nodes.emplace(0, Node{});
  GError* error = nullptr;
  // A connection of its own and not the process's shared one, so the destructor can close it
  // without cutting off other users.
  impl->connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  auto fail = [&](const char* what) {
    std::string text = std::string(what) + (error ? std::string(": ") + error->message : std::string());
    g_clear_error(&error);
    return std::unexpected(text);
  };
  if (impl->connection == nullptr) return fail("session bus");
  // Losing the bus may cost the icon but must not end the process.
  g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
  impl->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  impl->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  // Both objects are exported before the name is requested and the watcher is told, so a host that
  // reacts at once finds them.
  impl->item_object = g_dbus_connection_register_object(impl->connection, kItemPath, impl->item_info->interfaces[0],
                                                        &kItemVtable, impl.get(), nullptr, &error);
  if (impl->item_object == 0) return fail("item object");
  impl->menu_object = g_dbus_connection_register_object(impl->connection, kMenuPath, impl->menu_info->interfaces[0],
                                                        &kMenuVtable, impl.get(), nullptr, &error);
  if (impl->menu_object == 0) return fail("menu object");
  // The process id keeps the names of several running copies apart.
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  impl->cancel = g_cancellable_new();
  impl->name_owner = g_bus_own_name_on_connection(impl->connection, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  nullptr, nullptr, nullptr, nullptr);
  // Reports a watcher that is already running as well as later ones, so no separate first
  // registration is needed.
  impl->watcher_watch = g_bus_watch_name_on_connection(
      impl->connection, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Impl*>(self)->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        // This callback also comes at the start if no watcher is running; the flag keeps that case
        // out of the log.
        if (impl->registered) LOG_INFO("[Tray] durum cubugu sahibi gitti, yenisi bekleniyor");
        impl->registered = false;
      },
      impl.get(), nullptr);
  return std::unique_ptr<StatusItem>(new StatusItem(std::move(impl)));
}

// Detaches what holds Impl's address while the connection still exists, then closes it. A
// cancelled registration may still call back later but takes the path that leaves Impl alone;
// queued clicks are stopped by `alive`, which goes together with Impl after this body.
StatusItem::~StatusItem() {
  Impl& d = *impl_;
  if (d.cancel) {
    g_cancellable_cancel(d.cancel);
    g_object_unref(d.cancel);
  }
  if (d.watcher_watch) g_bus_unwatch_name(d.watcher_watch);
  if (d.name_owner) g_bus_unown_name(d.name_owner);
  if (d.connection) {
    if (d.item_object) g_dbus_connection_unregister_object(d.connection, d.item_object);
    if (d.menu_object) g_dbus_connection_unregister_object(d.connection, d.menu_object);
    g_dbus_connection_close_sync(d.connection, nullptr, nullptr);
    g_object_unref(d.connection);
  }
  if (d.item_info) g_dbus_node_info_unref(d.item_info);
  if (d.menu_info) g_dbus_node_info_unref(d.menu_info);
}

void StatusItem::set_icon(Pixmap icon) {
  impl_->icon = std::move(icon);
  // The signal carries no image: hosts read IconPixmap again, so the icon has to be stored first.
  impl_->emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
}

void StatusItem::set_tooltip(std::string title) {
  // An unchanged text sends no signal and spares the hosts a new read.
  if (impl_->tooltip == title) return;
  impl_->tooltip = std::move(title);
  impl_->emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

// Replaces the whole menu and returns the new ids, separators and submenus included, in the order
// of add_nodes(). Ids from an earlier call are no longer valid afterwards.
std::vector<int> StatusItem::set_menu(const std::vector<MenuNode>& items) {
  Impl& d = *impl_;
  d.nodes.clear();
  d.nodes.emplace(0, Node{});
  std::vector<int> ids;
  d.add_nodes(0, items, ids);
  // Raised before the signal, so a host that asks for the layout in response gets the number it
  // was told. Parent 0 in the signal marks the whole tree as changed.
  ++d.revision;
  d.emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", d.revision, 0));
  return ids;
}

// Changes one label in place, so ids and revision stay as they are. The root and unknown ids give
// false; an equal label gives true without a signal.
bool StatusItem::set_label(int item, const std::string& label) {
  Impl& d = *impl_;
  auto it = d.nodes.find(item);
  if (it == d.nodes.end() || item == 0) return false;
  if (it->second.item.label == label) return true;
  it->second.item.label = label;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Hosts take the new text from the signal itself, so it needs the same underscore doubling as in
  // node_properties().
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label_text(label).c_str()));
  g_variant_builder_add(&updated, "(i@a{sv})", item, g_variant_builder_end(&props));
  d.emit(kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                       g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
  return true;
}

const std::string& StatusItem::bus_name() const { return impl_->bus_name; }
bool StatusItem::registered() const { return impl_->registered; }

}  // namespace talvenor::core::tray
