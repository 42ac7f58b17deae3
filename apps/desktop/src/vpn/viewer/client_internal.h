// What the client's rooms share: its environment and settings, the texts
// of its log lines, and the tunnel's set-up that `start` hands over to.
#pragma once

#include "vpn/viewer/addr_alloc.h"
#include "vpn/viewer/client.h"

#include "talvenor/rt/task.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::vpn::viewer::client::detail {

using net_info::Net;

Env env();
std::vector<Net> local_nets();
bool setting_true(std::string_view key);
// Missing or not a boolean counts as `otherwise`.
bool setting_or(std::string_view key, bool otherwise);

std::string addr(std::uint32_t a);

// Callers keep the jobs they hand over out of their co_await expressions:
// GCC 12 can destroy such temporaries twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  auto e = env();
  if (!e.blocking) co_return fn();
  auto job = rt::spawn_blocking(*e.blocking, std::move(fn));
  co_return co_await std::move(job);
}

struct StartParts {
  std::string peer_id;
  std::shared_ptr<link::VpnLink> link;
  rt::Receiver<Bytes> inbox;
  rt::Receiver<net_info::Announcement> net_rx;
  std::shared_ptr<PumpSlot> pumps;
  std::shared_ptr<AnnouncementSlot> announcement;
  std::optional<std::uint32_t> peer_addr;
};

// Asks for the peer's networks, plans the addresses, makes the card and
// starts the pumps, the bridges and the supervisor; closes the link when
// that fails.
boost::asio::awaitable<void> start_task(StartParts p);

}  // namespace talvenor::vpn::viewer::client::detail
