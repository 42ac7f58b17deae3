// settings.json as any process or disk fault may leave it: the strict reader
// gives a document or an error, the lenient look at the switches never
// fails, and a document that reads writes out as one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = talvenor::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)settings::closed_switches(text);
  auto doc = settings::read_document(text);
  if (!doc) return 0;
  auto again = settings::read_document(settings::file_text(*doc));
  if (!again || !(*again == *doc)) std::abort();
  return 0;
}
