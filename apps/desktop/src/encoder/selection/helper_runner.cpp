// The parent side of one probe: spawn the child, follow its lines on a reader
// thread, wait for the measure no longer than the limit, and always end and
// reap the child.
#include "base/utf8.h"
#include "encoder/selection/helper.h"

#include "talvenor/rt/thread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvenor::encoder::selection::helper {

namespace {

using Clock = std::chrono::steady_clock;

// A line longer than this is junk; it is skipped up to its line feed.
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

class LineChannel {
 public:
  void send(Line line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  enum class Got { Line, Closed, TimedOut };
  Got receive_until(Clock::time_point deadline, Line& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; });
    if (!lines_.empty()) {
      out = std::move(lines_.front());
      lines_.pop_front();
      return Got::Line;
    }
    return closed_ ? Got::Closed : Got::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Line> lines_;
  bool closed_ = false;
};

// Reads until the end of the stream, a read error, a line that is not UTF-8,
// or the runner's cancel signal.
void read_lines(int fd, int cancel_fd, LineChannel& channel) {
  std::string pending;
  bool skipping = false;
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    bool stop = false;
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping) pending.append(chunk);
        if (pending.size() > kMaxLine) {
          pending.clear();
          skipping = true;
        }
        break;
      }
      if (!skipping) pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!skipping) {
        if (!base::valid_utf8(pending)) {
          stop = true;
          break;
        }
        if (auto line = parse_line(pending)) channel.send(std::move(*line));
      }
      pending.clear();
      skipping = false;
    }
    if (stop) break;
  }
  channel.close();
}

std::uint32_t limit_ms(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms <= 0) return 0;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

bool inherited(const char* entry) {
  for (const char* name : {kHwEncoderVariable, "TALVENOR_ENCODE_PRIORITY"}) {
    const std::size_t len = std::strlen(name);
    if (std::strncmp(entry, name, len) == 0 && entry[len] == '=') return false;
  }
  return true;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
};

std::expected<Spawned, std::string> spawn_child(const std::filesystem::path& executable,
                                                const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::string> argv_text;
  argv_text.push_back(executable.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (inherited(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of the parent's (sockets, key files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so that whatever it starts goes with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  // A probe of a first start must not take cores from a share or a viewer
  // that runs meanwhile: it gets only what the machine leaves idle. Set
  // right after the start, before the encoder makes its threads, which
  // inherit it (posix_spawn's own scheduler attribute knows no SCHED_IDLE).
  sched_param idle{};
  idle.sched_priority = 0;
  (void)::sched_setscheduler(pid, SCHED_IDLE, &idle);
  return Spawned{pid, fds[0]};
}

// Waits for the child until `deadline`; its status, or none at the deadline.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      ::usleep(2000);
    }
  }
}

// How far a starved child's limit stretches, in limits counted from its start.
constexpr int kMostLimits = 6;

struct ChildRun {
  std::chrono::nanoseconds cpu{0};
  bool waiting_for_core = false;
};

// The CPU the child has had (all its threads, ended ones included) and
// whether one of its threads is runnable now; none once it is gone.
std::optional<ChildRun> child_run(pid_t pid) {
  const auto after_name = [](const std::string& stat) -> std::optional<std::string> {
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    return stat.substr(close + 2);
  };
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  };
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const auto fields = after_name(read(proc / "stat"));
  if (!fields) return std::nullopt;
  // Past the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt,
  // cminflt, majflt, cmajflt, utime, stime.
  std::istringstream in(*fields);
  std::string skip;
  unsigned long long utime = 0, stime = 0;
  for (int i = 0; i < 11; ++i) in >> skip;
  if (!(in >> utime >> stime)) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  ChildRun run;
  run.cpu = std::chrono::nanoseconds(static_cast<std::int64_t>((utime + stime) * 1'000'000'000ULL /
                                                               static_cast<unsigned long long>(ticks > 0 ? ticks : 100)));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    const auto task_fields = after_name(read(task.path() / "stat"));
    if (task_fields && !task_fields->empty() && task_fields->front() == 'R') {
      run.waiting_for_core = true;
      break;
    }
  }
  return run;
}

// A probe runs at idle priority, so on a busy machine it may not get a core
// before its limit, which says nothing of the encoder. While it waits for a
// core and has had less CPU than its limit it gets a little more time, up
// to a bound; a child that sleeps or has spent its limit gets none.
std::optional<Clock::time_point> starved_extension(pid_t pid, Clock::time_point started,
                                                   std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  const auto bound = started + kMostLimits * limit;
  if (now >= bound) return std::nullopt;
  const auto run = child_run(pid);
  if (!run || !run->waiting_for_core || run->cpu >= limit) return std::nullopt;
  const auto slice = std::clamp<std::chrono::nanoseconds>(limit / 8, std::chrono::milliseconds(50),
                                                          std::chrono::seconds(1));
  return std::min(now + slice, bound);
}

// Timed out without having had the CPU to measure anything.
bool starved(pid_t pid, std::chrono::nanoseconds limit) {
  const auto run = child_run(pid);
  return run && run->waiting_for_core && run->cpu < limit;
}

}  // namespace

measure::ProbeOutcome probe_command(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                    std::chrono::nanoseconds limit, std::stop_token stop) {
  auto child = spawn_child(executable, args);
  if (!child) return measure::SpawnFailed{std::move(child.error())};
  // The killed child closes its output, which ends the wait below; it is
  // still reaped there.
  std::stop_callback on_stop(stop, [pid = child->pid] {
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
  });
  const int cancel_fd = ::eventfd(0, EFD_CLOEXEC);
  LineChannel channel;
  std::jthread reader;
  if (cancel_fd >= 0) {
    try {
      reader = rt::spawn_thread("encoder-probe-reader",
                                [fd = child->out_fd, cancel_fd, &channel] { read_lines(fd, cancel_fd, channel); });
    } catch (const std::system_error&) {
    }
  }
  if (!reader.joinable()) channel.close();  // no reader: the wait below sees a closed channel

  const auto started = Clock::now();
  auto deadline = started + limit;
  std::optional<measure::Step> last_step;
  std::optional<measure::ProbeOutcome> outcome;
  bool reaped = false;
  while (!outcome) {
    Line line;
    switch (channel.receive_until(deadline, line)) {
      case LineChannel::Got::Line:
        if (const auto* step = std::get_if<measure::Step>(&line)) {
          last_step = *step;
        } else {
          outcome = measure::Finished{std::get<measure::Measure>(std::move(line))};
        }
        break;
      case LineChannel::Got::TimedOut:
        if (const auto later = starved_extension(child->pid, started, limit)) {
          deadline = *later;
          break;
        }
        outcome = measure::TimedOut{last_step, limit_ms(limit), starved(child->pid, limit)};
        break;
      case LineChannel::Got::Closed: {
        // Normally the child closed its output by exiting; one that stopped
        // talking but lives on still gets only the time that is left.
        const auto status = wait_until(child->pid, deadline);
        if (!status) {
          outcome = measure::TimedOut{last_step, limit_ms(limit)};
          break;
        }
        reaped = true;
        std::optional<std::int32_t> code;
        if (*status >= 0 && WIFEXITED(*status)) code = WEXITSTATUS(*status);
        outcome = measure::Crashed{last_step, code};
        break;
      }
    }
  }

  (void)::kill(-child->pid, SIGKILL);
  (void)::kill(child->pid, SIGKILL);
  if (!reaped) {
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (cancel_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(cancel_fd, &one, sizeof(one));
  }
  if (reader.joinable()) reader.join();
  if (cancel_fd >= 0) ::close(cancel_fd);
  ::close(child->out_fd);
  return std::move(*outcome);
}

measure::ProbeOutcome probe(const std::filesystem::path& executable, codec::CodecFamily family,
                            std::string_view candidate, std::chrono::nanoseconds limit, std::stop_token stop) {
  return probe_command(executable,
                       {"--encoder-probe", std::string(codec::wire_name(family)), std::string(candidate)}, limit,
                       std::move(stop));
}

}  // namespace talvenor::encoder::selection::helper
