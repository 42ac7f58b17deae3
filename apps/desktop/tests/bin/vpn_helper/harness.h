// The real tunnel helper as its service manager starts it: a listening
// socket handed over as fd 3 with LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES,
// inside a network namespace of the test's own and a private mount namespace
// whose /var/lib is empty (so the pins file is the test's alone).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::test {

// Runs a command line without a shell; its standard output, or none when it
// failed.
std::optional<std::string> run_tool(const std::vector<std::string>& argv);

// Runs `body` on a thread that entered the named namespace; false when it
// could not enter.
inline bool in_netns(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) body();
  });
  t.join();
  return entered;
}

// A named network namespace, deleted with its interfaces on destruction.
class Netns {
 public:
  explicit Netns(const std::string& tag);
  ~Netns();
  const std::string& name() const { return name_; }
  // `ip -n <name> <args>`: its output, or none when it failed.
  std::optional<std::string> ip(const std::vector<std::string>& args) const;
  // Fails the test when the command fails.
  void must(const std::vector<std::string>& args) const;

 private:
  std::string name_;
};

// A helper namespace wired to a "gateway" namespace over a veth pair:
// h0 10.99.0.2/24 and g0 10.99.0.1/24, IPv6 on, the default route through
// the gateway unless `default_route` is false.
struct HelperNetwork {
  explicit HelperNetwork(bool default_route = true);
  Netns helper{"h"};
  Netns gateway{"g"};
};

class HelperProcess {
 public:
  // `listening`: hand over a listening socket (else no LISTEN_* at all).
  HelperProcess(const Netns* netns, std::vector<std::string> args, bool listening = true,
                std::string fd_name = "vpn");
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  const std::filesystem::path& socket_path() const { return socket_; }
  pid_t pid() const { return pid_; }
  // What the helper wrote to standard error so far.
  std::string log() const;
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds deadline) const;
  // The exit status, or none when it had not ended by the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline);
  // The pins file as the helper sees it (through its mount namespace).
  std::filesystem::path pins_file() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string log_;
  bool reaped_ = false;
};

}  // namespace talvenor::test
