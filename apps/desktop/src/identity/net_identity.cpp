#include "identity/net_identity.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace talvenor::identity::net_identity {

namespace {

const char* const kNetClass = "/sys/class/net";

bool plain_interface_name(std::string_view name) {
  return !name.empty() && name.size() < 64 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> hardware_mac_for(std::string_view interface_name) {
  if (!plain_interface_name(interface_name)) return std::nullopt;
  std::ifstream in(std::filesystem::path(kNetClass) / std::string(interface_name) / "address");
  std::string word;
  if (!(in >> word)) return std::nullopt;
  if (std::ranges::count(word, ':') != 5) return std::nullopt;
  // The loopback and tunnels report all zeros: no hardware behind them.
  if (std::ranges::all_of(word, [](char c) { return c == '0' || c == ':'; })) return std::nullopt;
  return word;
}

std::optional<std::string> default_route_interface(std::string_view route_table) {
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (destination == "00000000" && mask == "00000000") return iface;
  }
  return std::nullopt;
}

std::optional<std::string> get_mac_address() {
  std::ifstream in("/proc/net/route");
  std::stringstream table;
  table << in.rdbuf();
  if (auto iface = default_route_interface(table.str())) {
    if (auto mac = hardware_mac_for(*iface)) return mac;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kNetClass, ec)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  for (const auto& name : names) {
    if (auto mac = hardware_mac_for(name)) return mac;
  }
  return std::nullopt;
}

std::optional<std::string> local_address(std::string_view probe) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (::inet_pton(AF_INET, std::string(probe).c_str(), &target.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::close(fd);
  return out;
}

}  // namespace talvenor::identity::net_identity
