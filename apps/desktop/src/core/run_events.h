// Process-wide handlers of the running application: run events, a second
// launch, and the panic hook.
#pragma once

#include "core/startup/shutdown.h"
#include "talvenor/webview/app.h"

#include <string>
#include <string_view>

namespace talvenor::core::run_events {

// Reopen reveals the main window; Exit runs the exit sequence; every other
// event is left alone here.
void on_run_event(webview::App& app, webview::RunEvent& event);

// The program's exit sequence with the host-state coordinator: the exit is
// announced with the recorded cause and the subscribers' acknowledgements
// are awaited until the deadline.
core::startup::ShutdownCalls exit_calls();

// Logs the count of the second copy's arguments and reveals the main window.
void on_second_instance(webview::App& app, const webview::InstanceMessage& message);

// The record of one panic: "[PANIC] {message} ({location})".
void panic_hook(std::string_view message, std::string_view location);

// Routes panics of tasks and threads, and uncaught exceptions that reach
// std::terminate, through panic_hook.
void install_panic_hook();

}  // namespace talvenor::core::run_events
