// Any bytes a viewer sends: the control-message reader and the capability
// reader must answer with a message or a refusal, never crash or leak, and
// accept nothing nested deeper than the limit. An accepted capability record
// must read back unchanged from its written form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/capabilities.h"
#include "wire/client_message.h"

namespace {

constexpr std::size_t kDepthLimit = 128;

// Array and object nesting of a well-formed JSON text.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = talvenor::wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto message = wire::read_client_message(text);
  if (message) {
    if (nesting(text) > kDepthLimit) std::abort();
    const wire::ClientMessage copy = *message;
    if (!(copy == *message) || wire::debug_text(copy).empty()) std::abort();
  } else if (message.error().error.message.empty() ||
             wire::refusal_summary(message.error(), size).empty()) {
    std::abort();
  }

  auto caps = wire::WireCapabilities::parse(text);
  if (caps) {
    if (nesting(text) > kDepthLimit) std::abort();
    auto again = wire::WireCapabilities::parse(caps->serialize());
    if (!again || !(*again == *caps)) std::abort();
  } else if (!caps.error().position) {
    // Every refusal of a text points into it.
    std::abort();
  }
  return 0;
}
