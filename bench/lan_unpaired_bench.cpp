// The desktop program's cost of connections that never pair: its resident
// memory and CPU time idle, then while 1,000 unpaired WebSocket connections
// from 250 loopback addresses are opened and held, in the same run; with the
// time a paired viewer needs to reconnect in each state. The program runs
// under Xvfb in a network namespace of its own (needs root).

#include <arpa/inet.h>
#include "talvenor/built_path.h"
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "devices/ledger.h"
#include "process.h"
#include "proc_stat.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace talvenor;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kWsPort = 28765, kUdpPort = 28766;
constexpr int kConnections = 1000;

int ip(const std::vector<std::string>& args) {
  auto r = test::run_process("/usr/sbin/ip", args, {}, 10s);
  return r.signaled || r.timed_out ? -1 : r.exit_code;
}

bool in_netns(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) body();
  });
  t.join();
  return entered;
}

void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

struct Sample {
  double rss_mib = 0;
  double cpu_s = 0;  // user + system
};

Sample sample(pid_t pid) {
  namespace tb = talvenor::bench;
  Sample s;
  if (const auto rss = tb::status_field(pid, "VmRSS:")) s.rss_mib = std::strtod(rss->c_str(), nullptr) / 1024.0;
  s.cpu_s = tb::cpu_seconds(pid);
  return s;
}

int connect_from(const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kWsPort);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds from connecting to the accepted reconnect.
double reconnect_ms(const std::string& ns, const std::string& token) {
  double ms = -1;
  in_netns(ns, [&] {
    const auto start = Clock::now();
    lan::testing::ViewerClient viewer;
    if (!viewer.connect("127.0.0.1", kWsPort)) return;
    viewer.send(Json{{"type", "reconnect"}, {"deviceName", "Phone"}, {"token", token}});
    auto reply = viewer.next_of("pairResponse", 10s);
    if (reply && (*reply)["success"].get<bool>()) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  });
  return ms;
}

// CPU seconds the program spends over `window`, keeping its stderr drained.
double cpu_over(test::Child& program, std::chrono::milliseconds window) {
  const auto before = sample(program.pid()).cpu_s;
  const auto until = Clock::now() + window;
  while (Clock::now() < until) program.wait_for_stderr("\x01", 50ms);
  return sample(program.pid()).cpu_s - before;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "lan_unpaired_bench needs root (network namespaces)\n");
    return 1;
  }
  const std::string ns = fmt::format("tvb-{}", getpid());
  if (ip({"netns", "add", ns}) != 0 || ip({"-n", ns, "link", "set", "lo", "up"}) != 0) return 1;
  int status = 1;
  {
    capture::test::Xvfb screen(1280, 720);
    test::TempDir home;
    const fs::path config = home.path() / ".talvenor";
    fs::create_directories(config);
    fs::permissions(config, fs::perms::owner_all);
    write_private(config / "settings.json",
                  Json{{"deviceName", "Bench Host"}, {"wsPort", kWsPort}, {"udpPort", kUdpPort}, {"discoveryEnabled", false}}.dump());
    devices::PairedDevice phone;
    phone.device_id = "viewer-bench";
    phone.device_name = "Phone";
    phone.token = devices::generate_token();
    phone.paired_at = 1;
    write_private(config / "paired_devices.json", devices::serialize_ledger({phone}));
    auto env = test::base_env(home.path());
    env["DISPLAY"] = screen.name();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/talvenor-bench-bus";
    env["TALVENOR_LOG"] = "warn";
    test::Child program("/usr/sbin/ip", {"netns", "exec", ns, TALVENOR_BIN}, env);
    // Up once a viewer can reconnect; then let start-up settle.
    double warm = -1;
    for (int i = 0; i < 100 && warm < 0; ++i) {
      program.wait_for_stderr("\x01", 200ms);
      warm = reconnect_ms(ns, *phone.token);
    }
    if (warm < 0) {
      std::fprintf(stderr, "the program never took a reconnect\n");
    } else {
      cpu_over(program, 3s);
      const Sample idle = sample(program.pid());
      const double idle_cpu = cpu_over(program, 5s);
      const double idle_reconnect = reconnect_ms(ns, *phone.token);

      std::vector<int> fds;
      int upgraded = 0;
      const auto opening = Clock::now();
      in_netns(ns, [&] {
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        for (int i = 0; i < kConnections; ++i) {
          int fd = connect_from(fmt::format("127.3.{}.{}", (i / 4) / 250, 1 + (i / 4) % 250));
          if (fd < 0) continue;
          (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          fds.push_back(fd);
        }
        for (int fd : fds) {
          timeval tv{0, 200000};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[512];
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 12 && std::string_view(buf, 12) == "HTTP/1.1 101") ++upgraded;
        }
      });
      const double open_s = std::chrono::duration<double>(Clock::now() - opening).count();
      const double held_cpu = cpu_over(program, 5s);
      const Sample held = sample(program.pid());
      const double held_reconnect = reconnect_ms(ns, *phone.token);
      // Still open: the program holds it (a closed one reads its end).
      int still_open = 0;
      for (int fd : fds) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++still_open;
      }
      for (int fd : fds) ::close(fd);

      std::printf("lan_unpaired_bench: the program idle, then with %d unpaired connections opened and held\n",
                  kConnections);
      std::printf("  idle:  RSS %.1f MiB, CPU %.3f s over 5 s, reconnect %.1f ms\n", idle.rss_mib, idle_cpu,
                  idle_reconnect);
      std::printf("  held:  %zu opened in %.2f s; %d were upgraded, %d still held after 5 s, the rest closed\n",
                  fds.size(), open_s, upgraded, still_open);
      std::printf("         RSS %.1f MiB (+%.1f), CPU %.3f s over 5 s, reconnect %.1f ms\n", held.rss_mib,
                  held.rss_mib - idle.rss_mib, held_cpu, held_reconnect);
      status = 0;
    }
    program.signal(SIGTERM);
    program.wait(20s);
  }
  ip({"netns", "del", ns});
  return status;
}
