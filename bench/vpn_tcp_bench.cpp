// TCP through the host's user-space endpoint against the kernel's own TCP
// over the same TUN path, in one run (root; namespaces of its own). Prints
// MB/s for both and connections per second, with the ratios, and the TCP
// host's wake-ups per connection. "setup" or "download" as the argument
// measures only that.
#include "tcp_host_rig.h"

#include <sched.h>
#include <unistd.h>

#include <string_view>

using namespace talvenor;

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    fmt::print("vpn_tcp_bench: needs root (network namespaces)\n");
    return 1;
  }
  bench::tcp_rig::Rig rig;
  if (!rig.error().empty()) {
    fmt::print("vpn_tcp_bench: {}\n", rig.error());
    return 1;
  }
  const std::uint64_t total = 256ull << 20;
  const int rounds = 3;
  double kernel = 1, ours = 1;
  if (only != "setup") {
    kernel = rig.download_mbs(false, total, rounds, 7001);
    ours = rig.download_mbs(true, total, rounds, 7002);
    fmt::print("throughput, 256 MiB download, best of {}: kernel TCP {:.1f} MB/s, user-space host {:.1f} MB/s ({:.2f}x)\n",
               rounds, kernel, ours, kernel > 0 ? ours / kernel : 0.0);
  }

  if (only == "download") return kernel > 0 && ours > 0 ? 0 : 1;
  // Taking turns, so that a burst of load elsewhere on the machine falls on both.
  const int conns = 300, turns = 5;
  bench::tcp_rig::Rig::Setup k, o;
  for (int r = 0; r < turns; ++r) {
    const auto kr = rig.setup_rate(false, conns, static_cast<std::uint16_t>(7003 + 2 * r));
    const auto orr = rig.setup_rate(true, conns, static_cast<std::uint16_t>(7004 + 2 * r));
    if (kr.rate > k.rate) k = kr;
    if (orr.rate > o.rate) o = orr;
  }
  fmt::print("connection set-up (connect, 16 bytes, close), {} in a row, best of {} in turn: kernel {:.0f}/s, "
             "user-space host {:.0f}/s ({:.2f}x), {:.1f} runtime wake-ups a connection; one connection: kernel "
             "{:.3f} ms median, {:.1f} ms slowest, user-space host {:.3f} ms median ({:.2f}x), {:.1f} ms slowest\n",
             conns, turns, k.rate, o.rate, k.rate > 0 ? o.rate / k.rate : 0.0, o.wakeups, k.median_ms, k.slowest_ms,
             o.median_ms, o.median_ms > 0 ? k.median_ms / o.median_ms : 0.0, o.slowest_ms);
  return kernel > 0 && ours > 0 && k.rate > 0 && o.rate > 0 ? 0 : 1;
}
