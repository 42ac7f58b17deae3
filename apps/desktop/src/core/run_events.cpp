/*
 * Answers process-wide events: run events of the webview app, a second launch, and failures that
 * end in a panic or in std::terminate. For an exit, the program's standard shutdown calls are
 * taken, four of them are replaced with ones that reach the viewers and the host-state
 * coordinator, and the set goes to run_shutdown(). Both failure paths log through panic_hook() and
 * then pass on to the handler installed earlier, which they read under a mutex.
 */
#include "run_events.h"

#include "host_state/host_state.h"
#include "main_window.h"
#include "core/startup/shutdown.h"
#include "talvenor/log/logger.h"
#include "talvenor/rt/panic.h"
#include "talvenor/rt/thread.h"
#include "viewer_engine/engine.h"
#include "viewer_session/control.h"
#include "viewer_session/registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

TLOG_TARGET("talvenor_desktop");

namespace talvenor::core::run_events {

void on_run_event(webview::App& app, webview::RunEvent& event) {
  switch (event.kind) {
    case webview::RunEventKind::Reopen:
      main_window::reveal(app);
      break;
    case webview::RunEventKind::Exit:
      core::startup::run_shutdown(exit_calls(), core::startup::quit_reason());
      break;
    default:
      break;
  }
}

namespace {

host_state::ExitReason exit_reason(core::startup::ExitCause cause) {
  using host_state::ExitReason;
  switch (cause) {
    case core::startup::ExitCause::shutdown: return ExitReason::shutdown;
    case core::startup::ExitCause::restart: return ExitReason::restart;
    case core::startup::ExitCause::quit: break;
  }
  // Also the answer for a value outside the enumerators, as the switch has no default.
  return ExitReason::quit;
}

}  // namespace

core::startup::ShutdownCalls exit_calls() {
  namespace hs = host_state;
  // Calls that are not replaced below keep the program's own behaviour.
  auto calls = core::startup::program_shutdown_calls();
  calls.close_native_viewers = [] { viewer_engine::shutdown_all(); };
  calls.disconnect_viewers = [](rt::Duration limit) {
    if (auto sessions = viewer_session::installed_sessions()) {
      // The cast cuts and does not round: a limit of 2.9 ms becomes 2 ms.
      viewer_session::viewer_control::disconnect_all_blocking(
          *sessions, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
  };
  calls.announce_exit = [](core::startup::ExitCause cause) {
    // The state travels as a plain byte and wait_acks turns it back into a PowerState, so both
    // conversions have to change together.
    const hs::Announce a = hs::core()->on_exit(exit_reason(cause));
    return core::startup::Announcement{a.seq, static_cast<std::uint8_t>(a.state)};
  };
  calls.wait_acks = [](const core::startup::Announcement& a, rt::TimePoint deadline, std::string_view label) {
    (void)hs::wait_acks_until(hs::Announce{a.generation, static_cast<hs::PowerState>(a.state)}, deadline, label);
  };
  return calls;
}

void on_second_instance(webview::App& app, const webview::InstanceMessage& message) {
  // The first entry is the program path: three entries are logged as 2, and an empty list as 0
  // instead of wrapping around.
  const std::size_t count = message.args.empty() ? 0 : message.args.size() - 1;
  LOG_INFO("[TekKopya] ikinci baslatma, ana pencere one getiriliyor (arguman {})", count);
  main_window::reveal(app);
}

void panic_hook(std::string_view message, std::string_view location) {
  LOG_ERROR("[PANIC] {} ({})", message.empty() ? std::string_view("bilinmeyen panic") : message, location);
}

namespace {

constexpr std::string_view kUnknownPlace = "bilinmeyen konum";

// Asks about the exception current on this thread, so it has to run while that exception is still
// being handled.
std::string raised_place() { return rt::raised_at(std::current_exception()).value_or(std::string(kUnknownPlace)); }

// The hooks that were installed before ours; each report ends with theirs.
std::mutex g_previous_mutex;
rt::PanicHandler g_previous_panic;
std::terminate_handler g_previous_terminate = nullptr;

void on_rt_panic(std::string_view message, std::string_view where) {
  // rt's text for a payload that is no std::exception.
  panic_hook(message == "unknown exception" ? std::string_view("bilinmeyen panic") : message, raised_place());
  rt::PanicHandler previous;
  {
    // Copied under the lock but called outside it, so a handler that installs hooks again cannot
    // block on this mutex.
    std::lock_guard lock(g_previous_mutex);
    previous = g_previous_panic;
  }
  if (previous) {
    previous(message, where);
  } else {
    rt::print_panic_report(message, where);
  }
}

[[noreturn]] void on_terminate() {
  std::string message = "bilinmeyen panic";
  // std::terminate is also reached without an exception, for example when a joinable std::thread
  // is destroyed; the default message then stays.
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  panic_hook(message, raised_place());
  std::fflush(stderr);
  std::terminate_handler previous = nullptr;
  {
    std::lock_guard lock(g_previous_mutex);
    previous = g_previous_terminate;
  }
  if (previous != nullptr) previous();
  // Reached when there is no earlier handler or it returned, which a [[noreturn]] function must
  // not do.
  std::abort();
}

}  // namespace

void install_panic_hook() {
  using Fn = void (*)(std::string_view, std::string_view);
  rt::PanicHandler previous = rt::exchange_panic_handler(&on_rt_panic);
  const std::terminate_handler previous_terminate = std::set_terminate(&on_terminate);
  std::lock_guard lock(g_previous_mutex);
  // Installed again: keep the hooks from before the first time, never ours.
  const Fn* fn = previous.target<Fn>();
  // target() gives null for an empty handler or another kind of callable; both count as not ours
  // and are stored.
  if (fn == nullptr || *fn != &on_rt_panic) g_previous_panic = std::move(previous);
  if (previous_terminate != &on_terminate) g_previous_terminate = previous_terminate;
}

}  // namespace talvenor::core::run_events
