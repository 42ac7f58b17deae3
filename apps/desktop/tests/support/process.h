// Runs a child process for tests: arguments, environment, captured output,
// bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::test {

struct ProcessResult {
  int exit_code = -1;    // valid when !signaled
  int term_signal = 0;   // valid when signaled
  bool signaled = false;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The bound for a whole program's start or exit: a start costs it about 3 s
// of CPU (its pages, the first start's encoder probes), many times that in
// wall time while the machine runs a build and a parallel suite.
inline constexpr std::chrono::seconds kProgramDeadline{60};

// How the process ended and the end of its stderr, for a failed expectation.
std::string describe(const ProcessResult& r);

class Child {
 public:
  // `env` replaces the environment entirely; nullopt values are left out.
  // With `stdin_pipe` the child reads what write_stdin sends; else /dev/null.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, bool stdin_pipe = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // False when the child has closed its end (or has no pipe).
  bool write_stdin(const std::string& text);
  void signal(int sig);
  // Reads output until the child's stderr holds `needle` or the deadline passes.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds deadline);
  // The same for stdout, for children that report on it line by line.
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds deadline);
  // Everything the child has written to stdout so far.
  std::string stdout_so_far();
  ProcessResult wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // What the child has written to stderr so far (the last 16 KiB), for a
  // failure that happens while it still runs.
  std::string stderr_so_far();

 private:
  void read_output();
  void report_settings_reset();
  // A thread drains both pipes all along: a driven program (and the web
  // processes that inherit its stderr) logs far more than a pipe holds while
  // the test is busy elsewhere, and would block in its next write.
  std::thread reader_;
  int stop_fd_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  bool output_ended_ = false;   // both pipes at end of file
  bool settings_reset_ = false; // seen by the reader, reported by the test
  bool settings_reset_reported_ = false;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  ProcessResult result_;
  bool reaped_ = false;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The minimal environment for the program under test, with HOME set.
std::map<std::string, std::string> base_env(const std::filesystem::path& home);

// base_env for a run of the desktop application: also leaves in HOME a
// settings.json (unless one is there) that puts its LAN server on free ports
// with discovery off.
std::map<std::string, std::string> app_env(const std::filesystem::path& home);

// A dbus-daemon of the test's own, with a policy that lets anyone own any
// name: stand-ins for system services live on it.
class PrivateBus {
 public:
  PrivateBus();  // throws when the daemon does not come up
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::optional<Child> daemon_;
  std::string address_;
};

}  // namespace talvenor::test
