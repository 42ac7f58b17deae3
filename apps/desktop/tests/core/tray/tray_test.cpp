// The status icon: where the pop-up goes, the menu's structure and ids, the
// item and its menu as a status bar sees them on a private bus, and the real
// program's icon toggling its pop-up under Xvfb and openbox.
#include "bus_name.h"
#include "talvenor/built_path.h"
#include "process.h"
#include "support/display.h"
#include "core/tray/status_item.h"
#include "core/tray/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros last: they would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor::core::tray {
namespace {

using namespace std::chrono_literals;
namespace api = modules::api;

// ---- Placement ----

TEST(PopupFrame, PlacesBelowOrAboveAndKeepsInsideTheDisplay) {
  const Rect display{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    Rect icon;
    double scale;
    std::optional<double> content;
    Frame want;
  };
  const Case cases[] = {
      {"top, no height yet: centred below, 480 high", {1000, 0, 24, 24}, 1.0, std::nullopt, {856, 24, 480}},
      {"scale 2: twice as wide and high", {1000, 0, 24, 24}, 2.0, std::nullopt, {700, 24, 960}},
      {"a short page is 120 high", {1000, 0, 24, 24}, 2.0, 50.0, {700, 24, 240}},
      {"lower half: its bottom at the icon's top", {1000, 1050, 24, 30}, 1.0, 300.0, {856, 750, 300}},
      {"right edge: the right edges meet", {1900, 0, 20, 20}, 1.0, 200.0, {1608, 20, 200}},
      {"taller than the display: display height, top edge", {10, 1000, 20, 20}, 1.0, 5000.0, {0, 0, 1080}},
  };
  for (const auto& c : cases) {
    const Frame f = popup_frame(c.icon, display, c.scale, c.content);
    EXPECT_DOUBLE_EQ(f.x, c.want.x) << c.what;
    EXPECT_DOUBLE_EQ(f.y, c.want.y) << c.what;
    EXPECT_DOUBLE_EQ(f.height, c.want.height) << c.what;
  }
  // A pop-up wider than a narrow display keeps its left edge on the display's.
  EXPECT_DOUBLE_EQ(popup_frame({50, 0, 10, 10}, {0, 0, 200, 1000}, 1.0, 100.0).x, 0);
}

TEST(PopupPlacement, TheDisplayUnderTheIconElsePrimaryElseTheIcon) {
  const DisplayArea left{{0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1.0, false};
  const DisplayArea right{{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2.0, true};
  const Placement on_right = popup_placement({2000, 10, 20, 20}, {left, right});
  EXPECT_DOUBLE_EQ(on_right.scale, 2.0);
  EXPECT_DOUBLE_EQ(on_right.area.height, 1400) << "the work area, panels left out";
  EXPECT_DOUBLE_EQ(popup_placement({10, 10, 20, 20}, {left, right}).area.y, 30);
  EXPECT_DOUBLE_EQ(popup_placement({-500, -500, 20, 20}, {left, right}).area.x, 1920) << "primary";
  const Placement none = popup_placement({5, 6, 7, 8}, {});
  EXPECT_DOUBLE_EQ(none.area.width, 7);
  EXPECT_DOUBLE_EQ(none.scale, 1.0);
}

// ---- Menu structure ----

api::TrayMenuItem item_entry(std::string id, std::string label, std::optional<std::string> colour = std::nullopt,
                       bool enabled = true) {
  return {std::move(id), std::move(label), std::move(colour), enabled};
}

TEST(MenuSignature, StructureWithoutLabels) {
  std::vector<api::MenuContribution> menu = {
      {"vpn", {item_entry("disconnect", "Leave (1:00)", "green"), api::TrayMenuSeparator{},
               api::TrayMenuSubmenu{"More", {item_entry("a:b", "x", "purple", false)}}}},
      {"monitor-control", {item_entry("dim", "Dim")}}};
  const std::string signature = menu_signature(menu);
  EXPECT_EQ(signature, "vpn{disconnect|green|1;sep;sub[a:b|purple|0;];}monitor-control{dim|-|1;}");
  std::get<api::TrayMenuItem>(menu[0].second[0]).label = "Leave (1:01)";
  std::get<api::TrayMenuSubmenu>(menu[0].second[2]).label = "Other";
  EXPECT_EQ(menu_signature(menu), signature) << "labels are not structure";
  EXPECT_EQ(menu_labels(menu), (std::vector<std::pair<std::string, std::string>>{
                                   {"vpn:disconnect", "Leave (1:01)"}, {"vpn:a:b", "x"}, {"monitor-control:dim", "Dim"}}));
}

TEST(MenuIds, QuitModuleEntriesAndTheRest) {
  EXPECT_EQ(route_menu_id("quit").kind, RoutedId::Quit);
  const RoutedId cut = route_menu_id("vpn:cut:dev:1");
  EXPECT_EQ(cut.kind, RoutedId::Module);
  EXPECT_EQ(cut.key, "vpn");
  EXPECT_EQ(cut.item, "cut:dev:1");
  EXPECT_EQ(route_menu_id("about_panel").kind, RoutedId::Ignored);
  EXPECT_EQ(route_menu_id("Quit").kind, RoutedId::Ignored);
  for (auto [lang, label] : {std::pair{"en", "Quit"}, {"de", "Beenden"}, {"es", "Salir"}, {"fr", "Quitter"},
                             {"tr", "Çıkış"}, {"pt", "Çıkış"}}) {
    EXPECT_EQ(quit_label(lang), label) << lang;
  }
}

TEST(Images, LogoVariantsAndDots) {
  const Pixmap dark = logo(true, false), light = logo(false, false), active = logo(true, true);
  ASSERT_EQ(dark.argb.size(), 44u * 44u * 4u);
  EXPECT_NE(dark.argb, light.argb);
  EXPECT_NE(dark.argb, active.argb);
  for (const char* colour : {"green", "yellow", "gray"}) {
    const auto png = dot_png(colour);
    ASSERT_GT(png.size(), 8u) << colour;
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG") << colour;
  }
  EXPECT_TRUE(dot_png("purple").empty());
}

// ---- On a bus ----

// Runs `pending` on the default main context until it is done or 20 s pass.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A status bar: owns org.kde.StatusNotifierWatcher on its own thread and
// keeps the items that register, with their senders.
class StandInWatcher {
 public:
  explicit StandInWatcher(std::string address) : thread_([this, address] { serve(address); }) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return ready_; });
  }
  ~StandInWatcher() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  // (service, sender) of the first registration, once there is one.
  std::optional<std::pair<std::string, std::string>> registered(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }
  // Pumps the caller's default context meanwhile (the item may live there).
  std::optional<std::pair<std::string, std::string>> registered_pumping() {
    pump_until([&] {
      std::lock_guard lock(mutex_);
      return !items_.empty();
    });
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<StandInWatcher*>(self_ptr);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      {
        std::lock_guard lock(self->mutex_);
        self->items_.emplace_back(service, sender);
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = connect(address);
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    bool owned = false;
    if (connection) {
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      owned = talvenor::test::own_bus_name(connection, "org.kde.StatusNotifierWatcher");
    }
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (connection) g_object_unref(connection);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
  std::thread thread_;
};

// A call answered while the default context is pumped (the item may be
// served by this very thread).
GVariant* call(GDBusConnection* c, const std::string& dest, const char* path, const char* iface, const char* method,
               GVariant* params) {
  struct Result {
    bool done = false;
    GVariant* value = nullptr;
  } result;
  g_dbus_connection_call(
      c, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, 30s);
  return result.value;
}

struct Entry {
  int id;
  std::string type, label;
  bool enabled = true;
  bool icon = false;
  std::vector<Entry> children;
};

Entry read_entry(GVariant* v) {
  Entry e;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
  e.id = id;
  const gchar* s = nullptr;
  if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
  if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
  if (GVariant* icon = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE_BYTESTRING)) {
    e.icon = true;
    g_variant_unref(icon);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    e.children.push_back(read_entry(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

// (revision, root) of the menu at `dest`.
std::optional<std::pair<guint32, Entry>> layout(GDBusConnection* c, const std::string& dest) {
  GVariant* r = call(c, dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (r == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  auto out = std::pair{revision, read_entry(root)};
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

std::vector<std::string> labels(const Entry& root) {
  std::vector<std::string> out;
  for (const auto& e : root.children) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = connect(bus.address());
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client) g_object_unref(client);
  }
  test::PrivateBus bus;
  GDBusConnection* client = nullptr;
};

TEST_F(BusTest, RegistersAndServesTheMenuWithInPlaceLabelsAndRebuilds) {
  std::vector<std::string> clicks;
  std::vector<std::pair<int, int>> activations;
  StatusItem::Handlers handlers;
  handlers.menu_click = [&](const std::string& a) { clicks.push_back(a); };
  handlers.activate = [&](int x, int y) { activations.emplace_back(x, y); };
  auto item = StatusItem::create(bus.address(), "talvenor", handlers);
  ASSERT_TRUE(item) << item.error();
  // The status bar comes after the item: it registers once the bar is there.
  StandInWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.owned());
  const auto reg = watcher.registered_pumping();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->first, (*item)->bus_name());
  ASSERT_TRUE(pump_until([&] { return (*item)->registered(); }));

  std::vector<api::MenuContribution> entries = {
      {"vpn", {item_entry("disconnect", "Leave (0:01)", "green"), api::TrayMenuSeparator{},
               api::TrayMenuSubmenu{"Guests", {item_entry("cut:a", "Ada_1", "gray"),
                                              api::TrayMenuSubmenu{"deeper", {item_entry("x", "x")}}}}}},
      {"monitor-control", {item_entry("dim", "Dim", "purple", false)}}};
  std::string language = "en";
  MenuController menu(item->get(), [&] { return entries; }, [&] { return language; });
  menu.rebuild_or_update();

  auto first = layout(client, reg->first);
  ASSERT_TRUE(first);
  const Entry& root = first->second;
  EXPECT_EQ(labels(root), (std::vector<std::string>{"Leave (0:01)", "-", "Guests", "-", "Dim", "-", "Quit"}));
  EXPECT_TRUE(root.children[0].icon);
  EXPECT_FALSE(root.children[4].icon) << "a colour without a dot";
  EXPECT_FALSE(root.children[4].enabled);
  ASSERT_EQ(root.children[2].children.size(), 1u) << "a submenu inside a submenu is left out";
  EXPECT_EQ(root.children[2].children[0].label, "Ada__1") << "an underscore is not a mnemonic";

  // Only a label changes: same layout revision, the text changes in place.
  std::get<api::TrayMenuItem>(entries[0].second[0]).label = "Leave (0:02)";
  menu.rebuild_or_update();
  auto second = layout(client, reg->first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, first->first);
  EXPECT_EQ(second->second.children[0].label, "Leave (0:02)");
  EXPECT_EQ(menu.rebuilds(), 1);

  // A separator more: a new layout.
  entries[1].second.push_back(api::TrayMenuSeparator{});
  menu.rebuild_or_update();
  auto third = layout(client, reg->first);
  ASSERT_TRUE(third);
  EXPECT_GT(third->first, second->first);
  EXPECT_EQ(menu.rebuilds(), 2);

  // The language: rebuilt at once, even with the same structure.
  language = "fr";
  menu.force_rebuild();
  auto fourth = layout(client, reg->first);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->second.children.back().label, "Quitter");

  // Clicks report the full ids; an unknown item is refused.
  const int quit_id = fourth->second.children.back().id;
  const int guest_id = fourth->second.children[2].children[0].id;
  for (int id : {guest_id, quit_id}) {
    GVariant* r = call(client, reg->first, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }
  EXPECT_EQ(call(client, reg->first, "/MenuBar", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", 9999, "clicked", g_variant_new_string(""), 0u)),
            nullptr);
  ASSERT_TRUE(pump_until([&] { return clicks.size() == 2; }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"vpn:cut:a", "quit"}));

  GVariant* r = call(client, reg->first, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", 17, 1070));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  EXPECT_EQ(activations, (std::vector<std::pair<int, int>>{{17, 1070}}));
}

// ---- The program ----

// The mapped top-level client windows titled `title`, with their root
// position and size.
struct XWin {
  Window id;
  int x, y, width, height;
};
std::vector<XWin> viewable(Display* dpy, const std::string& title, Window under = 0) {
  std::vector<XWin> out;
  if (under == 0) under = DefaultRootWindow(dpy);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, under, &root_return, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a)) continue;
    char* name = nullptr;
    if (XFetchName(dpy, children[i], &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match && a.map_state == IsViewable) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, children[i], DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        out.push_back({children[i], x, y, a.width, a.height});
        continue;
      }
    }
    for (const auto& w : viewable(dpy, title, children[i])) out.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

// `w` is `top` or inside it.
bool within(Display* dpy, Window w, Window top) {
  while (w != 0 && w != PointerRoot) {
    if (w == top) return true;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root_return, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root_return) return false;
    w = parent;
  }
  return false;
}

class ProgramTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    webview::test::display(true);
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    // Windows come and go while the test walks the tree.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    width = DisplayWidth(dpy, DefaultScreen(dpy));
    height = DisplayHeight(dpy, DefaultScreen(dpy));
    watcher.emplace(bus.address());
    ASSERT_TRUE(watcher->owned());
    auto env = test::app_env(home.path());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    program.emplace(TALVENOR_PROGRAM, std::vector<std::string>{}, env);
    reg = watcher->registered(60s);
    ASSERT_TRUE(reg) << "the program's icon never registered";
  }
  void TearDown() override {
    if (program) {
      program->signal(SIGTERM);
      program->wait(20s);
    }
    if (dpy) XCloseDisplay(dpy);
    BusTest::TearDown();
  }
  void activate(int x, int y) {
    GVariant* r = call(client, reg->first, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", x, y));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }
  // The pop-up: the one 312 px wide window of the program that is mapped.
  std::optional<XWin> popup() {
    for (const auto& w : viewable(dpy, "Talvenor")) {
      if (w.width == 312) return w;
    }
    return std::nullopt;
  }
  template <class F>
  bool until(F done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  test::TempDir home;
  std::optional<StandInWatcher> watcher;
  std::optional<test::Child> program;
  std::optional<std::pair<std::string, std::string>> reg;
  Display* dpy = nullptr;
  int width = 0, height = 0;
};

TEST_F(ProgramTest, ClicksToggleThePopupBelowOrAboveTheIconAndFocusLossHidesIt) {
  // Near the top: centred below the click (the pointer stays on the icon,
  // so a focus loss right after showing leaves the toggling to the clicks).
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 1000, 4);
  XSync(dpy, False);
  activate(1000, 4);
  ASSERT_TRUE(until([&] { return popup().has_value(); })) << "no pop-up after the click";
  ASSERT_TRUE(until([&] {
    auto p = popup();
    return p && std::abs(p->x - (1000 - 156)) <= 1 && std::abs(p->y - (4 + 12)) <= 1;
  })) << popup()->x << "," << popup()->y;
  activate(1000, 4);
  ASSERT_TRUE(until([&] { return !popup().has_value(); })) << "a second click hides it";

  // Bottom right: above the click, its right edge on the screen's. The
  // pointer is where a click would leave it: on the icon.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, width - 3, height - 3);
  XSync(dpy, False);
  activate(width - 3, height - 3);
  ASSERT_TRUE(until([&] {
    auto p = popup();
    return p && p->x + p->width == width && std::abs(p->y + p->height - (height - 3 - 12)) <= 1;
  })) << (popup() ? std::to_string(popup()->x) + "," + std::to_string(popup()->y) + " h " +
                        std::to_string(popup()->height)
                  : std::string("hidden"));

  // It has the focus; another window takes it and the pop-up goes.
  ASSERT_TRUE(until([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    auto p = popup();
    return p && within(dpy, focus, p->id);
  })) << "the pop-up never had the focus: " << [&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    char* name = nullptr;
    std::string n = XFetchName(dpy, focus, &name) && name ? name : "?";
    return std::to_string(focus) + " " + n + " popup " + std::to_string(popup() ? popup()->id : 0);
  }();
  Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 300, 200, 200, 0, 0, 0);
  XStoreName(dpy, other, "other");
  XMapRaised(dpy, other);
  XSync(dpy, False);
  ASSERT_TRUE(until([&] {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, other, &a);
    return a.map_state == IsViewable;
  }));
  // With the pointer on the icon the focus loss is the click's doing: the
  // pop-up stays for the click to close it.
  XSetInputFocus(dpy, other, RevertToParent, CurrentTime);
  XSync(dpy, False);
  ASSERT_TRUE(until([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    return focus == other;
  }));
  if (!program->wait_for_stderr("odak kaybi simgeye basmaktan", 30s)) {
    program->signal(SIGTERM);
    const auto out = program->wait(20s);
    program.reset();
    FAIL() << "no word of the pointer on the icon: " << out.err.substr(out.err.size() > 4000 ? out.err.size() - 4000 : 0);
  }
  EXPECT_TRUE(popup().has_value()) << "hidden although the pointer was on the icon";
  activate(width - 3, height - 3);
  ASSERT_TRUE(until([&] { return !popup().has_value(); }));

  // Elsewhere, the focus going away hides it.
  activate(width - 3, height - 3);
  ASSERT_TRUE(until([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    auto p = popup();
    return p && within(dpy, focus, p->id);
  }));
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, width / 2, height / 2);
  XSetInputFocus(dpy, other, RevertToParent, CurrentTime);
  XSync(dpy, False);
  EXPECT_TRUE(until([&] { return !popup().has_value(); })) << "focus loss left the pop-up up";
  XDestroyWindow(dpy, other);
  XSync(dpy, False);
}

// A property of the program's item, or null.
GVariant* item_property(GDBusConnection* c, const std::string& dest, const char* name) {
  GVariant* r = call(c, dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (r == nullptr) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

TEST_F(ProgramTest, IconWithTooltipAndAMenuWhoseQuitEndsTheProgram) {
  GVariant* pixmaps = item_property(client, reg->first, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 44);
  EXPECT_EQ(h, 44);
  EXPECT_EQ(g_variant_n_children(bytes), 44u * 44u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  GVariant* tooltip = item_property(client, reg->first, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Talvenor");
  g_variant_unref(tooltip);

  std::optional<std::pair<guint32, Entry>> menu;
  ASSERT_TRUE(until([&] {
    menu = layout(client, reg->first);
    return menu && !menu->second.children.empty();
  }));
  const Entry& quit = menu->second.children.back();
  EXPECT_EQ(quit.label, "Quit");
  GVariant* r = call(client, reg->first, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", quit.id, "clicked", g_variant_new_string(""), 0u));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  const auto result = program->wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.signaled);
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(result.err.size() > 3000 ? result.err.size() - 3000 : 0);
  program.reset();
}

}  // namespace
}  // namespace talvenor::core::tray
