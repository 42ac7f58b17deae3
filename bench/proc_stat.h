// What the benches read of a process in /proc. A process may end between
// any two reads; each read then gives nothing instead of throwing (a read of
// a /proc file whose process just exited fails, and std::ifstream would
// throw from inside an istreambuf_iterator).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::bench {

// The whole file, or an empty text when it cannot be read to its end.
inline std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;
  std::uint64_t ticks = 0;  // utime + stime, in clock ticks
};

// /proc/<pid>/stat; the name may hold spaces and parentheses, so the fields
// are counted from its last ')'.
inline std::optional<ProcStat> proc_stat_at(pid_t pid, const std::string& path) {
  const std::string text = read_proc_file(path);
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string_view> f;  // from the state on
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    f.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // state(0) ppid(1) ... utime(11) stime(12)
  if (f.size() < 13) return std::nullopt;
  auto number = [](std::string_view s, auto& out) {
    return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc{};
  };
  ProcStat p{pid, 0, text.substr(open + 1, close - open - 1), 0};
  std::uint64_t utime = 0, stime = 0;
  if (!number(f[1], p.ppid) || !number(f[11], utime) || !number(f[12], stime)) return std::nullopt;
  p.ticks = utime + stime;
  return p;
}

inline std::optional<ProcStat> proc_stat(pid_t pid) {
  return proc_stat_at(pid, "/proc/" + std::to_string(pid) + "/stat");
}

// User and system time of a process so far, in seconds; 0 once it is gone.
inline double cpu_seconds(pid_t pid) {
  const auto p = proc_stat(pid);
  return p ? double(p->ticks) / double(sysconf(_SC_CLK_TCK)) : 0.0;
}

// The text after "<key>" on its line of /proc/<pid>/status ("VmHWM:", say),
// or nothing.
inline std::optional<std::string> status_field(pid_t pid, std::string_view key) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(key)) return std::string(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// Every thread of a process by thread id, each with its own name and CPU
// (/proc/<tid>/stat would give the whole process's); threads that end while
// they are read are left out.
inline std::map<pid_t, ProcStat> thread_stats(pid_t pid) {
  std::map<pid_t, ProcStat> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    pid_t tid = 0;
    const auto name = t.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc{}) continue;
    if (auto s = proc_stat_at(tid, (t.path() / "stat").string())) out[tid] = std::move(*s);
  }
  return out;
}

// The three load averages, as /proc/loadavg writes them.
inline std::string loadavg() {
  const std::string text = read_proc_file("/proc/loadavg");
  std::size_t end = 0;
  for (int spaces = 0; end < text.size() && spaces < 3; ++end)
    if (text[end] == ' ' && ++spaces == 3) break;
  return text.substr(0, end);
}

}  // namespace talvenor::bench
