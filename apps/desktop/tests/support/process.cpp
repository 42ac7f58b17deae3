/*
 * Spawns programs for tests and gathers what they print. A Child starts the program with its
 * outputs on pipes, and a reader thread appends them to a result guarded by mu_ and signals
 * changed_; the waiting functions sleep on that condition and never read a pipe themselves. The
 * reader only flags a settings reset, and the test's own calls turn the flag into a gtest failure.
 * The environment helpers below supply what a Child is started with, since it inherits no
 * variables, and PrivateBus keeps a bus daemon running as a Child.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "settings/settings.h"

extern char** environ;

namespace talvenor::test {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, bool stdin_pipe) {
  // The -1 in `in` reaches in_fd_ when no stdin pipe is asked for, and the later `in_fd_ >= 0`
  // checks rely on it.
  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs spawned meanwhile; a write end leaked
  // into one would hold off end of file here. The copies dup2 makes on 0, 1 and 2 do not carry the
  // flag, so they survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (stdin_pipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }

  // argv and envp hold bare pointers into these strings, so each string vector is filled
  // completely before a pointer is taken: growing it could move the text.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The program is taken as a path, with no search through PATH.
  const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent also gives up its copies of the child's ends: while it held a write end, the reader
  // could not see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (stdin_pipe) ::close(in[0]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // posix_spawn returns its error instead of setting errno. A constructor that throws gets no
  // destructor call, so the descriptors are closed by hand.
  if (rc != 0) {
    if (in_fd_ >= 0) ::close(in_fd_);
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error("posix_spawn failed");
  }
  // The reader polls without a timeout; a write to this eventfd is how the destructor wakes it.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The child already runs at this point, so it has to be killed and reaped as well before the
  // throw.
  if (stop_fd_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (in_fd_ >= 0) ::close(in_fd_);
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error("eventfd");
  }
  // Started last, because the thread uses the descriptors set above.
  reader_ = std::thread([this] { read_output(); });
}

// The order matters: the child is ended first, then the reader is woken and joined, and only then
// are its descriptors closed. Closing them earlier could leave the thread polling a number that
// has been given to another file.
Child::~Child() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The program's own children may still hold the pipes open.
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(stop_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  // With the reader joined the flag is final, so a reset that no earlier call reported still fails
  // the test.
  report_settings_reset();
}

void Child::signal(int sig) { ::kill(pid_, sig); }

bool Child::write_stdin(const std::string& text) {
  if (in_fd_ < 0) return false;
  // A child that has gone must fail the write, not kill the test.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  // A write can take less than it was offered. If 65536 of 70000 bytes go through, the next round
  // sends the remaining 4464 from that offset.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(in_fd_, text.data() + done, text.size() - done);
    // An interrupted write that returned -1 took no bytes, so the same offset is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

void Child::read_output() {
  char buf[65536];
  for (;;) {
    // Rebuilt on each round because a finished pipe is set to -1, which poll skips, while the
    // other one is still read.
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) break;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop takes precedence over output still waiting in the pipes, which is then dropped.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup can arrive without POLLIN. It must still lead to a read, whose 0 closes the
      // descriptor; otherwise poll would return at once, over and over.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Read before taking the lock, so that the waiting functions are held up only for the
      // append.
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mu_);
      if (r > 0) {
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(r));
        // A refused settings.json makes the program run on its defaults (real
        // ports, discovery on the machine's network): the test would prove nothing.
        if (i == 1 && !settings_reset_) {
          // The whole stderr is searched, not just the new piece, since a message can be split
          // between two reads.
          for (const char* sign : {"[Settings] settings.json okunamadi", "[Settings] varsayilan settings.json yazilamadi"}) {
            if (result_.err.find(sign) != std::string::npos) settings_reset_ = true;
          }
        }
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
    changed_.notify_all();
  }
  // End of file, a stop and a failed poll all lead here, so no waiter is left sleeping on a reader
  // that has gone.
  std::lock_guard lock(mu_);
  output_ended_ = true;
  changed_.notify_all();
}

// Fails the test at most once per child, however many calls pass through here. The text is copied
// under the lock and the failure raised after its release; callers must not hold mu_, which is not
// recursive.
void Child::report_settings_reset() {
  std::string err;
  {
    std::lock_guard lock(mu_);
    if (!settings_reset_ || settings_reset_reported_) return;
    settings_reset_reported_ = true;
    err = result_.err;
  }
  ADD_FAILURE() << "the program under test reset its settings:\n" << err;
}

std::string Child::stderr_so_far() {
  report_settings_reset();
  // With 20000 bytes gathered, the first 3616 are left out and the last 16384 returned.
  constexpr std::size_t kTail = 16 * 1024;
  std::lock_guard lock(mu_);
  return result_.err.size() > kTail ? result_.err.substr(result_.err.size() - kTail) : result_.err;
}

bool Child::wait_for_stderr(const std::string& needle, std::chrono::milliseconds deadline) {
  bool found = false;
  {
    std::unique_lock lock(mu_);
    // The end of output also ends the wait, so a child that dies early does not cost the whole
    // deadline.
    found = changed_.wait_for(lock, deadline,
                              [&] { return output_ended_ || result_.err.find(needle) != std::string::npos; });
    // The wait succeeds for either reason, so the needle is looked for once more to tell a match
    // from a mere end.
    found = found && result_.err.find(needle) != std::string::npos;
  }
  report_settings_reset();
  return found;
}

bool Child::wait_for_stdout(const std::string& needle, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, deadline, [&] { return output_ended_ || result_.out.find(needle) != std::string::npos; });
  return result_.out.find(needle) != std::string::npos;
}

std::string Child::stdout_so_far() {
  std::lock_guard lock(mu_);
  return result_.out;
}

// Waits for the end of the output rather than for the exit itself, so a grandchild that keeps a
// pipe open can use up the deadline. The child is reaped here, after which pid_ no longer names
// it.
ProcessResult Child::wait(std::chrono::milliseconds deadline) {
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, deadline, [&] { return output_ended_; })) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Keeps the destructor from signalling a pid the system may have given to another process.
  reaped_ = true;
  report_settings_reset();
  std::lock_guard lock(mu_);
  // Only a normal exit has an exit status; after a signal exit_code stays at -1.
  if (WIFSIGNALED(status)) {
    result_.signaled = true;
    result_.term_signal = WTERMSIG(status);
  } else {
    result_.exit_code = WEXITSTATUS(status);
  }
  return result_;
}

std::string describe(const ProcessResult& r) {
  // The timeout is tested first, because a child killed on its deadline would otherwise be
  // described as ended by signal 9.
  std::string how = r.timed_out ? "did not end in time, killed"
                    : r.signaled ? "ended by signal " + std::to_string(r.term_signal)
                                 : "exit status " + std::to_string(r.exit_code);
  constexpr std::size_t kTail = 3000;
  const std::string_view err = r.err;
  return how + "; stderr ends:\n" + std::string(err.substr(err.size() > kTail ? err.size() - kTail : 0));
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, std::chrono::milliseconds deadline) {
  Child child(program, args, env);
  return child.wait(deadline);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvenor-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the Xs in tmpl's own buffer, which is why tmpl holds the
  // final path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, and without them its entries could not
  // be removed. The error_code overloads keep failures here from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Port 0, left by the zeroed address, makes the kernel choose a free port, and getsockname reads
// it back. The socket is closed again, so the number is not reserved for the caller.
std::uint16_t free_loopback_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The program under test brings up its LAN server: without this it would
// beacon to the machine's network and contend for the real ports. The
// document is the store's own defaults, so the store accepts it whole.
void write_quiet_settings(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / ".talvenor";
  const std::filesystem::path file = dir / "settings.json";
  std::error_code ec;
  // A file already there wins: a test can write its own settings before calling app_env, and a
  // second run in the same home keeps its ports.
  if (std::filesystem::exists(file, ec)) return;
  // A test that puts something else where the directory belongs wants the
  // program to fail on it: leave it be.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  settings::AppSettings doc = settings::AppSettings::defaults();
  doc.discovery_enabled = false;
  // TCP and UDP ports are separate sets, so each is asked for with its own socket type.
  doc.ws_port = free_loopback_port(SOCK_STREAM);
  doc.udp_port = free_loopback_port(SOCK_DGRAM);
  // The first-start permission wizard is a test of its own.
  doc.permission_wizard_seen = {"screen_recording", "accessibility", "files", "keychain", "notifications"};
  std::ofstream out(file);
  out << settings::file_text(doc) << "\n";
  // Buffered text may fail only when it reaches the file, so the stream is flushed before it is
  // checked.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

std::map<std::string, std::string> base_env(const std::filesystem::path& home) {
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  // Keeps the system bus (service registration, power queries) out of tests.
  env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home / "no-system-bus").string();
  // The desktop application needs the test's display for its window.
  if (const char* display = std::getenv("DISPLAY")) env["DISPLAY"] = display;
  // An X session, wherever the suite runs: the program takes the X road. A
  // test of the Wayland road puts it in a Wayland session of its own.
  env["XDG_SESSION_TYPE"] = "x11";
  // The cloud API is a closed local port unless the test starts the stand-in.
  env["TALVENOR_API_BASE"] = "https://127.0.0.1:9/api";
  return env;
}

std::map<std::string, std::string> app_env(const std::filesystem::path& home) {
  write_quiet_settings(home);
  return base_env(home);
}

PrivateBus::PrivateBus() {
  const std::filesystem::path config = dir_.path() / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig><type>session</type>"
           "<listen>unix:dir=" << dir_.path().string() << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>";
    if (!out) throw std::runtime_error("cannot write the bus configuration");
  }
  // The socket lies inside dir_, which is declared before daemon_ and so is removed only after the
  // daemon has been stopped.
  const std::filesystem::path socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  // The daemon prints its address once it listens; the socket's file is
  // there a moment earlier, while a connection is still refused.
  daemon_.emplace("/usr/bin/dbus-daemon",
                  std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=2",
                                           "--address=" + address_},
                  base_env(dir_.path()));
  // The daemon prints its address on descriptor 2, so the wait is on stderr. It ends early if the
  // daemon exits, for instance over a bad configuration.
  if (!daemon_->wait_for_stderr(address_, std::chrono::seconds(30))) {
    throw std::runtime_error("dbus-daemon did not start");
  }
}

}  // namespace talvenor::test
