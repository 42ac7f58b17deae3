// Ping round trips and a TCP download from the viewer's namespace to a LAN
// device through the whole tunnel (card, pumps, carrier, host bridge,
// user-space TCP), on each carrier (sealed datagrams, and the "vpn" data
// channel alone), against the same over a plain veth route between the two
// namespaces and against the user-space TCP host alone, in one run (root;
// namespaces of its own). Each carrier runs in a child process of its own, so
// that every tunnel starts from a fresh program.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tcp_host_rig.h"
#include "viewer_rig.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

extern char** environ;

using namespace talvenor;

namespace {

constexpr int kRounds = 3;

// "rtt min/avg/max/mdev = a/b/c/d ms": the average.
double ping_avg_ms(const std::string& ns, const std::string& to) {
  int code = -1;
  const auto out = vpn::rig::run_in(ns, {"ping", "-q", "-c", "50", "-i", "0.05", "-W", "5", to}, &code);
  std::smatch m;
  static const std::regex rtt(R"(= [0-9.]+/([0-9.]+)/)");
  if (code != 0 || !std::regex_search(out, m, rtt)) return -1;
  return std::stod(m[1]);
}

// The download's speed in MB/s from curl, best of a few.
double download_mbs(const std::string& ns, const std::string& to) {
  double best = -1;
  for (int r = 0; r < kRounds; ++r) {
    int code = -1;
    const auto out = vpn::rig::run_in(
        ns, {"curl", "-s", "-o", "/dev/null", "--max-time", "600", "-w", "%{speed_download}", "http://" + to + ":8080/big"},
        &code);
    if (code != 0) return -1;
    best = std::max(best, std::stod(out) / 1e6);
  }
  return best;
}

// One carrier's figures, printed as one "RESULT" line for the parent.
int run_carrier(const std::string& carrier) {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("tvvb-home-{}", ::getpid());
  if (auto why = vpn::rig::enter_host_namespace(home); !why.empty()) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 2;
  }
  const bool datagrams = carrier == "datagram";
  int rc = 0;
  try {
    // Without datagrams only the data channel carries: the path's probes never arrive.
    if (!datagrams) {
      vpn::rig::must({"nft", "add table inet tvvb { chain out { type filter hook output priority 0; "
                             "udp length > 8 @th,64,8 0x56 drop ; } ; }"});
    }
    log::testing::CaptureLogs logs("info");
    vpn::rig::Rig r(logs);
    const auto& vns = r.viewer_ns.name();
    vpn::rig::must({"ip", "link", "add", "vp0", "netns", vns, "type", "veth", "peer", "name", "lp0", "netns", r.lan_ns.name()});
    r.viewer_ns.must({"addr", "add", "10.82.0.1/24", "dev", "vp0"});
    r.viewer_ns.must({"link", "set", "vp0", "up"});
    r.lan_ns.must({"addr", "add", "10.82.0.2/24", "dev", "lp0"});
    r.lan_ns.must({"link", "set", "lp0", "up"});
    if (datagrams) {
      // Both ends must have moved their packets to the datagram path.
      const bool open = vpn::rig::wait_until(
          [&] { return logs.contains("[VPN] datagram yolu ACILDI (host-1)") && logs.contains("[VPN] datagram yolu ACILDI (viewer-dev)"); },
          std::chrono::seconds(20));
      if (!open) throw std::runtime_error("the datagram path did not open:\n" + vpn::rig::vpn_lines(logs));
    }
    const double plain_rtt = ping_avg_ms(vns, "10.82.0.2");
    const double tunnel_rtt = ping_avg_ms(vns, "192.168.81.2");
    const double plain_mbs = download_mbs(vns, "10.82.0.2");
    const double tunnel_mbs = download_mbs(vns, "192.168.81.2");
    if (!datagrams && logs.contains("[VPN] datagram yolu ACILDI")) throw std::runtime_error("the datagram path opened");
    // TVB_LOG=1 shows what the tunnel logged (its statistics lines among it).
    if (std::getenv("TVB_LOG")) std::fprintf(stderr, "%s", vpn::rig::vpn_lines(logs).c_str());
    std::printf("RESULT %s %.3f %.3f %.1f %.1f\n", carrier.c_str(), plain_rtt, tunnel_rtt, plain_mbs, tunnel_mbs);
    if (plain_rtt < 0 || tunnel_rtt < 0 || plain_mbs < 0 || tunnel_mbs < 0) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    rc = 1;
  }
  if (!datagrams) (void)test::run_tool({"nft", "delete", "table", "inet", "tvvb"});
  std::filesystem::remove_all(home);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--carrier") return run_carrier(argv[2]);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "skipped: network namespaces need root\n");
    return 0;
  }
  // The user-space TCP host alone, in a namespace of its own, measured right
  // before each carrier: on a shared machine its figure drifts between runs,
  // so each ratio compares neighbours.
  const auto tcp_host_alone = [] {
    double mbs = 0;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) return;
      bench::tcp_rig::Rig rig;
      if (rig.error().empty()) mbs = rig.download_mbs(true, vpn::rig::LanServer::kBigBytes, kRounds, 7002);
    }).join();
    return mbs;
  };

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (const auto eq = kv.find('='); eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  int rc = 0;
  for (const std::string carrier : {"datagram", "channel"}) {
    const double alone = tcp_host_alone();
    std::printf("user-space TCP host alone, %zu MiB download, best of %d: %.1f MB/s\n",
                vpn::rig::LanServer::kBigBytes >> 20, kRounds, alone);
    if (alone <= 0) rc = 1;
    auto run = test::run_process("/proc/self/exe", {"--carrier", carrier}, env, std::chrono::minutes(5));
    std::smatch m;
    static const std::regex line(R"(RESULT \S+ (\S+) (\S+) (\S+) (\S+))");
    if (run.exit_code != 0 || !std::regex_search(run.out, m, line)) {
      std::fprintf(stderr, "%s carrier failed (exit %d):\n%s%s\n", carrier.c_str(), run.exit_code, run.out.c_str(),
                   run.err.c_str());
      rc = 1;
      continue;
    }
    if (std::getenv("TVB_LOG")) std::fprintf(stderr, "%s", run.err.c_str());
    const double plain_rtt = std::stod(m[1]), tunnel_rtt = std::stod(m[2]);
    const double plain_mbs = std::stod(m[3]), tunnel_mbs = std::stod(m[4]);
    const char* name = carrier == "datagram" ? "sealed datagrams" : "\"vpn\" data channel";
    std::printf("%s: ping RTT (avg of 50) plain veth %.3f ms, tunnel %.3f ms, added %.3f ms\n", name, plain_rtt,
                tunnel_rtt, tunnel_rtt - plain_rtt);
    std::printf("%s: TCP download, best of %d: plain veth %.1f MB/s, tunnel %.1f MB/s (%.2fx the TCP host alone)\n",
                name, kRounds, plain_mbs, tunnel_mbs, alone > 0 ? tunnel_mbs / alone : 0.0);
  }
  return rc;
}
