/*
 * Keeps the process-wide logger state and carries a record from the level check to the sink.
 * install() fills the state once under an exclusive lock, while enabled() and write_record() share
 * that lock, so threads can check and format side by side. Formatting escapes the message, and a
 * second mutex then lets records into the sink one at a time. TeeWriter is such a sink, writing to
 * standard error and a file.
 */
#include "talvenor/log/logger.h"

#include "logger_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace talvenor::log {

namespace detail {

LoggerState& state() {
  // Built on first use, so code that logs from another static object's constructor finds the state
  // ready.
  static LoggerState s;
  return s;
}

}  // namespace detail

using detail::state;

// No name is longer than five letters; format_record() pads to that width and would cut a longer
// one.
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
  // The null test has to come first, since building a string_view from a null pointer is
  // undefined.
  return Style{.colour = env_value != nullptr && std::string_view(env_value) == "always"};
}

namespace {

// The length of the UTF-8 sequence at the start of `s` and its code point;
// 0 when the bytes there are not a well-formed, shortest-form sequence.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  // `s` must not be empty; the loop in append_escaped() sees to that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  // `min` is the smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80,
  // and is refused as an overlong form.
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above 0x10FFFF are not valid in UTF-8 even when the byte pattern fits.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// C1 controls, the format characters (general category Cf) and the line and
// paragraph separators: what reorders, hides or breaks a line when shown.
bool invisible(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  // The early exit relies on the ranges being in ascending order without overlap, so a new range
  // must go in its sorted place.
  for (const auto& [lo, hi] : kRanges) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view message) {
  while (!message.empty()) {
    const auto u = static_cast<unsigned char>(message[0]);
    // Line feeds are handled before the control character test, which would otherwise escape them
    // too. The indent keeps a later line of a message from looking like the start of a record.
    if (message[0] == '\n') {
      out += "\n    ";
      message.remove_prefix(1);
      continue;
    }
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
      message.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decode_utf8(message, cp);
    // Only one byte is dropped, so decoding resumes at the next one: FF followed by "z" gives \xff
    // and then a normal z.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", u);
      message.remove_prefix(1);
    } else {
      if (invisible(cp)) {
        out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
      } else {
        out.append(message.substr(0, n));
      }
      message.remove_prefix(n);
    }
  }
}

}  // namespace

std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, Style style) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  // gmtime_r fills a local buffer; gmtime's shared one would be a race, as several threads may
  // format at once.
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string out;
  // The fixed parts take at most 40 bytes with colour. Escapes can outgrow the reserve, and the
  // string then simply grows.
  out.reserve(48 + target.size() + message.size());
  out += '[';
  out += stamp;
  out += ' ';
  std::string padded(level_name(level));
  // Padding comes before colouring, so the colour codes do not count towards the width.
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
  // terminal: control characters other than line feeds, Unicode format
  // characters (bidirectional overrides, zero-width marks) and bytes that are
  // not UTF-8 are shown escaped.
  append_escaped(out, message);
  out += '\n';
  return out;
}

std::expected<void, std::string> install(std::unique_ptr<Sink> sink, Filter filter, Style style) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  // Checked under the exclusive lock, so of two racing calls only one succeeds. The loser's sink
  // is destroyed with its argument.
  if (s.installed) return std::unexpected("a logger is already installed");
  s.installed = true;
  s.sink = std::move(sink);
  s.filter = std::move(filter);
  s.style = style;
  // Read from s.filter because `filter` has been moved from. enabled() tests this value without
  // the lock, so it must match the installed filter.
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
  // Refuses levels above every directive without locking. Passing only means that some target may
  // log at this level.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.mutex);
  // Off is 0 and would pass both comparisons, so it is excluded by name.
  return s.sink && level != Level::Off && level <= s.filter.level_for(target);
}

void write_record(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  // Taken before the lock, so time spent waiting does not shift the stamp.
  const auto now = std::chrono::system_clock::now();
  // Held until the sink returns, so install() cannot change the state meanwhile. A sink must not
  // log from its own record(), which would take these locks again.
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
    // write() may accept only part of the bytes, so the loop sends the rest. An interrupted call
    // is retried; any other error drops what remains of the record.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// A negative descriptor means no file: records then go to standard error only, and nothing is
// closed.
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
