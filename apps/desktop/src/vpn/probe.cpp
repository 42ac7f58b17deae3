#include "vpn/probe.h"

#include "vpn/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvenor::vpn::probe {
namespace {

constexpr auto kMaxAge = std::chrono::seconds(5);

ProbeError os_error() { return ProbeError{std::error_code(errno, std::system_category()), {}}; }
ProbeError data_error(std::string text) { return ProbeError{std::make_error_code(std::errc::invalid_argument), std::move(text)}; }

}  // namespace

struct LinuxProbe::Shared {
  int fd = -1;
  std::mutex mutex;
  SessionFilter filter;
  struct Wire {
    ProbeKey asked;
    Clock::time_point at;
  };
  std::unordered_map<std::uint16_t, Wire> wire;
  std::uint16_t next = 1;
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<LinuxProbe, ProbeError> LinuxProbe::open(std::chrono::milliseconds receive_timeout) {
  auto shared = std::make_shared<Shared>();
  shared->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (shared->fd < 0) return std::unexpected(os_error());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
  if (::setsockopt(shared->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(os_error());
  return LinuxProbe(std::move(shared));
}

LinuxProbe LinuxProbe::share() const { return LinuxProbe(shared_); }

std::expected<void, ProbeError> LinuxProbe::send(std::span<const std::uint8_t> message, std::uint32_t target,
                                                 std::uint16_t id, std::uint16_t seq) {
  if (message.size() < 8) return std::unexpected(data_error("yoklama mesaji cok kisa"));
  std::vector<std::uint8_t> out(message.begin(), message.end());
  std::uint16_t wire_seq = 0;
  const ProbeKey key{id, seq, target};
  {
    // The reply can be read on the receiving thread before sendto returns
    // (a local or nearby target answers at once), so it is expected first.
    std::lock_guard lock(shared_->mutex);
    const auto now = Clock::now();
    std::erase_if(shared_->wire, [&](const auto& e) { return now - e.second.at >= kMaxAge; });
    if (shared_->wire.size() >= 65535) return std::unexpected(data_error("yoklama sirasi dolu"));
    do {
      wire_seq = shared_->next++;
    } while (wire_seq == 0 || shared_->wire.contains(wire_seq));
    shared_->filter.register_key(key, now);
    shared_->wire[wire_seq] = Shared::Wire{key, now};
  }
  out[6] = static_cast<std::uint8_t>(wire_seq >> 8);
  out[7] = static_cast<std::uint8_t>(wire_seq);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(target);
  if (::sendto(shared_->fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    const auto failed = os_error();
    std::lock_guard lock(shared_->mutex);
    shared_->wire.erase(wire_seq);
    // The same question may still be out under another wire number.
    const bool asked_elsewhere = std::any_of(shared_->wire.begin(), shared_->wire.end(),
                                             [&](const auto& e) { return e.second.asked == key; });
    if (!asked_elsewhere) (void)shared_->filter.accept(key);
    return std::unexpected(failed);
  }
  return {};
}

std::expected<EchoReply, ProbeError> LinuxProbe::recv() {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(shared_->fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::unexpected(os_error());
  if (n < 8) return std::unexpected(data_error("cevap cok kisa"));
  const std::uint16_t wire_seq = static_cast<std::uint16_t>((buf_[6] << 8) | buf_[7]);
  const std::uint32_t source = ntohl(from.sin_addr.s_addr);
  EchoReply reply;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->wire.find(wire_seq);
    if (it == shared_->wire.end() || it->second.asked.target != source) {
      return std::unexpected(ProbeError{std::make_error_code(std::errc::no_message), "yoklama cevabi baska oturuma ait"});
    }
    const auto asked = it->second.asked;
    if (!shared_->filter.accept(asked)) {
      return std::unexpected(ProbeError{std::make_error_code(std::errc::no_message), "yoklama cevabi baska oturuma ait"});
    }
    shared_->wire.erase(it);
    reply.id = asked.id;
    reply.seq = asked.seq;
  }
  reply.from = source;
  reply.payload.assign(buf_.begin(), buf_.begin() + n);
  reply.payload[4] = static_cast<std::uint8_t>(reply.id >> 8);
  reply.payload[5] = static_cast<std::uint8_t>(reply.id);
  reply.payload[6] = static_cast<std::uint8_t>(reply.seq >> 8);
  reply.payload[7] = static_cast<std::uint8_t>(reply.seq);
  return reply;
}

void LinuxProbe::prune() {
  std::lock_guard lock(shared_->mutex);
  const auto now = Clock::now();
  shared_->filter.prune(now, kMaxAge);
  std::erase_if(shared_->wire, [&](const auto& e) { return now - e.second.at >= kMaxAge; });
}

std::vector<std::uint8_t> build_reply_packet(std::uint32_t from, std::uint32_t to, std::span<const std::uint8_t> icmp) {
  if (icmp.size() < 8) return {};
  const auto id = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
  const auto seq = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
  const auto message = ip::build_icmp_echo(0, id, seq, icmp.subspan(8));
  return ip::build_ipv4(ip::from_u32(from), ip::from_u32(to), 1, message);
}

std::vector<std::uint8_t> build_prohibited(std::uint32_t from, std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return {};
  const std::size_t hl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  const auto quoted = packet.first(std::min(packet.size(), hl + 8));
  std::vector<std::uint8_t> message(8 + quoted.size());
  message[0] = 3;
  message[1] = 13;
  std::copy(quoted.begin(), quoted.end(), message.begin() + 8);
  (void)ip::rewrite_icmp_checksum(message);
  const ip::Addr viewer{packet[12], packet[13], packet[14], packet[15]};
  return ip::build_ipv4(ip::from_u32(from), viewer, 1, message);
}

}  // namespace talvenor::vpn::probe
