// Any datagram on the discovery port: the discover reader answers yes or no
// and nothing else, and a text it accepts is an object typed "discover".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lan/discover.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  if (!talvenor::lan::is_discover_request(datagram)) return 0;
  auto j = nlohmann::json::parse(datagram, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "discover") std::abort();
  return 0;
}
