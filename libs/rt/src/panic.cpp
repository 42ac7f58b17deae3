/*
 * Turns failures into reports. A Panic carries its message and the place it was raised, and
 * report_panic gives text to the installed handler or, without one, to stderr. report_exception
 * rethrows an exception_ptr to get its text and then goes through report_panic, so one handler
 * sees both kinds. The slot for the handler is shared by the setters and report_panic, which lock
 * it only to swap or copy the pointer.
 */
#include "talvenor/rt/panic.h"
#include "talvenor/rt/thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

namespace talvenor::rt {
namespace {

void print_to_stderr(std::string_view message, std::string_view where) {
  std::string line = fmt::format("talvenor: panic in {}: {}\n", where, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Handlers are swapped rarely and called rarely; a shared_ptr copy lets a report run
// without holding the lock, so a handler may itself replace the handler.
std::mutex& handler_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const PanicHandler>& handler_slot() {
  static std::shared_ptr<const PanicHandler> slot;
  return slot;
}

}  // namespace

void set_panic_handler(PanicHandler handler) { (void)exchange_panic_handler(std::move(handler)); }

PanicHandler exchange_panic_handler(PanicHandler handler) {
  std::shared_ptr<const PanicHandler> next;
  // An empty handler leaves next null, so the swap clears the slot and later reports go to stderr.
  if (handler) next = std::make_shared<const PanicHandler>(std::move(handler));
  {
    std::lock_guard lock(handler_mutex());
    handler_slot().swap(next);
  }
  // After the swap next holds the previous handler. It is copied, not moved out, because a report
  // on another thread may still be running it.
  return next ? *next : PanicHandler{};
}

// Prints past the installed handler, so a handler can call it without recursing.
void print_panic_report(std::string_view message, std::string_view where) noexcept {
  try {
    print_to_stderr(message, where);
  } catch (...) {
  }
}

Panic::Panic(const std::string& message, std::source_location raised)
    : std::runtime_error(message), raised_(raised) {}

void panic(const std::string& message, std::source_location raised) { throw Panic(message, raised); }

std::string location_text(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, where.line());
}

std::optional<std::string> raised_at(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return location_text(p.raised());
  } catch (...) {
  }
  return std::nullopt;
}

void report_panic(std::string_view message, std::string_view where) noexcept {
  std::shared_ptr<const PanicHandler> handler;
  {
    std::lock_guard lock(handler_mutex());
    handler = handler_slot();
  }
  try {
    if (handler) {
      (*handler)(message, where);
    } else {
      print_to_stderr(message, where);
    }
  } catch (...) {
    // The original message goes out before the note about the handler. A second failure is dropped
    // here, since an exception leaving a noexcept function would end the process.
    try {
      print_to_stderr(message, where);
      print_to_stderr("the panic handler threw", where);
    } catch (...) {
    }
  }
}

void report_exception(std::exception_ptr error, std::string_view where) noexcept {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    report_panic(e.what(), where);
  } catch (...) {
    report_panic("unknown exception", where);
  }
}

void set_current_thread_name(std::string_view name) noexcept {
  // The kernel keeps 15 bytes plus the terminator; never cut inside a UTF-8 sequence.
  std::size_t length = std::min<std::size_t>(name.size(), 15);
  // name[length] is the first byte cut off. With 14 ASCII bytes and then a two-byte character,
  // name[15] is a continuation byte, so length drops to 14 and the character goes as a whole.
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  char buffer[16] = {};
  name.copy(buffer, length);
  pthread_setname_np(pthread_self(), buffer);
}

std::string current_thread_name() {
  char buffer[16] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace talvenor::rt
