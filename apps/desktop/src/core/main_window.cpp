#include "main_window.h"
#include "core/main_window_state.h"

#include "base/owner.h"
#include "core/app_context.h"
#include "app/app.h"
#include "commands/app_update.h"
#include "notify/notify.h"
#include "modules/runtime.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

namespace talvenor::core::main_window {

struct Parts : std::enable_shared_from_this<Parts> {
  std::atomic<webview::App*> app{nullptr};
};

void on_window_event(webview::Window& window, webview::WindowEvent& event) {
  if (event.kind == webview::WindowEventKind::Unfocused) {
    notify::set_window_focused(false);
    return;
  }
  if (event.kind == webview::WindowEventKind::Focused) {
    notify::set_window_focused(true);
    commands::app_update::prompt_pending("focus");
    boost::asio::post(app::blocking_executor(), [] { modules::runtime::on_focus(); });
    return;
  }
  if (event.kind != webview::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  window.hide();
}

void reveal(webview::App& app) {
  if (webview::Window* main = app.window(app_context::kMainLabel)) {
    main->unminimize();
    main->show();
    main->focus();
  }
  if (webview::Window* tray = app.window(app_context::kTrayLabel)) tray->hide();
}

bool is_valid_store_item(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void set_app_handle(webview::App* app) { base::installed_or_fresh<State::Parts>()->app.store(app); }

std::expected<void, std::string> open_store_item(std::string_view id) {
  if (!is_valid_store_item(id)) return std::unexpected(fmt::format("gecersiz magaza ogesi: {}", id));
  auto held = base::installed_or_fresh<State::Parts>();
  if (held->app.load() == nullptr) return std::unexpected(std::string("uygulama hazir degil"));
  webview::post_to_main([held = std::move(held), id = std::string(id)] {
    webview::App* app = held->app.load();
    if (app == nullptr) return;
    reveal(*app);
    app->emit("store:open_item", nlohmann::json(id));
  });
  return {};
}

void restart(webview::App& app) {
  // Running the loop again from here would only come back with a failure:
  // the loop that ends re-executes the program itself.
  app.restart();
}

}  // namespace talvenor::core::main_window

template class talvenor::base::Owner<talvenor::core::main_window::Parts>;
