// Installing the process-wide logger, and the sinks it writes to.
#pragma once

#include "talvenor/log/filter.h"
#include "talvenor/log/log.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace talvenor::log {

struct Style {
  bool colour = false;  // ANSI colour on the level name
};

// Reads the style variable's text: "always" turns colour on; anything else,
// or no variable, leaves it off (records go to a file as well as a terminal).
Style parse_style(const char* env_value);

// One record, byte for byte as it is written:
// "[2025-03-01T09:30:05Z INFO  target] message\n", later lines of a
// multi-line message indented by four blanks.
std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view target, std::string_view message, Style style = {});

// Installs the one process-wide logger. A second call fails.
std::expected<void, std::string> install(std::unique_ptr<Sink> sink, Filter filter, Style style = {});
bool installed();

// Writes every record to standard error first, then to an open file. The file
// is unbuffered: each record is written through at once.
class TeeWriter final : public Sink {
 public:
  explicit TeeWriter(int file_fd);  // takes ownership of the descriptor
  ~TeeWriter() override;
  TeeWriter(const TeeWriter&) = delete;
  TeeWriter& operator=(const TeeWriter&) = delete;

  void write(std::string_view record) override;
  void flush() override;

 private:
  std::mutex file_mutex_;
  int fd_;
};

}  // namespace talvenor::log
