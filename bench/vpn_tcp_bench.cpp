// TCP through the host's user-space endpoint against the kernel's own TCP
// over the same TUN path, in one run (root; namespaces of its own). Prints
// MB/s for both and connections per second, with the ratios.
#include "tcp_host_rig.h"

#include <sched.h>
#include <unistd.h>

using namespace talvenor;

int main() {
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
  const double kernel = rig.download_mbs(false, total, rounds, 7001);
  const double ours = rig.download_mbs(true, total, rounds, 7002);
  fmt::print("throughput, 256 MiB download, best of {}: kernel TCP {:.1f} MB/s, user-space host {:.1f} MB/s ({:.2f}x)\n",
             rounds, kernel, ours, kernel > 0 ? ours / kernel : 0.0);

  const int conns = 300;
  const double krate = rig.setup_rate(false, conns, 7003);
  const double orate = rig.setup_rate(true, conns, 7004);
  fmt::print("connection set-up (connect, 16 bytes, close), {} in a row: kernel {:.0f}/s, user-space host {:.0f}/s ({:.2f}x)\n",
             conns, krate, orate, krate > 0 ? orate / krate : 0.0);
  return kernel > 0 && ours > 0 && krate > 0 && orate > 0 ? 0 : 1;
}
