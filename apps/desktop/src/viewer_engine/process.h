// The viewer program: where it is, its launch arguments, one child process
// per native viewer, the watcher that reports its exit and the kill.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/rt/thread_set.h"

namespace talvenor::viewer_engine::process {

// The viewer program's file name beside the desktop program.
inline constexpr std::string_view kViewerProgram = "TalvenorViewer";
// The token never travels on the command line (other users can read it
// there): "--token" carries this word and the token is in the environment.
inline constexpr std::string_view kTokenVariable = "TALVENOR_VIEWER_TOKEN";
inline constexpr std::string_view kTokenFromEnvironment = "env:TALVENOR_VIEWER_TOKEN";

struct ViewerLaunch {
  std::string token, target, name, theme, accent, lang;
  std::uint16_t port = 0;
  bool pinned = false, hud = false, audio = false;
};

// The 20 arguments after the program path.
std::vector<std::string> launch_arguments(const ViewerLaunch& launch);

std::expected<std::filesystem::path, std::string> resolve_binary(const std::filesystem::path& resource_dir);

// The running child; empty once killed and reaped.
class ChildSlot {
 public:
  explicit ChildSlot(pid_t pid) : pid_(pid) {}
  std::optional<pid_t> pid() const;

 private:
  friend void watch_exit(rt::ThreadSet&, std::shared_ptr<ChildSlot>, std::function<void(std::optional<int>)>);
  friend void kill(ChildSlot&);
  mutable std::mutex mutex_;
  std::optional<pid_t> pid_;
};

std::expected<std::shared_ptr<ChildSlot>, std::string> spawn(const std::filesystem::path& program,
                                                             const ViewerLaunch& launch);
// Starts "viewer-process-watch" in `threads`; the callback runs exactly once,
// with the exit code, or none after a signal or a kill; never once the set
// stopped the watch first.
void watch_exit(rt::ThreadSet& threads, std::shared_ptr<ChildSlot> slot, std::function<void(std::optional<int>)> on_exit);
void kill(ChildSlot& slot);

}  // namespace talvenor::viewer_engine::process
