// The body a process of the same user sends to the running copy: a message
// with its arguments and folder, or nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "talvenor/webview/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)talvenor::webview::decode_instance_message(body);
  return 0;
}
