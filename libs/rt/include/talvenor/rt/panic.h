// Program errors that remember where they were raised, and chaining of panic
// handlers.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "talvenor/rt/thread.h"

namespace talvenor::rt {

// Installs the process-wide panic handler and returns the one it replaces (empty for the
// default).
PanicHandler exchange_panic_handler(PanicHandler handler);

// The default report: one line on stderr.
void print_panic_report(std::string_view message, std::string_view where) noexcept;

// A program error that remembers where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location raised);
  const std::source_location& raised() const noexcept { return raised_; }

 private:
  std::source_location raised_;
};

// Throws a Panic located at the caller.
[[noreturn]] void panic(const std::string& message,
                        std::source_location raised = std::source_location::current());

// "file:line" (the file's last path component).
std::string location_text(const std::source_location& where);

// Where `error` was raised, when it is a Panic. A panic handler runs inside the catch of
// the exception it reports, so std::current_exception() gives it that exception.
std::optional<std::string> raised_at(std::exception_ptr error);

}  // namespace talvenor::rt
