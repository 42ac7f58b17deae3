// The host's side of one session's "vpn" channel: the link, the bridge, the
// datagram path and the answers to the viewer's queries.
#pragma once

#include "peer_session/host_peer.h"
#include "vpn/bridge.h"

#include "talvenor/rt/task.h"

#include <functional>
#include <memory>
#include <string>

namespace talvenor::vpn::host {

struct HostTunnelConfig {
  rt::Executor executor;
  // Cuts the device's tunnel channel (the "cut_vpn_channel" operation).
  std::function<void(const std::string& device_id)> cut;
  bridge::Options bridge;
};

// One handler per session.
peer_session::TunnelHandlerFactory handler_factory(HostTunnelConfig config);

}  // namespace talvenor::vpn::host
