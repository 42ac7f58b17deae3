/*
 * Builds the surroundings in which the tunnel helper runs: named network namespaces, a veth link
 * between two of them, and a child process with its own mount namespace. HelperProcess prepares
 * descriptors, arguments and environment, forks, and waits until the child has executed the helper
 * or failed. From then on a thread gathers the helper's standard error into a log that the tests
 * poll under a mutex. A namespace handed to HelperProcess must already exist, since the child
 * enters it by name.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern char** environ;

namespace talvenor::test {
namespace {

// Together with the process id this keeps namespace names apart, both within one run and between
// test programs running at the same time.
std::atomic<int> counter{0};

}  // namespace

// Output is drained to end of file before the tool is reaped, so a tool that writes more than the
// pipe holds can't stall. A spawn error, a signal and a non-zero exit all give none; the tool's
// own error text is discarded.
std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The spawn call wants writable pointers, so args points into this copy, which has to outlive
  // the call.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output loses close-on-exec, while the original pipe ends still close
  // in the tool.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // An interrupted read is tried again; zero or another error ends the loop.
  while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

Netns::Netns(const std::string& tag)
    : name_("tv" + tag + std::to_string(::getpid()) + "x" + std::to_string(counter.fetch_add(1))) {
  // Throws instead of failing an expectation, because nothing else in a test makes sense without
  // the namespace.
  if (!run_tool({"ip", "netns", "add", name_})) throw std::runtime_error("ip netns add " + name_);
  must({"link", "set", "lo", "up"});
}

Netns::~Netns() { (void)run_tool({"ip", "netns", "del", name_}); }

std::optional<std::string> Netns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

// Records a failure but lets the test go on; the command is joined with spaces only for the
// message.
void Netns::must(const std::vector<std::string>& args) const {
  std::string shown;
  for (const auto& a : args) shown += a + " ";
  EXPECT_TRUE(ip(args)) << "ip -n " << name_ << " " << shown;
}

HelperNetwork::HelperNetwork(bool default_route) {
  // The peer is created directly inside the gateway's namespace, so it never has to be moved
  // there.
  helper.must({"link", "add", "h0", "type", "veth", "peer", "name", "g0", "netns", gateway.name()});
  for (const auto* ns : {&helper, &gateway}) {
    (void)run_tool({"ip", "netns", "exec", ns->name(), "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0"});
    (void)run_tool({"ip", "netns", "exec", ns->name(), "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=0"});
  }
  helper.must({"addr", "add", "10.99.0.2/24", "dev", "h0"});
  gateway.must({"addr", "add", "10.99.0.1/24", "dev", "g0"});
  helper.must({"link", "set", "h0", "up"});
  gateway.must({"link", "set", "g0", "up"});
  // Added last, because the kernel accepts a gateway only when it is reachable through an address
  // and a link that is up.
  if (default_route) helper.must({"route", "add", "default", "via", "10.99.0.1", "dev", "h0"});
}

// Returns once the child has executed the helper or exited, not once the helper is ready. Callers
// can connect at once all the same, because the socket is already listening and the kernel queues
// them.
HelperProcess::HelperProcess(const Netns* netns, std::vector<std::string> args, bool listening, std::string fd_name) {
  char pattern[] = "/tmp/tv-helper-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  // Other users of the test reach the socket too (the "forbidden" case).
  ::chmod(pattern, 0755);
  socket_ = dir_ / "helper.sock";
  int listener = -1;
  if (listening) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 8) != 0) {
      throw std::runtime_error("listen");
    }
    ::chmod(socket_.c_str(), 0666);
  }
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // An empty path means the child stays in the test's own network namespace.
  std::string netns_path = netns ? "/run/netns/" + netns->name() : "";
  std::vector<std::string> argv = {TALVENOR_VPN_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Everything the child needs is made before the fork: it only makes
  // system calls until it execs.
  std::vector<std::string> env_text;
  // Inherited LISTEN_ variables are dropped, so the helper sees only what is set here, or none at
  // all without a listener.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LISTEN_", 7) != 0) env_text.emplace_back(*e);
  }
  // The process id is known only after the fork. The child writes it behind the eleven characters
  // of this prefix, in its own copy of the buffer, to which envp already points.
  char pid_entry[32] = "LISTEN_PID=";
  if (listener >= 0) {
    env_text.emplace_back("LISTEN_FDS=1");
    env_text.emplace_back("LISTEN_FDNAMES=" + fd_name);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  if (listener >= 0) envp.push_back(pid_entry);
  envp.push_back(nullptr);
  // Closed by the exec: from then on the child's namespaces are in place.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // The exit codes from 120 up show which step of the setup failed, should wait_exit return one of
  // them.
  if (pid_ == 0) {
    ::dup2(err[1], STDERR_FILENO);
    if (!netns_path.empty()) {
      const int fd = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(120);
    }
    // The mounts are made private before the tmpfs goes on, otherwise it could spread back and
    // cover the machine's own /var/lib.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(121);
    }
    if (listener >= 0) {
      // When the listener already is descriptor 3, dup2 changes nothing and close-on-exec stays
      // set, so the flag is cleared explicitly.
      if (::dup2(listener, 3) != 3 || ::fcntl(3, F_SETFD, 0) != 0) ::_exit(122);
      char digits[16];
      int n = 0;
      // Digits come out lowest first: 4321 is stored as 1, 2, 3, 4 and then copied backwards.
      for (pid_t v = ::getpid(); v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      char* at = pid_entry + 11;
      while (n > 0) *at++ = digits[--n];
      *at = 0;
    }
    ::execve(cargs[0], cargs.data(), envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ::close(exec_pipe[1]);
  char byte;
  // Nobody writes to this pipe. The read returns zero when the child's end closes, by the exec or
  // by an early exit.
  while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  if (listener >= 0) ::close(listener);
  err_fd_ = err[0];
  // The read happens outside the lock, so log() never waits for the helper to write something.
  reader_ = std::thread([this] {
    char buffer[4096];
    while (true) {
      const auto n = ::read(err_fd_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      log_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

HelperProcess::~HelperProcess() {
  // A reaped process id may belong to another process by now, so it must not be signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The thread still reads err_fd_, so it has to end before the descriptor is closed.
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string HelperProcess::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool HelperProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text that arrived during the final sleep.
  return log().find(needle) != std::string::npos;
}

// Gives the exit status only once; after that, as at the deadline, the result is none.
std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds deadline) {
  if (reaped_) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    int status = 0;
    const auto r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // The reader runs to end of file, so after a successful wait log() holds everything that was
      // written.
      if (reader_.joinable()) reader_.join();
      // A signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The path leads through the helper's own root directory, so it works only while that process is
// alive.
std::filesystem::path HelperProcess::pins_file() const {
  return std::filesystem::path("/proc") / std::to_string(pid_) / "root/var/lib/talvenor/app.talvenor.desktop.vpn-pins";
}

}  // namespace talvenor::test
