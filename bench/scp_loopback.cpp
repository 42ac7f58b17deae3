#include "scp_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace talvenor::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> g_env;

pid_t spawn(const std::vector<std::string>& argv, int stderr_fd) {
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : g_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
  return pid;
}

// Waits up to `limit` on the child's pidfd; kills the child past it.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) kill(pid, SIGKILL);
    close(pidfd);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (pidfd < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double timed(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  int code = wait_exit(spawn(argv, -1), std::chrono::seconds(300));
  if (code != 0) throw std::runtime_error(argv[0] + " exited with " + std::to_string(code));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Reads the server's log until it says it listens, or the deadline passes.
bool wait_listening(int fd, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string seen;
  char buffer[512];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (poll(&p, 1, static_cast<int>(std::max<long>(1, left))) <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("Server listening") != std::string::npos) return true;
  }
  return false;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "scp-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void write_config(const fs::path& d) {
  for (const char* key : {"host", "id"}) {
    timed({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / key).string()});
  }
  fs::copy_file(d / "id.pub", d / "authorized_keys");
  std::ofstream config(d / "sshd_config");
  config << "ListenAddress 127.0.0.1\n"
         << "HostKey " << (d / "host").string() << "\n"
         << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
         << "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin prohibit-password\n"
         << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
}

ScpRate copy_through(const fs::path& d, std::uint64_t bytes, ScpWays ways) {
  ScpRate out;
  {
    std::ofstream file(d / "source.bin", std::ios::binary);
    std::vector<char> block(1 << 20, 0x42);
    for (std::uint64_t left = bytes; left > 0; left -= std::min<std::uint64_t>(left, block.size())) {
      file.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size())));
    }
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string port = std::to_string(free_port());
  pid_t server = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string(), "-p", port}, pipe_fds[1]);
  close(pipe_fds[1]);
  const bool listening = wait_listening(pipe_fds[0], std::chrono::seconds(10));
  try {
    if (!listening) throw std::runtime_error("sshd did not listen");
    const std::vector<std::string> common{"-F", "/dev/null", "-i", (d / "id").string(), "-o", "BatchMode=yes",
                                          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                          "-o", "GlobalKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"};
    auto command = [&](const char* program, const char* port_flag, std::vector<std::string> tail) {
      std::vector<std::string> all{program, port_flag, port};
      all.insert(all.end(), common.begin(), common.end());
      all.insert(all.end(), tail.begin(), tail.end());
      return all;
    };
    double login = 1e9;  // the best of three: under load one can take far longer
    for (int i = 0; i < 3; ++i) login = std::min(login, timed(command("/usr/bin/ssh", "-p", {"127.0.0.1", "true"})));
    double s = timed(command("/usr/bin/scp", "-P", {"-q", "127.0.0.1:" + (d / "source.bin").string(),
                                                    (d / "copy.bin").string()}));
    const auto rate = [&](double seconds) { return static_cast<double>(bytes) / std::max(1e-3, seconds - login) / 1e6; };
    out.mb_per_s = rate(s);
    out.ran = fs::file_size(d / "copy.bin") == bytes;
    if (out.ran && ways == ScpWays::both) {
      s = timed(command("/usr/bin/scp", "-P", {"-q", (d / "copy.bin").string(),
                                               "127.0.0.1:" + (d / "back.bin").string()}));
      out.upload_mb_per_s = rate(s);
      out.ran = fs::file_size(d / "back.bin") == bytes;
    }
    out.login_ms = login * 1e3;
    if (!out.ran) out.why = "scp left a file of the wrong size";
  } catch (const std::exception& e) {
    out.why = e.what();
  }
  kill(server, SIGTERM);
  wait_exit(server, std::chrono::seconds(5));
  close(pipe_fds[0]);
  return out;
}

}  // namespace

ScpRate scp_loopback(std::uint64_t bytes, ScpWays ways) {
  ScpRate out;
  if (access("/usr/sbin/sshd", X_OK) != 0 || access("/usr/bin/scp", X_OK) != 0) {
    out.why = "openssh-server or openssh-client is not installed (scripts/install-deps)";
    return out;
  }
  // sshd running as root insists on its privilege separation directory,
  // which the system's service would otherwise create.
  if (geteuid() == 0 && !fs::exists("/run/sshd")) mkdir("/run/sshd", 0755);
  try {
    TempDir dir;
    g_env = {"PATH=/usr/bin:/bin:/usr/sbin", "HOME=" + dir.path.string()};
    write_config(dir.path);
    return copy_through(dir.path, bytes, ways);
  } catch (const std::exception& e) {
    out.why = e.what();
    return out;
  }
}

}  // namespace talvenor::bench
