// One protocol line per message, with at most one descriptor beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <expected>

namespace talvenor::helper_proto::fd_passing {

struct IoError {
  std::error_code code;  // the system's error, or a generic one for our own texts
  std::string text;      // what the error displays
};

struct Received {
  std::string line;
  std::optional<int> fd;  // owned by the caller
};

// Fails at once, sending nothing, for an empty line or one longer than
// kMaxLine. The descriptor stays the caller's.
std::expected<void, IoError> send_line_with_fd(int socket, std::string_view line, std::optional<int> fd);
// One message is one line; invalid UTF-8 reads as U+FFFD. A received
// descriptor arrives close-on-exec; any beyond the first is closed.
std::expected<Received, IoError> recv_line_with_fd(int socket);

// The system error's display form: "<message> (os error N)".
std::string os_error_text(int error);

}  // namespace talvenor::helper_proto::fd_passing
