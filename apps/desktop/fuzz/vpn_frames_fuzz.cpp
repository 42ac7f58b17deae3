// Whatever a peer puts on the "vpn" channel: a frame either decodes whole or
// yields one error, and what it carries (announcement, device list, packet)
// decodes or fails without reading past the bytes. Decoded announcements and
// device lists encode back to bodies that decode to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vpn/devices.h"
#include "vpn/frame.h"
#include "vpn/ip.h"
#include "vpn/net_info.h"

using namespace talvenor::vpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto frame = frame::decode(bytes);
  if (!frame) return 0;
  if (auto* info = std::get_if<frame::NetInfo>(&*frame)) {
    if (auto a = net_info::decode(info->body)) {
      auto again = net_info::decode(net_info::encode(a->nets, a->internet, a->upstream.value_or(false)));
      if (!again || again->nets != a->nets || again->internet != a->internet) std::abort();
    }
  } else if (auto* list = std::get_if<frame::DeviceList>(&*frame)) {
    if (auto d = devices::decode(list->body)) {
      auto again = devices::decode(devices::encode(*d));
      if (!again || *again != *d) std::abort();
    }
  } else if (auto* packet = std::get_if<frame::Packet>(&*frame)) {
    std::vector<std::uint8_t> copy(packet->body.begin(), packet->body.end());
    (void)ip::transport_ports(copy);
    (void)ip::adjust_transport_checksum(copy, {1, 2, 3, 4}, {5, 6, 7, 8});
    (void)ip::rewrite_dst(copy, {9, 9, 9, 9});
  } else if (auto* nack = std::get_if<frame::Nack>(&*frame)) {
    auto encoded = frame::encode_dgram_nack(nack->ranges);
    if (!encoded || std::vector<std::uint8_t>(bytes.begin(), bytes.end()) != *encoded) std::abort();
  }
  return 0;
}
