#include "vpn/chanstat.h"

#include <fmt/format.h>

#include <algorithm>

namespace talvenor::vpn::chanstat {
namespace {

std::uint64_t grow(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

std::string share(std::uint64_t total, std::uint64_t part) {
  if (total == 0) return "-";
  return fmt::format("{:.0f}%", 100.0 * static_cast<double>(std::min(total, part)) / static_cast<double>(total));
}

}  // namespace

std::string ChannelStat::render(std::string_view label, rt::TimePoint now, const Sample& s) {
  const double elapsed = std::max(std::chrono::duration<double>(now - last).count(), 0.001);
  const double n = static_cast<double>(packets);
  const double b = std::chrono::duration<double>(busy).count();
  last = now;
  packets = 0;
  busy = rt::Duration{0};
  const auto p = prev;
  prev = s;

  const auto d_sent = grow(s.sent_frames, p ? p->sent_frames : 0);
  const auto d_dgram = grow(s.datagram_frames, p ? p->datagram_frames : 0);
  std::string line = fmt::format(
      "[VPN] kanal cikisi ({}): {:.0f} paket/sn, paket basina {:.2f} ms, dolu {:.0f}%, datagram {:.0f}%", label,
      n / elapsed, 1000.0 * b / std::max(n, 1.0), 100.0 * b / elapsed,
      100.0 * static_cast<double>(d_dgram) / static_cast<double>(std::max<std::uint64_t>(d_sent, 1)));
  if (s.delivery && s.diag) {
    const Delivery pd = p && p->delivery ? *p->delivery : Delivery{};
    const Diag pg = p && p->diag ? *p->diag : Diag{};
    const auto h = grow(s.delivery->highest, pd.highest);
    const auto a = grow(s.delivery->accepted, pd.accepted);
    const std::string loss =
        h > 0 ? fmt::format("{:.1f}%", 100.0 * static_cast<double>(h > a ? h - a : 0) / static_cast<double>(h)) : "-";
    line += fmt::format(", gelen kayip {}, kuyruk tasmasi {}, alt katman {}, buyuk giden {} alinan {}", loss,
                        grow(s.inbox_dropped, p ? p->inbox_dropped : 0),
                        grow(s.diag->endpoint_dropped, pg.endpoint_dropped),
                        share(grow(s.diag->sealed, pg.sealed), grow(s.diag->sealed_large, pg.sealed_large)),
                        share(grow(s.diag->opened, pg.opened), grow(s.diag->opened_large, pg.opened_large)));
  }
  return line;
}

}  // namespace talvenor::vpn::chanstat
