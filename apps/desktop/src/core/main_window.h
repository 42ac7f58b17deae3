// The main window: closing hides it, reveal brings it back, store items open
// on a remote viewer's request, and the program restarts in place.
#pragma once

#include "talvenor/webview/app.h"

#include <expected>
#include <string>
#include <string_view>

namespace talvenor::core::main_window {

// Close requested on "main": keep the window and its page, just hide it.
void on_window_event(webview::Window& window, webview::WindowEvent& event);

// Un-minimises, shows and focuses "main"; hides "tray-popup". Main thread.
void reveal(webview::App& app);

// 1 to 64 bytes of "a"-"z", "0"-"9" and "-".
bool is_valid_store_item(std::string_view id);

// The application that store requests reach, kept by the State in use
// (main_window_state.h); nullptr until it is set.
void set_app_handle(webview::App* app);

// Any thread: validates, then reveals and emits "store:open_item" on the main
// thread without waiting for it.
std::expected<void, std::string> open_store_item(std::string_view id);

// Ends the loop (the exit sequence runs), releases the single-instance lock
// and starts the program anew in this process. Returns at once: the caller
// is usually inside the loop that is about to end.
void restart(webview::App& app);

}  // namespace talvenor::core::main_window
