// Ping round trips and a TCP download from the viewer's namespace to a LAN
// device through the whole tunnel (card, pumps, "vpn" channel, host bridge,
// user-space TCP), against the same over a plain veth route between the two
// namespaces, in one run (root; namespaces of its own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "viewer_rig.h"

#include <fmt/format.h>

#include <cstdio>
#include <regex>

using namespace talvenor;

namespace {

// "rtt min/avg/max/mdev = a/b/c/d ms": the average.
double ping_avg_ms(const std::string& ns, const std::string& to) {
  int code = -1;
  const auto out = vpn::rig::run_in(ns, {"ping", "-q", "-c", "50", "-i", "0.05", "-W", "5", to}, &code);
  std::smatch m;
  static const std::regex rtt(R"(= [0-9.]+/([0-9.]+)/)");
  if (code != 0 || !std::regex_search(out, m, rtt)) return -1;
  return std::stod(m[1]);
}

// The download's speed in MB/s, from curl.
double download_mbs(const std::string& ns, const std::string& to) {
  int code = -1;
  const auto out = vpn::rig::run_in(
      ns, {"curl", "-s", "-o", "/dev/null", "--max-time", "600", "-w", "%{speed_download}", "http://" + to + ":8080/big"}, &code);
  if (code != 0) return -1;
  return std::stod(out) / 1e6;
}

}  // namespace

int main() {
  const auto home = std::filesystem::temp_directory_path() / fmt::format("tvvb-home-{}", ::getpid());
  if (auto why = vpn::rig::enter_host_namespace(home); !why.empty()) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 0;
  }
  int rc = 0;
  try {
    log::testing::CaptureLogs logs("info");
    vpn::rig::Rig r(logs);
    // The plain route: a veth straight from the viewer to the LAN device.
    const auto& vns = r.viewer_ns.name();
    vpn::rig::must({"ip", "link", "add", "vp0", "netns", vns, "type", "veth", "peer", "name", "lp0", "netns", r.lan_ns.name()});
    r.viewer_ns.must({"addr", "add", "10.82.0.1/24", "dev", "vp0"});
    r.viewer_ns.must({"link", "set", "vp0", "up"});
    r.lan_ns.must({"addr", "add", "10.82.0.2/24", "dev", "lp0"});
    r.lan_ns.must({"link", "set", "lp0", "up"});
    const double plain_rtt = ping_avg_ms(vns, "10.82.0.2");
    const double tunnel_rtt = ping_avg_ms(vns, "192.168.81.2");
    const double plain_mbs = download_mbs(vns, "10.82.0.2");
    const double tunnel_mbs = download_mbs(vns, "192.168.81.2");
    std::printf("ping RTT (avg of 50): plain veth %.3f ms, tunnel %.3f ms\n", plain_rtt, tunnel_rtt);
    std::printf("TCP download of %zu MiB: plain veth %.1f MB/s, tunnel %.1f MB/s\n", vpn::rig::LanServer::kBigBytes >> 20,
                plain_mbs, tunnel_mbs);
    if (plain_rtt < 0 || tunnel_rtt < 0 || plain_mbs < 0 || tunnel_mbs < 0) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    rc = 1;
  }
  std::filesystem::remove_all(home);
  return rc;
}
