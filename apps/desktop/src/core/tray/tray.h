// The status-bar icon "main": its click toggles the "tray-popup" window
// under (or above) it, its menu holds the feature modules' entries and Quit,
// refreshed in place once a second and rebuilt only when its structure or
// the language changes.
#pragma once

#include "base/installed.h"
#include "modules/api.h"
#include "core/tray/status_item.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::webview {
class App;
class Window;
struct WindowEvent;
}  // namespace talvenor::webview
namespace talvenor::commands {
struct PopupFrame;
}

namespace talvenor::core::tray {

inline constexpr std::string_view kIconId = "main";
inline constexpr std::string_view kQuitId = "quit";

// Physical pixels.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct DisplayArea {
  Rect bounds;  // the whole monitor: what a point lies on
  Rect work;    // without panels: what the pop-up stays inside
  double scale = 1.0;
  bool primary = false;
};
struct Placement {
  Rect area;
  double scale = 1.0;
};
struct Frame {
  double x = 0, y = 0, height = 0;
};

// The display under the icon's centre, else the primary one, else the icon
// itself at scale 1.
Placement popup_placement(const Rect& icon, const std::vector<DisplayArea>& displays);
// Centred under the icon (above it in the lower half), 312 × scale wide,
// the content height (480 when unknown, at least 120) × scale high, kept
// inside the display.
Frame popup_frame(const Rect& icon, const Rect& display, double scale, std::optional<double> content_height);

// The structure of the module entries, labels left out.
std::string menu_signature(const std::vector<modules::api::MenuContribution>& menu);
// (full id, label) of every item at any depth, in order.
std::vector<std::pair<std::string, std::string>> menu_labels(const std::vector<modules::api::MenuContribution>& menu);
// By the resolved interface language.
std::string quit_label(std::string_view language);

struct RoutedId {
  enum Kind { Quit, Module, Ignored } kind = Ignored;
  std::string key, item;
};
// "quit", "<module>:<entry>" (split at the first colon), anything else ignored.
RoutedId route_menu_id(std::string_view id);

// The native menu kept in step with the modules' entries.
class MenuController {
 public:
  using Source = std::function<std::vector<modules::api::MenuContribution>()>;
  MenuController(StatusItem* item, Source source, std::function<std::string()> language);

  // Rebuilds when the structure changed (or after set_item/force), else sets
  // the texts in place.
  void rebuild_or_update();
  void force_rebuild();
  void set_item(StatusItem* item);
  int rebuilds() const { return rebuilds_; }
  // Whether the modules gave the menu any item at the last refresh.
  bool has_module_items() const { return has_module_items_; }

 private:
  void rebuild(const std::vector<modules::api::MenuContribution>& menu, std::string signature);

  StatusItem* item_;
  Source source_;
  std::function<std::string()> language_;
  std::optional<std::string> signature_;
  std::vector<std::pair<std::string, int>> stored_;  // full id, item id
  int rebuilds_ = 0;
  bool has_module_items_ = false;
};

// 44 × 44 logo for a dark (light glyph) or light bar; `active` adds the
// badge that says viewers are connected.
Pixmap logo(bool dark, bool active);
// PNG of the 32 × 32 dot for "green", "yellow" and "gray"; empty otherwise.
std::vector<std::uint8_t> dot_png(std::string_view colour);

// ---- In the program (main thread unless said) ----

// The program's icon and menu controller, which setup() makes, and where the
// icon was last clicked and when the pop-up was last shown. The functions
// below use the State in use (see base::Installed); without one setup()
// makes nothing to keep and the refreshes find nothing. Made and ended on the
// main thread; the program holds one until its loop has ended.
class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
  base::Installed<Parts> installed_;
};

// The icon, the first menu, the hidden pop-up and the refresh. Throws with
// the start-up's fatal text when the icon or the pop-up cannot be made.
void setup(webview::App& app);
// The pop-up, made when missing.
webview::Window* ensure_popup(webview::App& app);
// A left click at (x, y) on the icon: shows or hides the pop-up.
void activate(webview::App& app, int x, int y);
// The pop-up's window events.
void on_popup_window_event(webview::Window& window, webview::WindowEvent& event);
// Hides the pop-up unless the pointer is on the icon.
void close_on_blur(webview::Window& window);
// Where the pop-up of `content_height` goes under the last clicked icon.
std::optional<commands::PopupFrame> frame_at_icon(double content_height);
// Any thread: post the refresh / a forced rebuild to the main thread.
void refresh_menu();
void rebuild_menu_for_language();
// The image and tooltip of the icon; any thread.
void apply_icon(bool dark, bool active, const std::string& tooltip);

}  // namespace talvenor::core::tray
