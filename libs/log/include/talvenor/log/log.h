// Process-wide logging: levels, targets (module paths), a directive filter and
// one output sink. Every module logs through the macros below.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace talvenor::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// Log targets of the WebRTC stack that the logger always caps at warnings.
inline constexpr std::string_view kSrtpTarget = "talvenor_webrtc::srtp";
inline constexpr std::string_view kMuxTarget = "talvenor_webrtc::mux";

// Where formatted records go. write() receives one whole record at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view record) = 0;
  virtual void flush() = 0;
  // The logger calls this with the record's parts and its formatted text.
  virtual void record(Level /*level*/, std::string_view /*target*/, std::string_view /*message*/,
                      std::string_view formatted) {
    write(formatted);
  }
};

class Filter;

// Whether a record of `level` for `target` would be written now. Cheap.
bool enabled(Level level, std::string_view target);

// Formats and writes one record. Normally reached through the macros.
void write_record(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace talvenor::log

// Declares the log target of a source file, the module path of the code:
//   TLOG_TARGET("talvenor_desktop::ui_watchdog");
// A unity build compiles several sources as one unit: there each source's
// target gets a name of its own, from the id the build defines while that
// source is included (the macro expands where it is used, not here).
#ifdef TALVENOR_UNITY_BUILD
#define TLOG_TARGET_NAME_JOIN_(a, b) a##b
#define TLOG_TARGET_NAME_(id) TLOG_TARGET_NAME_JOIN_(tlog_target_, id)
#define TLOG_TARGET_VAR_ TLOG_TARGET_NAME_(TALVENOR_UNITY_ID)
#else
#define TLOG_TARGET_VAR_ tlog_target_
#endif
// The calling source's target, for a check of its level.
#define TLOG_CURRENT_TARGET TLOG_TARGET_VAR_
#define TLOG_TARGET(name) [[maybe_unused]] static constexpr std::string_view TLOG_TARGET_VAR_ = name

#define TLOG_AT(level, ...) ::talvenor::log::logf(level, TLOG_TARGET_VAR_, __VA_ARGS__)
#define LOG_ERROR(...) TLOG_AT(::talvenor::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) TLOG_AT(::talvenor::log::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) TLOG_AT(::talvenor::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) TLOG_AT(::talvenor::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) TLOG_AT(::talvenor::log::Level::Trace, __VA_ARGS__)
