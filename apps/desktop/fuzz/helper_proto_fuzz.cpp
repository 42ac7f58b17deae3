// Any line a caller sends the root helper, and any reply the desktop program
// reads: the readers answer or refuse, and a request they accept is written
// back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "helper_proto/helper_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proto = talvenor::helper_proto;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto line = talvenor::base::lossy_utf8(bytes);
  if (auto request = proto::parse_request(line)) {
    const auto written = proto::format_request(*request);
    auto again = proto::parse_request(written);
    if (!again || *again != *request) std::abort();
  }
  if (auto response = proto::parse_response(line)) {
    auto again = proto::parse_response(proto::format_response(*response));
    if (!again || *again != *response) std::abort();
  }
  return 0;
}
