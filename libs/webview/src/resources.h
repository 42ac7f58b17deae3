// Objects the pages create through framework commands and name by resource
// id: images, menus and their items, status-bar icons. Main thread only.
#pragma once

#include "talvenor/webview/tray.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace talvenor::webview::detail {

struct ImageResource {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom
};

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

struct MenuNode {
  MenuKind kind = MenuKind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                  // Check
  std::optional<std::string> accelerator;  // as the page wrote it
  std::shared_ptr<ImageResource> icon;   // Icon
  std::string predefined;                // Predefined: "Separator", "Copy", ...
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu, Submenu

  bool is_container() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
};

struct TrayResource {
  TraySnapshot state;
  std::shared_ptr<MenuNode> menu;
  void* native = nullptr;  // the desktop backend's indicator
};

using Resource = std::variant<std::shared_ptr<ImageResource>, std::shared_ptr<MenuNode>, std::shared_ptr<TrayResource>>;

class Resources {
 public:
  std::uint64_t add(Resource r) {
    const auto rid = next_++;
    table_.emplace(rid, std::move(r));
    return rid;
  }

  template <typename T>
  std::shared_ptr<T> get(std::uint64_t rid) const {
    auto it = table_.find(rid);
    if (it == table_.end()) return nullptr;
    auto* held = std::get_if<std::shared_ptr<T>>(&it->second);
    return held ? *held : nullptr;
  }

  // The id an object already has, or a new one: a page can name what it got back from a menu.
  template <typename T>
  std::uint64_t id_of(const std::shared_ptr<T>& object) {
    for (const auto& [rid, r] : table_) {
      if (auto* held = std::get_if<std::shared_ptr<T>>(&r); held && *held == object) return rid;
    }
    return add(object);
  }

  bool close(std::uint64_t rid) { return table_.erase(rid) > 0; }

  std::vector<std::shared_ptr<TrayResource>> trays() const {
    std::vector<std::shared_ptr<TrayResource>> out;
    for (const auto& [rid, r] : table_) {
      if (auto* t = std::get_if<std::shared_ptr<TrayResource>>(&r)) out.push_back(*t);
    }
    return out;
  }

  std::vector<std::shared_ptr<MenuNode>> menus() const {
    std::vector<std::shared_ptr<MenuNode>> out;
    for (const auto& [rid, r] : table_) {
      if (auto* m = std::get_if<std::shared_ptr<MenuNode>>(&r)) out.push_back(*m);
    }
    return out;
  }

  // Menus a window or the app shows, and the trays' own, stay alive while shown.
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> window_menus;
  std::shared_ptr<MenuNode> app_menu;

 private:
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Resource> table_;
};

Resources& resources_of(App& app);

// A GTK menu (or menu bar) showing `node`; activations reach the pages as
// "menu-event" with the item's id.
GtkWidget* build_gtk_menu(App& app, const MenuNode& node, bool bar, GtkAccelGroup* accels);
// Shows the app's or the window's menu bar again after a change.
void refresh_menus(App& app);
// Tells a desktop tray what changed.
void refresh_tray(App& app, TrayResource& tray);
void remove_native_tray(TrayResource& tray);

}  // namespace talvenor::webview::detail
