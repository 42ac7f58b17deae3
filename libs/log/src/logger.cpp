#include "talvenor/log/logger.h"

#include "logger_state.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace talvenor::log {

namespace detail {

LoggerState& state() {
  static LoggerState s;
  return s;
}

}  // namespace detail

using detail::state;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

namespace {

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

Style parse_style(const char* env_value) {
  return Style{.colour = env_value != nullptr && std::string_view(env_value) == "always"};
}

std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, Style style) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string out;
  out.reserve(48 + target.size() + message.size());
  out += '[';
  out += stamp;
  out += ' ';
  std::string padded(level_name(level));
  padded.resize(5, ' ');
  if (style.colour) {
    out += level_colour(level);
    out += padded;
    out += "\x1b[0m";
  } else {
    out += padded;
  }
  out += ' ';
  out += target;
  out += "] ";
  // A peer's text inside a message must not forge records or drive a
  // terminal: control characters other than line feeds are shown escaped.
  for (char c : message) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\n    ";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

std::expected<void, std::string> install(std::unique_ptr<Sink> sink, Filter filter, Style style) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.installed) return std::unexpected("a logger is already installed");
  s.installed = true;
  s.sink = std::move(sink);
  s.filter = std::move(filter);
  s.style = style;
  s.max_level.store(static_cast<int>(s.filter.max_level()), std::memory_order_release);
  return {};
}

bool installed() {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.installed;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.mutex);
  return s.sink && level != Level::Off && level <= s.filter.level_for(target);
}

void write_record(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  const auto now = std::chrono::system_clock::now();
  std::shared_lock lock(s.mutex);
  if (!s.sink) return;
  const std::string record = format_record(now, level, target, message, s.style);
  // One record at a time reaches the sink, so lines never interleave.
  std::lock_guard out(s.output_mutex);
  s.sink->record(level, target, message, record);
}

namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

TeeWriter::TeeWriter(int file_fd) : fd_(file_fd) {}

TeeWriter::~TeeWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void TeeWriter::write(std::string_view record) {
  write_all(STDERR_FILENO, record);
  std::lock_guard lock(file_mutex_);
  if (fd_ >= 0) write_all(fd_, record);
}

void TeeWriter::flush() {
  // Standard error and the file are written through unbuffered.
  std::lock_guard lock(file_mutex_);
}

}  // namespace talvenor::log
