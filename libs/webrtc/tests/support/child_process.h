// A child process started with posix_spawn and ended when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talvenor::webrtc::testing {

class ChildProcess {
 public:
  // The argument pointers refer into `argv`'s own strings, so no copies are made. `argv` needs at
  // least a program name, which is looked up on PATH. A failed spawn leaves `pid_` at -1, which
  // `started()` reports as false.
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() { stop(); }

  bool started() const { return pid_ > 0; }

  // Waits up to `timeout` for the exit; the status, or -1 if still running.
  int wait(std::chrono::milliseconds timeout) {
    // Once the exit has been collected `pid_` is -1, so later calls return the stored status
    // without asking the system about a pid that may be reused.
    if (pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // An exit code is kept as it is; death by signal becomes 128 plus its number, so SIGKILL
        // (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Exit statuses are never negative, so -1 here means the child outlived SIGTERM.
    if (wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace talvenor::webrtc::testing
