// Process-wide panic reporting and named threads. Free of Asio so that any
// translation unit can include it cheaply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace talvenor::rt {

// Receives the text of an uncaught exception and where it escaped (task or thread name).
using PanicHandler = std::function<void(std::string_view message, std::string_view where)>;

// Installs the process-wide panic handler; an empty handler restores the default (stderr).
void set_panic_handler(PanicHandler handler);

// Hands one panic to the installed handler; never throws, even if the handler does.
void report_panic(std::string_view message, std::string_view where) noexcept;

// Reports an exception as a panic, using what() for std::exception and a fixed text otherwise.
void report_exception(std::exception_ptr error, std::string_view where) noexcept;

// Names the calling thread (Linux keeps at most 15 bytes; longer names are cut at a UTF-8 boundary).
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name as the kernel reports it.
std::string current_thread_name();

// Starts a named thread running fn() or fn(stop_token); an exception escaping fn goes to the
// panic handler instead of terminating the process. The jthread joins when destroyed.
template <typename F>
std::jthread spawn_thread(std::string name, F&& fn) {
  static_assert(std::is_invocable_v<std::decay_t<F>&, std::stop_token> ||
                    std::is_invocable_v<std::decay_t<F>&>,
                "spawn_thread needs fn() or fn(std::stop_token)");
  return std::jthread(
      [name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
        set_current_thread_name(name);
        try {
          if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
            fn(std::move(stop));
          } else {
            fn();
          }
        } catch (...) {
          report_exception(std::current_exception(), name);
        }
      });
}

// Sleeps for `period` unless a stop is requested first; false when it was.
template <typename Rep, typename Period>
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> period) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  (void)wake.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace talvenor::rt
