/*
 * Runs the status-bar icon, its menu and the pop-up window that a click on the icon opens. A click
 * passes through activate, which turns the position into a box around the pointer, finds the
 * monitor under it and places or hides the pop-up. The menu is rebuilt from the modules'
 * contributions when its structure changes; otherwise just the item texts are rewritten.
 * State::Parts holds what both paths share: the icon, the menu controller, the last icon box and
 * the time of the last showing. Until setup has filled it, refreshes and icon changes do nothing.
 */
#include "core/tray/tray.h"

#include "commands/status.h"
#include "commands/tray_popup.h"
#include "commands/services.h"
#include "core/window_policy.h"
#include "modules/runtime.h"
#include "notify/notify.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"
#include "talvenor/webview/app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

TLOG_TARGET("talvenor_desktop::tray");

namespace talvenor::core::tray {

namespace api = modules::api;

// ---- Placement ----

Placement popup_placement(const Rect& icon, const std::vector<DisplayArea>& displays) {
  // The icon's centre picks the display, so an icon straddling two monitors belongs to one, and a
  // box of zero size works as a plain point.
  const double cx = icon.x + icon.width * 0.5;
  const double cy = icon.y + icon.height * 0.5;
  for (const auto& d : displays) {
    // The right and bottom edges are exclusive: with monitors at 0 to 1920 and 1920 to 3840, a
    // centre at x = 1920 falls on the second alone.
    if (cx >= d.bounds.x && cy >= d.bounds.y && cx < d.bounds.x + d.bounds.width && cy < d.bounds.y + d.bounds.height) {
      return {d.work, d.scale};
    }
  }
  for (const auto& d : displays) {
    if (d.primary) return {d.work, d.scale};
  }
  // With no displays known, the icon's own box serves as the area, so popup_frame still gets
  // finite numbers to clamp against.
  return {icon, 1.0};
}

// All rectangles here are in physical pixels, while content_height is unscaled and multiplied by
// `scale`. Without a known height, 480 is assumed.
Frame popup_frame(const Rect& icon, const Rect& display, double scale, std::optional<double> content_height) {
  const double content = std::max(content_height.value_or(480.0), commands::kPopupMinHeight);
  const double product = content * scale;
  Frame f;
  // A NaN height passes through std::max above, as comparisons with NaN are false, and is turned
  // into the full display height here. An infinite one is cut to the same value by std::min.
  f.height = std::isnan(product) ? display.height : std::min(product, display.height);
  const double width = commands::kPopupWidth * scale;
  f.x = icon.x + icon.width * 0.5 - width * 0.5;
  // An icon in the upper half gets the pop-up below it, one in the lower half above it. On a
  // display from 0 to 1080 with a frame 480 high, an icon at y = 0 and 24 high gives y = 24; one
  // at y = 1056 gives 1056 - 480 = 576.
  f.y = icon.y + icon.height * 0.5 < display.y + display.height * 0.5 ? icon.y + icon.height : icon.y - f.height;
  // Left and top win when the pop-up is larger than the display.
  f.x = std::max(display.x, std::min(display.x + display.width - width, f.x));
  f.y = std::max(display.y, std::min(display.y + display.height - f.height, f.y));
  return f;
}

// ---- The menu's structure ----

namespace {

// Writes what can't be changed in place: order, nesting, ids, colours and the enabled flag. Item
// labels are left out on purpose of the comparison, so a running time in a label doesn't force a
// new layout. An enabled green item "start" gives "start|green|1;", and the same item disabled and
// without colour gives "start|-|0;".
void entry_signature(const std::vector<api::TrayMenuEntry>& entries, std::string& out) {
  for (const auto& e : entries) {
    if (std::holds_alternative<api::TrayMenuSeparator>(e)) {
      out += "sep;";
    } else if (const auto* sub = std::get_if<api::TrayMenuSubmenu>(&e)) {
      out += "sub[";
      entry_signature(sub->entries, out);
      out += "];";
    } else {
      const auto& item = std::get<api::TrayMenuItem>(e);
      out += item.id + "|" + item.color.value_or("-") + "|" + (item.enabled ? "1" : "0") + ";";
    }
  }
}

// The keys built here must have the same form as the action in item_node, because
// rebuild_or_update matches one against the other. Items at any depth are listed, even those
// append_entries drops; they find no match there and are passed over.
void entry_labels(const std::string& key, const std::vector<api::TrayMenuEntry>& entries,
                  std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& e : entries) {
    if (const auto* sub = std::get_if<api::TrayMenuSubmenu>(&e)) {
      entry_labels(key, sub->entries, out);
    } else if (const auto* item = std::get_if<api::TrayMenuItem>(&e)) {
      out.emplace_back(key + ":" + item->id, item->label);
    }
  }
}

MenuNode item_node(const std::string& key, const api::TrayMenuItem& item, std::vector<std::string>& full_ids) {
  MenuNode n;
  n.action = key + ":" + item.id;
  n.label = item.label;
  n.enabled = item.enabled;
  // A colour dot_png doesn't know yields an empty image, and the item then carries no icon data.
  if (item.color) n.icon_png = dot_png(*item.color);
  full_ids.push_back(n.action);
  return n;
}

MenuNode separator_node() {
  MenuNode n;
  n.separator = true;
  return n;
}

// One module's entries; a submenu inside a submenu is left out.
void append_entries(const std::string& key, const std::vector<api::TrayMenuEntry>& entries, bool top,
                    std::vector<MenuNode>& out, std::vector<std::string>& full_ids) {
  for (const auto& e : entries) {
    if (std::holds_alternative<api::TrayMenuSeparator>(e)) {
      out.push_back(separator_node());
    } else if (const auto* sub = std::get_if<api::TrayMenuSubmenu>(&e)) {
      // Just one level of nesting is built: the recursive call passes false for `top`, so a
      // submenu met there is skipped with its whole content.
      if (!top) continue;
      MenuNode n;
      n.label = sub->label;
      n.submenu = true;
      append_entries(key, sub->entries, false, n.children, full_ids);
      out.push_back(std::move(n));
    } else {
      out.push_back(item_node(key, std::get<api::TrayMenuItem>(e), full_ids));
    }
  }
}

// The item ids set_menu answers, paired with the full ids of the actionable
// items: both walk the nodes depth first.
void pair_ids(const std::vector<MenuNode>& nodes, const std::vector<int>& ids, std::size_t& at,
              std::vector<std::pair<std::string, int>>& out) {
  for (const auto& n : nodes) {
    // A list of ids shorter than the tree gives -1 for the rest instead of reading past the end.
    const int id = at < ids.size() ? ids[at] : -1;
    // Every node uses up one id, separators and submenus too, or all later pairs would shift. For
    // the nodes A, separator, submenu holding B, and ids 1, 2, 3, 4, A is paired with 1 and B with
    // 4.
    ++at;
    // Quit is left out because its text comes from the language and not from a module, so no label
    // update ever looks for it.
    if (!n.action.empty() && n.action != kQuitId) out.emplace_back(n.action, id);
    if (n.submenu) pair_ids(n.children, ids, at, out);
  }
}

}  // namespace

// Each module's part is wrapped in its key and braces, as in "k{start|green|1;sep;}", so moving an
// entry from one module to another changes the result as well.
std::string menu_signature(const std::vector<api::MenuContribution>& menu) {
  std::string out;
  for (const auto& [key, entries] : menu) {
    out += key + "{";
    entry_signature(entries, out);
    out += "}";
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> menu_labels(const std::vector<api::MenuContribution>& menu) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, entries] : menu) entry_labels(key, entries, out);
  return out;
}

// Matches the bare language code exactly; any other value, an empty one included, gets the Turkish
// text.
std::string quit_label(std::string_view language) {
  if (language == "en") return "Quit";
  if (language == "de") return "Beenden";
  if (language == "es") return "Salir";
  if (language == "fr") return "Quitter";
  return "Çıkış";
}

RoutedId route_menu_id(std::string_view id) {
  if (id == kQuitId) return {RoutedId::Quit, {}, {}};
  // The first colon splits the id, so an item id may itself hold colons but a module key may not:
  // "a:b:c" gives the key "a" and the item "b:c".
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return {};
  return {RoutedId::Module, std::string(id.substr(0, colon)), std::string(id.substr(colon + 1))};
}

// The controller borrows `item`, which may be null and must otherwise outlive it. Nothing is built
// here; the first rebuild_or_update does that.
MenuController::MenuController(StatusItem* item, Source source, std::function<std::string()> language)
    : item_(item), source_(std::move(source)), language_(std::move(language)) {}

void MenuController::set_item(StatusItem* item) {
  item_ = item;
  // The stored ids belong to the previous item. Dropping the signature makes the next refresh lay
  // the menu out anew and collect the new item's ids.
  signature_.reset();
}

void MenuController::force_rebuild() {
  // The language of the Quit entry isn't part of the signature, so an unchanged menu would keep
  // its old text without this reset.
  signature_.reset();
  rebuild_or_update();
}

void MenuController::rebuild_or_update() {
  // The source is asked once per pass, so that the signature and the labels describe the same
  // state of the modules.
  const auto menu = source_();
  // Set before the early returns below, since update_menu reads it afterwards to decide about the
  // timer, with or without an icon.
  has_module_items_ = !menu_labels(menu).empty();
  std::string signature = menu_signature(menu);
  if (!signature_ || *signature_ != signature) {
    rebuild(menu, std::move(signature));
    return;
  }
  if (item_ == nullptr) return;
  // The structure is the same as at the last rebuild, so the ids in stored_ still hold and the
  // texts can be replaced one by one.
  for (const auto& [full_id, label] : menu_labels(menu)) {
    auto it = std::find_if(stored_.begin(), stored_.end(), [&](const auto& s) { return s.first == full_id; });
    if (it != stored_.end()) item_->set_label(it->second, label);
  }
}

void MenuController::rebuild(const std::vector<api::MenuContribution>& menu, std::string signature) {
  std::vector<MenuNode> nodes;
  std::vector<std::string> full_ids;
  for (const auto& [key, entries] : menu) {
    append_entries(key, entries, true, nodes, full_ids);
    // A separator follows each module's block and so also sets the last one off from Quit. With no
    // modules the menu is Quit alone.
    nodes.push_back(separator_node());
  }
  MenuNode quit;
  quit.action = std::string(kQuitId);
  quit.label = quit_label(language_());
  nodes.push_back(std::move(quit));
  std::vector<std::pair<std::string, int>> stored;
  if (item_ != nullptr) {
    const auto ids = item_->set_menu(nodes);
    std::size_t at = 0;
    pair_ids(nodes, ids, at, stored);
  }
  ++rebuilds_;
  // Kept only after the new layout has been handed over: if a call above throws, the old signature
  // stays and the next refresh tries again. The ids are replaced as a whole, because those of the
  // old layout no longer count.
  signature_ = std::move(signature);
  stored_ = std::move(stored);
}

// ---- Images ----

namespace {

// dot_png hands an array of these straight to GdkPixbuf, so the order of the four bytes matters
// and no field may be added. Alpha is straight, not premultiplied.
struct Rgba {
  std::uint8_t r, g, b, a;
};

// A disc of `colour` at (cx, cy) with radius r, edges smoothed over a pixel.
void draw_disc(std::vector<Rgba>& px, int size, double cx, double cy, double r, Rgba colour) {
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Distances are taken from the pixel's centre, hence the 0.5. With r = 7, a pixel 6.5 away
      // is fully covered, one 7 away by half, and one 7.5 away not at all.
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      const double cover = std::clamp(r - d + 0.5, 0.0, 1.0);
      if (cover <= 0) continue;
      Rgba& p = px[static_cast<std::size_t>(y) * size + x];
      const double a = cover * colour.a / 255.0;
      const double base = p.a / 255.0;
      // Source-over blending on straight alpha, so the mixed colour is divided by the resulting
      // alpha. An opaque colour at half cover over an empty pixel gives out = 0.5: the colour
      // stays unchanged and alpha becomes 128.
      const double out = a + base * (1 - a);
      auto mix = [&](std::uint8_t top, std::uint8_t under) {
        // A fully transparent result has no colour to recover, and the test keeps it from dividing
        // by zero.
        return static_cast<std::uint8_t>(out > 0 ? std::lround((top * a + under * base * (1 - a)) / out) : 0);
      };
      p = {mix(colour.r, p.r), mix(colour.g, p.g), mix(colour.b, p.b), static_cast<std::uint8_t>(std::lround(out * 255))};
    }
  }
}

}  // namespace

Pixmap logo(bool dark, bool active) {
  constexpr int kSize = 44;
  std::vector<Rgba> px(kSize * kSize, Rgba{0, 0, 0, 0});
  const Rgba glyph = dark ? Rgba{240, 240, 240, 255} : Rgba{32, 32, 36, 255};
  draw_disc(px, kSize, 22, 22, 19, glyph);
  // A ring with a dot: cut the ring's inside, then the dot back in.
  std::vector<Rgba> inner(kSize * kSize, Rgba{0, 0, 0, 0});
  draw_disc(inner, kSize, 22, 22, 13, Rgba{255, 255, 255, 255});
  for (std::size_t i = 0; i < px.size(); ++i) {
    // The alpha of `inner` says how far a pixel lies inside the hole: 255 clears it, 128 leaves
    // 255 * 127 / 255 = 127, and 0 keeps it. This leaves a ring from radius 13 to 19 with a smooth
    // inner edge.
    px[i].a = static_cast<std::uint8_t>(px[i].a * (255 - inner[i].a) / 255);
  }
  draw_disc(px, kSize, 22, 22, 7, glyph);
  if (active) {
    draw_disc(px, kSize, 35, 35, 9, Rgba{0, 0, 0, 0});
    // Centre 35 plus radius 7 and half a pixel of smoothing ends at 42.5, inside the 44 pixel
    // square, so the mark isn't cut off.
    draw_disc(px, kSize, 35, 35, 7, Rgba{34, 197, 94, 255});
  }
  Pixmap out;
  out.width = out.height = kSize;
  out.argb.reserve(px.size() * 4);
  for (const auto& p : px) {
    // Pixmap wants alpha first. Writing single bytes gives network order whatever the machine's
    // own byte order is.
    out.argb.insert(out.argb.end(), {p.a, p.r, p.g, p.b});
  }
  return out;
}

// Answers a 32 by 32 PNG of a coloured dot, or an empty vector for an unknown colour or a failed
// encoding.
std::vector<std::uint8_t> dot_png(std::string_view colour) {
  Rgba c{};
  if (colour == "green") {
    c = {34, 197, 94, 255};
  } else if (colour == "yellow") {
    c = {234, 179, 8, 255};
  } else if (colour == "gray") {
    c = {156, 163, 175, 255};
  } else {
    return {};
  }
  constexpr int kSize = 32;
  std::vector<Rgba> px(kSize * kSize, Rgba{0, 0, 0, 0});
  draw_disc(px, kSize, 16, 16, 11, c);
  // The pixbuf doesn't copy the pixels and gets no function to free them: `px` owns them and must
  // live until the pixbuf is released below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(px.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kSize, kSize, kSize * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  std::vector<std::uint8_t> png;
  if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr)) {
    png.assign(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + length);
    // The buffer was allocated by GLib, so it goes back through g_free once its bytes are copied.
    g_free(buffer);
  }
  if (pixbuf) g_object_unref(pixbuf);
  return png;
}

// ---- In the program ----

struct State::Parts {
  std::unique_ptr<StatusItem> item;
  std::unique_ptr<MenuController> menu;  // fills `item`: goes first
  // Where the icon was last clicked, read by the page commands' threads too.
  std::mutex rect_mutex;
  // Empty until the first click, as nothing else tells where the icon is.
  std::optional<Rect> icon_rect;
  std::atomic<std::uint64_t> popup_shown_at{0};  // ms since the epoch
};

// installed_ refers to *parts_, so parts_ must be initialised first. The order of declaration in
// the class decides that, not the order written here.
State::State() : parts_(std::make_unique<Parts>()), installed_(*parts_) {}

// Defined here, where Parts is a complete type, as the unique_ptr needs that to delete it.
State::~State() = default;

namespace {

// Main thread only: none once the program's State has ended.
State::Parts* program() { return base::Installed<State::Parts>::current(); }

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<Rect> tray_rect() {
  State::Parts* t = program();
  if (!t) return std::nullopt;
  // The box is copied out under the lock, so callers never hold a reference that a new click could
  // change.
  std::lock_guard lock(t->rect_mutex);
  return t->icon_rect;
}

void keep_tray_rect(const Rect& icon) {
  if (State::Parts* t = program()) {
    std::lock_guard lock(t->rect_mutex);
    t->icon_rect = icon;
  }
}

std::uint64_t popup_shown_at() {
  State::Parts* t = program();
  return t ? t->popup_shown_at.load() : 0;
}

std::string resolved_language() {
  auto doc = settings::load_settings();
  // Settings that can't be loaded count as "auto". They are read on each call, so a rebuild sees
  // the language saved by then.
  return settings::resolve_language_value(doc ? doc->language : "auto");
}

// The monitors in physical pixels.
std::vector<DisplayArea> displays() {
  std::vector<DisplayArea> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    const double s = std::max(1, gdk_monitor_get_scale_factor(m));
    DisplayArea d;
    // GDK reports logical units, and each monitor is multiplied by its own factor: 1920 by 1080 at
    // factor 2 becomes 3840 by 2160. The work area must use the same factor, since popup_placement
    // tests the bounds and answers the work area.
    d.bounds = {geometry.x * s, geometry.y * s, geometry.width * s, geometry.height * s};
    d.work = {work.x * s, work.y * s, work.width * s, work.height * s};
    d.scale = s;
    d.primary = m == primary;
    out.push_back(d);
  }
  return out;
}

std::optional<std::pair<double, double>> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  const double s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1.0;
  // Scaled like the areas in displays(), so that close_on_blur can compare the pointer with the
  // stored icon box.
  return std::pair{x * s, y * s};
}

std::string yes_no(webview::Window* w, bool (webview::Window::*query)() const) {
  // An empty text in the log means there was no window yet, as distinct from "false".
  if (w == nullptr) return "";
  return (w->*query)() ? "true" : "false";
}

// The hosts tell where the click was, not the icon's box: a box of a panel
// icon's usual size around the click stands in for it.
Rect icon_around(int x, int y) {
  // The click goes in as a box without size, just to learn the monitor's scale. At scale 2 the
  // side is 48, so a click at (100, 40) gives a box from (76, 16) to (124, 64).
  const Placement at = popup_placement({double(x), double(y), 0, 0}, displays());
  const double side = 24.0 * at.scale;
  return {x - side * 0.5, y - side * 0.5, side, side};
}


void on_menu_click(webview::App& app, const std::string& id) {
  const RoutedId routed = route_menu_id(id);
  if (routed.kind == RoutedId::Quit) {
    app.exit(0);
  } else if (routed.kind == RoutedId::Module) {
    modules::runtime::dispatch_tray_menu(routed.key, routed.item);
  }
}

}  // namespace

webview::Window* ensure_popup(webview::App& app) {
  // The window is made once and then found by its label, so hiding and showing keep the same page.
  if (auto* w = app.window(core::kTrayPopup)) return w;
  webview::WindowOptions o;
  o.label = std::string(core::kTrayPopup);
  o.url = "tray.html";
  o.title = "Talvenor";
  o.width = static_cast<int>(commands::kPopupWidth);
  o.height = 480;
  o.resizable = false;
  // Created hidden, because activate has to size and place it before it may appear.
  o.visible = false;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.focus = false;
  o.skip_taskbar = true;
  o.countdowns = pin_countdown();
  auto made = app.create_window(o);
  if (!made) {
    LOG_ERROR("[Tray] acilir pencere: {}", made.error());
    throw std::runtime_error("tray popup olusturulamadi");
  }
  return *made;
}

std::optional<commands::PopupFrame> frame_at_icon(double content_height) {
  const auto icon = tray_rect();
  // Before the first click there is no icon box and so no frame to answer.
  if (!icon) return std::nullopt;
  const Placement at = popup_placement(*icon, displays());
  const Frame f = popup_frame(*icon, at.area, at.scale, content_height);
  return commands::PopupFrame{f.x, f.y, f.height, at.scale};
}

void activate(webview::App& app, int x, int y) {
  webview::Window* existing = app.window(core::kTrayPopup);
  const std::uint64_t shown = popup_shown_at();
  const std::uint64_t now = now_ms();
  LOG_INFO("[Tepsi] tik {}: pencere gorunur={} odakli={} gosterimden {} ms sonra, simge {}", "Up",
           yes_no(existing, &webview::Window::is_visible), yes_no(existing, &webview::Window::is_focused),
           now >= shown ? now - shown : 0, std::to_string(x) + "," + std::to_string(y));
  const Rect icon = icon_around(x, y);
  // Stored even when this click ends up hiding the pop-up: close_on_blur and frame_at_icon both
  // work from the latest box.
  keep_tray_rect(icon);
  webview::Window* popup = ensure_popup(app);
  // The icon acts as a switch. This works because close_on_blur leaves the window open when the
  // focus was lost to a press on the icon; otherwise it would be hidden by now and this click
  // would open it again.
  if (popup->is_visible()) {
    popup->hide();
    return;
  }
  const Placement at = popup_placement(icon, displays());
  const Frame f = popup_frame(icon, at.area, at.scale, commands::last_content_height());
  // Stamped before the window is shown, so that a loss of focus right after show() is measured
  // from this showing and not from an earlier one.
  if (State::Parts* t = program()) t->popup_shown_at.store(now_ms());
  // The frame is in physical pixels, but the window takes units of its own scale factor. A frame
  // 960 high on a window with factor 2 is set to about 480, and never below 1.
  const int s = std::max(1, popup->scale_factor());
  popup->set_size({std::max<int>(1, static_cast<int>(commands::physical_size(commands::kPopupWidth * at.scale) / s)),
                   std::max<int>(1, static_cast<int>(commands::physical_size(f.height) / s))});
  popup->set_position({commands::physical_position(f.x) / s, commands::physical_position(f.y) / s});
  popup->show();
  popup->focus();
  app.emit("tray_popup_shown", nullptr);
}

void close_on_blur(webview::Window& window) {
  const auto pointer = pointer_position();
  const auto rect = tray_rect();
  // Pressing the icon takes the focus away before the click arrives. With the pointer over the
  // icon the window is left for activate to hide; if the pointer or the box is unknown, it is
  // hidden here.
  if (pointer && rect && pointer->first >= rect->x && pointer->second >= rect->y &&
      pointer->first < rect->x + rect->width && pointer->second < rect->y + rect->height) {
    LOG_INFO("[Tepsi] odak kaybi simgeye basmaktan: pencereyi tiklama kapatacak");
    return;
  }
  window.hide();
}

void on_popup_window_event(webview::Window& window, webview::WindowEvent& event) {
  if (event.kind != webview::WindowEventKind::Unfocused) return;
  const std::uint64_t elapsed = now_ms() - popup_shown_at();  // a clock behind gives a huge value
  LOG_INFO("[Tepsi] odak kaybi: gosterimden {} ms sonra, gorunur={}", elapsed, window.is_visible() ? "true" : "false");
  // A loss of focus later than 300 ms after showing is taken as real. A wrapped difference, from a
  // clock set back, lands on this side too.
  if (elapsed > 300) {
    close_on_blur(window);
    return;
  }
  // Right after showing, the desktop may take the focus away and give it
  // back: look again once that has settled.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 350,
      [](gpointer) -> gboolean {
        // The window is looked up again instead of being captured, since it may be gone when the
        // timer fires. A loss at 120 ms is checked at about 470 ms, and a pop-up that has its
        // focus back stays open.
        webview::App* app = webview::App::current();
        webview::Window* popup = app ? app->window(core::kTrayPopup) : nullptr;
        if (popup != nullptr && !popup->is_focused()) close_on_blur(*popup);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

namespace {

// The modules' items carry running times (a tunnel's, a guest's), which
// change every second by themselves; everything else in the menu changes
// with a status publication or a module's change, which refresh it. So the
// menu is refreshed every second only while it has module items.
guint g_second_refresh = 0;

void update_menu() {
  State::Parts* t = program();
  if (!t || !t->menu) return;
  // Comes before the test below, which needs has_module_items() for the menu as it is now. The
  // stored source id keeps a second timer from being started.
  t->menu->rebuild_or_update();
  if (g_second_refresh != 0 || !t->menu->has_module_items()) return;
  g_second_refresh = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 1,
      [](gpointer) -> gboolean {
        // Fetched on each tick, because the program's State may have ended since the timer was
        // started.
        State::Parts* parts = program();
        if (parts && parts->menu) parts->menu->rebuild_or_update();
        if (parts && parts->menu && parts->menu->has_module_items()) return G_SOURCE_CONTINUE;
        // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared to let a later
        // update_menu start a new one.
        g_second_refresh = 0;
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace

void refresh_menu() {
  // Posted to the main thread, where program() and the menu may be used, so other threads can ask
  // for a refresh.
  webview::post_to_main([] { update_menu(); });
}

void rebuild_menu_for_language() {
  webview::post_to_main([] {
    // The language is read when this runs, so the new setting must be saved before the call.
    if (auto* t = program(); t && t->menu) t->menu->force_rebuild();
  });
}

void apply_icon(bool dark, bool active, const std::string& tooltip) {
  // Captured by value, as the caller's tooltip may be gone by the time this runs.
  webview::post_to_main([dark, active, tooltip] {
    State::Parts* t = program();
    if (!t || !t->item) return;
    t->item->set_icon(logo(dark, active));
    t->item->set_tooltip(tooltip);
    update_menu();
  });
}

void setup(webview::App& app) {
  // A throw-away set without a State: nothing would keep the icon.
  State::Parts own;
  State::Parts& t = program() ? *program() : own;
  if (auto address = notify::session_address()) {
    StatusItem::Handlers handlers;
    // Both handlers keep a reference to `app`, which must therefore outlive the icon.
    handlers.activate = [&app](int x, int y) { activate(app, x, y); };
    handlers.menu_click = [&app](const std::string& id) { on_menu_click(app, id); };
    auto item = StatusItem::create(*address, "talvenor", std::move(handlers));
    if (!item) {
      LOG_ERROR("[Tray] {}", item.error());
      // A bus that is there but refuses the icon stops setup, whereas having no bus at all is only
      // logged below and the program goes on without an icon.
      throw std::runtime_error("tray icon olusturulamadi");
    }
    t.item = std::move(*item);
    t.item->set_icon(logo(commands::status::resolved_dark(), false));
    t.item->set_tooltip("Talvenor");
  } else {
    // A desktop without a session bus has no status bar to show it in.
    LOG_WARN("[Tray] oturum veri yolu yok, durum simgesi gosterilmiyor");
  }
  // Made after the icon, whose pointer it takes; without a bus that pointer is null and the
  // controller just tracks the menu. It must exist before the refresh below, which does nothing
  // without it.
  t.menu = std::make_unique<MenuController>(t.item.get(), &modules::runtime::merged_menu, &resolved_language);
  refresh_menu();
  ensure_popup(app);
}

}  // namespace talvenor::core::tray
