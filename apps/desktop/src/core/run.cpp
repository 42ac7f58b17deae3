/*
 * Prepares the log files and the process-wide logger, then hands the program to the start-up
 * sequence. setup_logging() works in a fixed order: private directory, rotation, main log, filter,
 * installation. Until the logger is installed, its messages go straight to stderr; rejected filter
 * directives wait and are reported through the logger itself.
 */
#include "run.h"

#include "base/fs_util.h"
#include "base/paths.h"
#include "core/startup/sequence.h"
#include "talvenor/log/logger.h"
#include "talvenor/webview/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::run");

namespace talvenor::core::run {

namespace fs = std::filesystem;

fs::path rotated_name(const fs::path& log) {
  fs::path out = log;
  // Swaps only the last extension and adds the dot itself: "talvenor.log" loses ".log" and gains
  // ".log.old".
  out.replace_extension("log.old");
  return out;
}

void rotate_oversized_log(const fs::path& log, uint64_t limit) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return;
  // A main log of exactly 10,485,760 bytes stays; one byte more moves it.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    (void)::rename(log.c_str(), rotated_name(log).c_str());
  }
}

std::expected<int, std::string> open_main_log(const fs::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The fallback empties an existing file; the caller gets an error only when this fails too.
  if (fd < 0) fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", log.string(), std::strerror(errno)));
  // Logs quote peers and paths: keep a file made by an older build private too.
  (void)::fchmod(fd, 0600);
  return fd;
}

log::Filter logger_filter(const char* env_spec, std::vector<std::string>* rejected) {
  log::Filter filter = log::Filter::parse(env_spec != nullptr ? env_spec : "info", rejected);
  // Set after the parse, so the variable's own directives cannot replace these two levels.
  filter.set(log::kSrtpTarget, log::Level::Warn);
  filter.set(log::kMuxTarget, log::Level::Warn);
  return filter;
}

void setup_logging() {
  const fs::path dir = base::log_dir();
  (void)base::ensure_private_dir(dir);
  // A copy that runs already writes into these files: a later launch that
  // moved them would leave it writing into the ".old" copy.
  if (!webview::SingleInstance::held_elsewhere(base::config_dir())) {
    // Must come before open_main_log(): an open descriptor follows its file through a rename, and
    // new lines would land in the old copy.
    rotate_oversized_log(dir / kMainLogName, kMainLogLimit);
    rotate_oversized_log(dir / kEncoderLogName, kEncoderLogLimit);
  }

  const fs::path main_log = dir / kMainLogName;
  auto fd = open_main_log(main_log);
  if (!fd) {
    std::fprintf(stderr, "[Log] log dosyasi acilamadi: %s\n", fd.error().c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  std::fprintf(stderr, "[Log] %s\n", main_log.c_str());
  std::fflush(stderr);

  std::vector<std::string> rejected;
  log::Filter filter = logger_filter(std::getenv(kFilterEnv), &rejected);
  if (auto r = log::install(std::make_unique<log::TeeWriter>(*fd), std::move(filter),
                            log::parse_style(std::getenv(kStyleEnv)));
      !r) {
    std::fprintf(stderr, "[Log] %s\n", r.error().c_str());
    std::exit(101);
  }
  for (const auto& bad : rejected) LOG_WARN("[Log] gecersiz log yonergesi atlandi: {}", bad);
}

void run(std::vector<std::string> args) { core::startup::run(std::move(args)); }

}  // namespace talvenor::core::run
