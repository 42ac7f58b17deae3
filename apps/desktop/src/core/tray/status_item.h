// The program's own status-bar icon as a StatusNotifierItem on the session
// bus, with its menu as a com.canonical.dbusmenu object. Unlike an
// AppIndicator, the item hears Activate(x, y), so a left click tells where
// the pointer was and the pop-up can be placed under it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvenor::core::tray {

// Straight ARGB32, one 32-bit word per pixel in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

struct MenuNode {
  std::string action;  // what a click on it reports; empty: nothing
  std::string label;
  bool separator = false;
  bool enabled = true;
  bool submenu = false;
  std::vector<std::uint8_t> icon_png;
  std::vector<MenuNode> children;
};

class StatusItem {
 public:
  struct Handlers {
    std::function<void(int x, int y)> activate;                 // left click, screen position
    std::function<void(const std::string& action)> menu_click;  // a menu item's action
  };

  // Exports the item and its menu on the bus at `bus_address` and registers
  // it with the StatusNotifierWatcher, now and whenever one (re)appears. The
  // handlers run on the thread whose default main context was current here.
  static std::expected<std::unique_ptr<StatusItem>, std::string> create(const std::string& bus_address,
                                                                        std::string id, Handlers handlers);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  void set_icon(Pixmap icon);
  void set_tooltip(std::string title);
  // A new layout; answers the item ids of the nodes in depth-first order
  // (separators and submenus included) for set_label.
  std::vector<int> set_menu(const std::vector<MenuNode>& items);
  // Changes one item's text without a new layout; false for an unknown id.
  bool set_label(int item, const std::string& label);

  // The bus name the watcher was given.
  const std::string& bus_name() const;
  // Whether a watcher has taken the registration.
  bool registered() const;

  struct Impl;

 private:
  explicit StatusItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// dbusmenu reads "_" as a mnemonic mark; a literal one is doubled.
std::string menu_label_text(const std::string& label);

}  // namespace talvenor::core::tray
