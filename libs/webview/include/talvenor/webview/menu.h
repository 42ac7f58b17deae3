// Menus the program builds itself (not a page): a window's menu bar.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::webview {

class App;

struct NativeMenuItem {
  enum class Kind { Submenu, Item, Separator, Standard };
  Kind kind = Kind::Item;
  std::string id;                          // Item: handed to the menu-event handler
  std::string text;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+N"
  // Standard: an item the framework performs itself: "Copy", "Cut", "Paste",
  // "SelectAll", "Undo", "Redo", "Minimize", "Maximize", "Fullscreen", "Hide",
  // "CloseWindow", "Quit".
  std::string standard;
  std::vector<NativeMenuItem> items;  // Submenu

  static NativeMenuItem item(std::string id, std::string text, std::optional<std::string> accelerator = {}) {
    NativeMenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
  }
  static NativeMenuItem separator() {
    NativeMenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static NativeMenuItem standard_item(std::string which, std::string text) {
    NativeMenuItem m;
    m.kind = Kind::Standard;
    m.standard = std::move(which);
    m.text = std::move(text);
    return m;
  }
  static NativeMenuItem submenu(std::string text, std::vector<NativeMenuItem> items) {
    NativeMenuItem m;
    m.kind = Kind::Submenu;
    m.text = std::move(text);
    m.items = std::move(items);
    return m;
  }
};

// Installs `bar` as the menu bar of the window labelled `label`, replacing
// the one before; it goes with the window. Main thread.
void set_native_window_menu(App& app, std::string_view label, const std::vector<NativeMenuItem>& bar);
// Every click on a menu item that is not a standard one, with its id (the
// pages still get their "menu-event"). Main thread.
void on_native_menu_event(std::function<void(App&, std::string_view id)> handler);

// The desktop's standard About dialog. Main thread.
struct AboutDialog {
  std::string program_name;
  std::string version;
  std::string copyright;
  std::string comments;
  std::string website;
  std::string icon_name;
};
void show_about_dialog(const AboutDialog& about);

}  // namespace talvenor::webview
