// Start-up of the desktop application.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "talvenor/log/filter.h"

namespace talvenor::core::run {

inline constexpr uint64_t kMainLogLimit = 10'485'760;
inline constexpr uint64_t kEncoderLogLimit = 5'242'880;
inline constexpr const char* kMainLogName = "talvenor.log";
inline constexpr const char* kEncoderLogName = "talvenor_encoder.log";
inline constexpr const char* kFilterEnv = "TALVENOR_LOG";
inline constexpr const char* kStyleEnv = "TALVENOR_LOG_STYLE";

// "x.log" -> "x.log.old".
std::filesystem::path rotated_name(const std::filesystem::path& log);

// Moves a log larger than `limit` bytes aside as its ".log.old" copy,
// replacing an older copy. Every error is swallowed: logging goes on.
void rotate_oversized_log(const std::filesystem::path& log, uint64_t limit);

// Opens the main log for appending (0600), or else truncated; the descriptor.
std::expected<int, std::string> open_main_log(const std::filesystem::path& log);

// The level filter from the variable's text (nullptr: unset, "info"), with the
// WebRTC stack's SRTP and multiplexer targets capped at warnings.
log::Filter logger_filter(const char* env_spec, std::vector<std::string>* rejected = nullptr);

// The log directory, rotation (unless a running copy holds the
// single-instance lock), the main log and the process-wide logger.
// Ends the process with status 101 when the main log cannot be opened.
void setup_logging();

// The desktop application in the order of core::startup::run_steps(); `args` are
// the program's own, program path first (kept for restart and the deep links
// it was started with). Never returns.
[[noreturn]] void run(std::vector<std::string> args);

}  // namespace talvenor::core::run
