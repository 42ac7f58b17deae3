#include "vpn/viewer/tun.h"

#include "helper_proto/iface_name.h"

#include "talvenor/log/log.h"

#include "vpn/ip.h"

#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

TLOG_TARGET("talvenor_desktop::vpn::tun");

namespace talvenor::vpn::viewer::tun {

namespace {

IoError sys_error(int e) {
  IoError::Kind k = IoError::Kind::Other;
  if (e == EAGAIN || e == EWOULDBLOCK) k = IoError::Kind::WouldBlock;
  if (e == EINTR) k = IoError::Kind::Interrupted;
  return {k, e, std::strerror(e)};
}

// The card's offload header (the kernel's virtio-net header, whose own
// definition does not compile as C++), in the machine's byte order.
struct OffloadHeader {
  std::uint8_t flags = 0, gso_type = 0;
  std::uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
};
static_assert(sizeof(OffloadHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1, kGsoTcpV4 = 1;
constexpr std::size_t kVnetHeader = sizeof(OffloadHeader);
// The kernel's own receive offload joins at most this many segments.
constexpr std::size_t kMaxRun = 64;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;

// A TCP segment with data that may take part in a run: its header length and payload.
struct Segment {
  std::size_t header = 0, payload = 0;
  bool push = false;
};

std::optional<Segment> segment_of(const std::vector<std::uint8_t>& p) {
  // IPv4 without options, exactly as long as it says, no fragment, TCP.
  if (p.size() < 41 || p[0] != 0x45 || get16(&p[2]) != p.size() || (p[6] & 0xBF) != 0 || p[7] != 0 || p[9] != 6) {
    return std::nullopt;
  }
  const std::size_t tcp_header = static_cast<std::size_t>(p[32] >> 4) * 4;
  if (tcp_header < 20 || 20 + tcp_header >= p.size() || (p[32] & 0x0F) != 0) return std::nullopt;
  if (p[33] != kAck && p[33] != (kAck | kPsh)) return std::nullopt;
  // The joined packet's checksum is not checked again: these must be right.
  if (ip::checksum(std::span(p).first(20)) != 0) return std::nullopt;
  const ip::Addr src{p[12], p[13], p[14], p[15]}, dst{p[16], p[17], p[18], p[19]};
  if (ip::transport_checksum(src, dst, 6, std::span(p).subspan(20)) != 0) return std::nullopt;
  return Segment{20 + tcp_header, p.size() - 20 - tcp_header, (p[33] & kPsh) != 0};
}

// Same flow and the same everything but sequence, IP id and checksums.
bool same_shape(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t header) {
  return a[1] == b[1] && (a[6] & 0x40) == (b[6] & 0x40) && a[8] == b[8] &&
         std::equal(a.begin() + 12, a.begin() + 24, b.begin() + 12) &&   // addresses, ports
         std::equal(a.begin() + 28, a.begin() + 33, b.begin() + 28) &&   // ack, header length
         std::equal(a.begin() + 34, a.begin() + 36, b.begin() + 34) &&   // window
         std::equal(a.begin() + 38, a.begin() + static_cast<std::ptrdiff_t>(header), b.begin() + 38);  // urgent, options
}

}  // namespace

std::size_t coalescible_run(std::span<const std::vector<std::uint8_t>> packets) {
  if (packets.empty()) return 0;
  const auto first = segment_of(packets[0]);
  if (!first || first->push) return 1;
  const std::size_t size = first->payload;
  std::size_t total = packets[0].size(), run = 1;
  std::uint32_t next = get32(&packets[0][24]) + static_cast<std::uint32_t>(size);
  while (run < packets.size() && run < kMaxRun) {
    const auto& p = packets[run];
    if (p.size() < first->header) break;
    if (!same_shape(packets[0], p, first->header) || get32(&p[24]) != next) break;
    const auto seg = segment_of(p);
    if (!seg || seg->header != first->header || seg->payload > size || total + seg->payload > 65535) break;
    total += seg->payload;
    next += static_cast<std::uint32_t>(seg->payload);
    ++run;
    if (seg->push || seg->payload < size) break;
  }
  return run;
}

std::string TunError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "paket cok kisa";
    case Kind::UnknownVersion: return fmt::format("bilinmeyen IP surumu: {}", version);
  }
  return {};
}

std::expected<std::unique_ptr<LinuxTun>, IoError> LinuxTun::from_handover(int fd) {
  auto name = helper_proto::iface_name::read_interface_name(fd);
  if (!name) return std::unexpected(IoError{IoError::Kind::Other, 0, name.error()});
  LOG_INFO("[VPN] sanal ag karti devralindi: {}", *name);
  std::unique_ptr<LinuxTun> device(new LinuxTun(std::move(*name), fd));
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) == 0 && (request.ifr_flags & IFF_VNET_HDR) != 0) {
    int size = static_cast<int>(kVnetHeader);
    device->vnet_ = ::ioctl(fd, TUNSETVNETHDRSZ, &size) == 0;
    // Without the header size settled the card's reads cannot be told apart: refuse it.
    if (!device->vnet_) {
      device->fd_ = -1;
      return std::unexpected(sys_error(errno));
    }
  }
  return device;
}

std::expected<std::pair<std::unique_ptr<LinuxTun>, std::unique_ptr<LinuxTun>>, IoError> LinuxTun::split(
    int fd, std::chrono::milliseconds read_timeout) {
  // Close-on-exec like the original: a started program must not keep the card.
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return std::unexpected(sys_error(errno));
  auto reader = from_handover(fd);
  if (!reader) {
    ::close(second);
    return std::unexpected(reader.error());
  }
  auto writer = from_handover(second);
  if (!writer) {
    ::close(second);
    return std::unexpected(writer.error());
  }
  (*reader)->set_read_timeout(read_timeout);
  return std::pair{std::move(*reader), std::move(*writer)};
}

LinuxTun::~LinuxTun() {
  if (fd_ < 0) return;
  ::close(fd_);
  LOG_INFO("[VPN] sanal ag karti birakildi: {}", name_);
}

std::expected<std::size_t, IoError> LinuxTun::read_packet(std::span<std::uint8_t> dest) {
  ssize_t n = -1;
  if (timeout_) {
    // A timed reader tries the read first and waits only when nothing is
    // there: under load that saves a poll per packet. The card's writes never
    // wait for room, so the shared non-blocking flag changes nothing for them.
    if (!nonblocking_) {
      const int flags = ::fcntl(fd_, F_GETFL);
      nonblocking_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    if (nonblocking_) n = ::read(fd_, buf_.data(), buf_.size());
    if (!nonblocking_ || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(timeout_->count()));
      if (r < 0) return std::unexpected(sys_error(errno));
      if (r == 0) return std::unexpected(IoError{IoError::Kind::WouldBlock, EAGAIN, "zaman asimi"});
      n = ::read(fd_, buf_.data(), buf_.size());
    }
  } else {
    n = ::read(fd_, buf_.data(), buf_.size());
  }
  if (n < 0) return std::unexpected(sys_error(errno));
  // No offloads are switched on for reads, so the header never announces a large packet.
  const std::size_t skip = vnet_ ? std::min(kVnetHeader, static_cast<std::size_t>(n)) : 0;
  const auto len = static_cast<std::size_t>(n) - skip;
  if (dest.size() < len) return std::unexpected(IoError{IoError::Kind::InvalidInput, 0, "okuma tamponu paketten kucuk"});
  std::memcpy(dest.data(), buf_.data() + skip, len);
  return len;
}

std::expected<void, IoError> LinuxTun::write_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::unexpected(TunError{TunError::Kind::Empty}.to_io());
  const std::uint8_t v = packet[0] >> 4;
  if (v != 4 && v != 6) return std::unexpected(TunError{TunError::Kind::UnknownVersion, v}.to_io());
  OffloadHeader plain{};
  iovec parts[2] = {{&plain, kVnetHeader}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  const ssize_t n = vnet_ ? ::writev(fd_, parts, 2) : ::write(fd_, packet.data(), packet.size());
  if (n < 0) return std::unexpected(sys_error(errno));
  const std::size_t written = static_cast<std::size_t>(n) - (vnet_ ? std::min<std::size_t>(kVnetHeader, n) : 0);
  if (written != packet.size()) {
    return std::unexpected(IoError{IoError::Kind::WriteZero, 0, fmt::format("paket yarim yazildi: {}/{}", written, packet.size())});
  }
  return {};
}

std::expected<void, IoError> LinuxTun::write_run(std::span<const std::vector<std::uint8_t>> run) {
  const auto& first = run.front();
  const std::size_t header = 20 + static_cast<std::size_t>(first[32] >> 4) * 4;
  std::size_t payload = 0;
  for (const auto& p : run) payload += p.size() - header;
  // One packet of the whole run: the first one's headers, every segment's data.
  std::vector<std::uint8_t> head(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(header));
  put16(&head[2], static_cast<std::uint16_t>(header + payload));
  head[10] = head[11] = 0;
  put16(&head[10], ip::checksum(std::span(head).first(20)));
  if ((run.back()[33] & kPsh) != 0) head[33] |= kPsh;
  // The kernel completes the TCP checksum from the pseudo-header's sum.
  const std::size_t tcp_length = header - 20 + payload;
  std::uint32_t sum = get16(&head[12]) + get16(&head[14]) + get16(&head[16]) + get16(&head[18]) + 6 + tcp_length;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(&head[36], static_cast<std::uint16_t>(sum));
  OffloadHeader gso;
  gso.flags = kNeedsChecksum;
  gso.gso_type = kGsoTcpV4;
  gso.hdr_len = static_cast<std::uint16_t>(header);
  gso.gso_size = static_cast<std::uint16_t>(first.size() - header);
  gso.csum_start = 20;
  gso.csum_offset = 16;
  std::vector<iovec> parts;
  parts.reserve(run.size() + 2);
  parts.push_back({&gso, kVnetHeader});
  parts.push_back({head.data(), head.size()});
  for (const auto& p : run) parts.push_back({const_cast<std::uint8_t*>(p.data()) + header, p.size() - header});
  const ssize_t n = ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
  if (n < 0) return std::unexpected(sys_error(errno));
  const std::size_t expected = kVnetHeader + header + payload;
  if (static_cast<std::size_t>(n) != expected) {
    return std::unexpected(IoError{IoError::Kind::WriteZero, 0, fmt::format("paket yarim yazildi: {}/{}", n, expected)});
  }
  return {};
}

std::vector<std::expected<void, IoError>> LinuxTun::write_packets(std::span<const std::vector<std::uint8_t>> packets) {
  if (!vnet_) return TunDevice::write_packets(packets);
  std::vector<std::expected<void, IoError>> out;
  out.reserve(packets.size());
  for (std::size_t i = 0; i < packets.size();) {
    const std::size_t run = joining_ ? coalescible_run(packets.subspan(i)) : 1;
    if (run == 1) {
      out.push_back(write_packet(packets[i]));
      ++i;
      continue;
    }
    const auto written = write_run(packets.subspan(i, run));
    if (!written && written.error().code == EINVAL) {
      // A kernel that refuses the large packet gets each segment alone, from now on.
      LOG_WARN("[VPN] kart birlesik paketi kabul etmedi ({}): {} - paketler tek tek yaziliyor", name_,
               written.error().text);
      joining_ = false;
      continue;
    }
    out.insert(out.end(), run, written);
    i += run;
  }
  return out;
}

}  // namespace talvenor::vpn::viewer::tun
