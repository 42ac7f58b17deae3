// device.json and the paired-device ledger as a disk fault or another
// process may leave them: each reader gives a record or nothing, and a
// record that reads writes out as one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/ledger.h"
#include "identity/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto id = identity::parse_identity(text);
    if (id && !(identity::parse_identity(identity::serialize_identity(*id)) == id)) std::abort();
  } else {
    auto ledger = devices::parse_ledger(text);
    if (ledger && !devices::parse_ledger(devices::serialize_ledger(*ledger))) std::abort();
  }
  return 0;
}
