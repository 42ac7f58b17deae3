#include "network/network_monitor.h"

#include "identity/net_identity.h"
#include "talvenor/log/log.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

TLOG_TARGET("talvenor_desktop::network_monitor");

namespace talvenor::network::network_monitor {
namespace {

constexpr const char* kNoAddress = "0.0.0.0";
// Events come in bursts (a link, its addresses, its routes): the path is read
// once the burst has been quiet this long.
constexpr int kSettleMs = 60;

const char* state_text(bool available) { return available ? "bagli" : "yok"; }

// One request and its multi-part answer on a fresh socket. False when the
// socket or the request fails.
bool dump(std::uint16_t type, std::uint8_t family, const std::function<void(const nlmsghdr*)>& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return false;
  }
  std::vector<char> buffer(32 * 1024);
  bool ok = false;
  for (bool done = false; !done;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ok = done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      each(h);
    }
  }
  ::close(fd);
  return ok;
}

// Interfaces that can carry traffic out: up, running, not the loopback.
std::map<int, bool> usable_links() {
  std::map<int, bool> out;
  dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    const unsigned flags = info->ifi_flags;
    out[info->ifi_index] = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  });
  return out;
}

bool has_default_route(std::uint8_t family, const std::map<int, bool>& links) {
  bool found = false;
  auto usable = [&](int index) {
    const auto it = links.find(index);
    return it != links.end() && it->second;
  };
  dump(RTM_GETROUTE, family, [&](const nlmsghdr* h) {
    if (found || h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    std::uint32_t table = route->rtm_table;
    std::vector<int> interfaces;
    for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
      if (a->rta_type == RTA_OIF) {
        int index = 0;
        std::memcpy(&index, RTA_DATA(a), sizeof index);
        interfaces.push_back(index);
      }
      if (a->rta_type == RTA_MULTIPATH) {
        int left = static_cast<int>(RTA_PAYLOAD(a));
        for (auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a)); RTNH_OK(hop, left);
             left -= hop->rtnh_len, hop = RTNH_NEXT(hop)) {
          interfaces.push_back(hop->rtnh_ifindex);
        }
      }
    }
    if (table != RT_TABLE_MAIN) return;
    for (int index : interfaces) {
      if (usable(index)) found = true;
    }
  });
  return found;
}

}  // namespace

Change classify(const Path& previous, const Path& next) {
  if (previous.available && !next.available) return Change::went_offline;
  if (!previous.available && next.available) return Change::came_online;
  if (previous.ip == next.ip) return Change::none;
  if (next.available && previous.ip == kNoAddress && !next.ip.empty() && next.ip != kNoAddress) {
    return Change::came_online;
  }
  return Change::address_changed;
}

std::string Reactor::last_ip() const {
  std::lock_guard lock(ip_mutex_);
  return last_ip_;
}

Change Reactor::on_path_update(bool available, const std::string& ip) {
  const bool was = available_.exchange(available);
  std::string previous_ip;
  {
    std::lock_guard lock(ip_mutex_);
    previous_ip = std::exchange(last_ip_, ip);
  }
  const Path next{available, ip};
  const Change change = classify(Path{was, previous_ip}, next);
  if (change == Change::none) {
    LOG_DEBUG("[Network] ag durumu ayni: {} ip: {}", state_text(available), ip);
    return change;
  }
  LOG_INFO("[Network] ag durumu: {} (onceki: {}), ip: {} (onceki: {})", state_text(available), state_text(was), ip,
           previous_ip.empty() ? "-" : previous_ip);
  if (change == Change::went_offline && reactions_.went_offline) reactions_.went_offline();
  if (change == Change::came_online && reactions_.came_online) reactions_.came_online();
  if (reactions_.changed) reactions_.changed(next);
  if (reactions_.publish_status) reactions_.publish_status();
  if (reactions_.refresh_wake) reactions_.refresh_wake();
  return change;
}

Path read_path() {
  const auto links = usable_links();
  Path path;
  path.available = has_default_route(AF_INET, links) || has_default_route(AF_INET6, links);
  path.ip = identity::net_identity::local_address().value_or(kNoAddress);
  return path;
}

struct Monitor::Impl {
  std::shared_ptr<Reactor> reactor;
  int socket = -1;
  std::array<int, 2> stop{-1, -1};
  std::thread thread;

  // Reads what is waiting; false when the socket failed.
  bool drain() {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
      const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // ENOBUFS: events were lost; the reading that follows covers them.
      if (n < 0 && errno == ENOBUFS) continue;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void deliver() {
    try {
      const Path path = read_path();
      reactor->on_path_update(path.available, path.ip);
    } catch (const std::exception& e) {
      LOG_ERROR("[Network] ag durumu islenemedi: {}", e.what());
    }
  }

  void run() {
    deliver();
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{socket, POLLIN, 0}, pollfd{stop[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (!fds[0].revents) continue;
      // Waits out the rest of the burst.
      bool quiet = false;
      while (!quiet) {
        if (!drain()) {
          LOG_WARN("[Network] netlink soketi kapandi, ag izlenmiyor");
          return;
        }
        pollfd again{socket, POLLIN, 0};
        quiet = ::poll(&again, 1, kSettleMs) <= 0;
      }
      deliver();
    }
  }
};

Monitor::Monitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Monitor> Monitor::start(std::shared_ptr<Reactor> reactor) {
  auto impl = std::make_unique<Impl>();
  impl->reactor = std::move(reactor);
  impl->socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  if (impl->socket < 0 || ::bind(impl->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::pipe2(impl->stop.data(), O_CLOEXEC) != 0) {
    LOG_WARN("[Network] netlink izleyicisi olusturulamadi: {}", std::strerror(errno));
    if (impl->socket >= 0) ::close(impl->socket);
    return nullptr;
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  LOG_INFO("[Network] netlink izleyicisi baslatildi");
  return std::unique_ptr<Monitor>(new Monitor(std::move(impl)));
}

Monitor::~Monitor() {
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(impl_->stop[1], &byte, 1);
  impl_->thread.join();
  ::close(impl_->socket);
  ::close(impl_->stop[0]);
  ::close(impl_->stop[1]);
}

}  // namespace talvenor::network::network_monitor
