#include "viewer_engine/process.h"

#include "talvenor/rt/thread.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>

extern char** environ;

namespace talvenor::viewer_engine::process {

namespace fs = std::filesystem;

std::vector<std::string> launch_arguments(const ViewerLaunch& l) {
  auto bit = [](bool b) { return std::string(b ? "1" : "0"); };
  return {"--port",   std::to_string(l.port), "--token",  std::string(kTokenFromEnvironment),
          "--target", l.target,               "--name",   l.name,
          "--theme",  l.theme,                "--accent", l.accent,
          "--pinned", bit(l.pinned),          "--hud",    bit(l.hud),
          "--audio",  bit(l.audio),           "--lang",   l.lang};
}

std::expected<fs::path, std::string> resolve_binary(const fs::path& resource_dir) {
  if (const char* bin = std::getenv("TALVENOR_VIEWER_BIN"); bin && *bin) {
    std::error_code ec;
    if (fs::is_regular_file(bin, ec)) return fs::path(bin);
    return std::unexpected(fmt::format("{} yolu dosya degil: {}", "TALVENOR_VIEWER_BIN", bin));
  }
  const fs::path bundled = resource_dir / std::string(kViewerProgram);
  std::error_code ec;
  if (fs::is_regular_file(bundled, ec)) return bundled;
  return std::unexpected(fmt::format(
      "viewer ikilisi pakette yok: {} (paket --no-native-viewer ile derlenmis ya da gelistirme kosusu)", bundled.string()));
}

std::optional<pid_t> ChildSlot::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

std::expected<std::shared_ptr<ChildSlot>, std::string> spawn(const fs::path& program, const ViewerLaunch& launch) {
  std::vector<std::string> args = launch_arguments(launch);
  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The inherited environment with the token added (any old value replaced).
  std::vector<std::string> env_store;
  const std::string prefix = std::string(kTokenVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with(prefix)) continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back(prefix + launch.token);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(fmt::format("viewer sureci baslatilamadi ({}): {}", path, std::strerror(rc)));
  return std::make_shared<ChildSlot>(pid);
}

void watch_exit(rt::ThreadSet& threads, std::shared_ptr<ChildSlot> slot, std::function<void(std::optional<int>)> on_exit) {
  threads.spawn("viewer-process-watch", [slot = std::move(slot), on_exit = std::move(on_exit)](std::stop_token stop) {
    for (;;) {
      std::optional<int> code;
      bool done = false;
      {
        std::lock_guard lock(slot->mutex_);
        if (!slot->pid_) {
          done = true;
        } else {
          int status = 0;
          const pid_t r = ::waitpid(*slot->pid_, &status, WNOHANG);
          if (r < 0) {
            done = true;
          } else if (r > 0) {
            done = true;
            slot->pid_.reset();
            if (WIFEXITED(status)) code = WEXITSTATUS(status);
          }
        }
      }
      if (done) {
        on_exit(code);
        return;
      }
      if (!rt::sleep_unless_stopped(stop, std::chrono::milliseconds(200))) return;
    }
  });
}

void kill(ChildSlot& slot) {
  std::lock_guard lock(slot.mutex_);
  if (!slot.pid_) return;
  (void)::kill(*slot.pid_, SIGKILL);
  int status = 0;
  while (::waitpid(*slot.pid_, &status, 0) < 0 && errno == EINTR) {
  }
  slot.pid_.reset();
}

}  // namespace talvenor::viewer_engine::process
