// The interface's side of the viewer window channel "talvenor/viewer": calls
// to the window program and the window's calls back.
#pragma once

#include "i18n/i18n.h"

#include "talvenor/channel/method_channel.h"

#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::viewer {

inline constexpr const char* kChannelName = "talvenor/viewer";

struct ScrollEvent {
  double dx = 0, dy = 0;
  int phase = 0;
  double x = 0, y = 0;
};

struct CursorImageData {
  QByteArray rgba;
  int width = 0, height = 0;
  double hot_x = 0, hot_y = 0, scale = 1;
};

enum class AppMenuAction { Disconnect, Fullscreen, FitToHost };
std::optional<AppMenuAction> app_menu_action_from_id(const std::string& id);

struct BridgeError {
  QString code, message;
};

// The three menus of the application menu, as the window program reads them.
QVariantList app_menu_spec(bool fit_enabled, const I18n& texts);

class WindowBridge {
 public:
  explicit WindowBridge(std::shared_ptr<channel::MethodChannel> channel);
  ~WindowBridge();

  std::function<void(bool)> on_fullscreen_changed;
  std::function<void(const ScrollEvent&)> on_scroll;
  std::function<void(std::optional<std::pair<double, double>>)> on_pointer;
  std::function<void(const std::string&)> on_window_diag;
  std::function<void(const std::string&)> on_menu_action;

  using Done = std::function<void()>;
  using Failed = std::function<void(const BridgeError&)>;

  void attach(int width, int height, const std::vector<std::int64_t>& slot_ids, const std::optional<std::string>& rendezvous,
              std::function<void(std::int64_t)> ok, Failed failed);
  void frame(std::int64_t slot);
  void focus();
  void set_title(const std::string& title);
  void set_fullscreen(bool on, Done done, Failed failed = {});
  void is_fullscreen(std::function<void(bool)> done, Failed failed = {});
  void set_content_size(int width, int height, std::function<void(int, int)> done, Failed failed = {});
  void screen_available(std::function<void(int, int)> done, Failed failed = {});
  void cursor_image(std::function<void(std::optional<CursorImageData>)> done);
  void set_cursor_hidden(bool hidden);
  void set_app_menu(const QVariantList& menus);
  void open_main_app(Done done);

 private:
  void handle(const QString& method, const QVariant& arguments, channel::Reply reply);
  std::shared_ptr<channel::MethodChannel> channel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace talvenor::viewer
