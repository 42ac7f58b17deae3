#include "commands/target_id.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talvenor::commands {
namespace {

TEST(CanonicalTargetId, TheGroupedDisplayFormNamesTheRegisteredId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100-000-001", "100000001"},
      {"100 000 001", "100000001"},
      {"  100-000-001\n", "100000001"},
      {"100000001", "100000001"},
      {"100-000 001", "100000001"},
      // Not the display form: left for the cloud to judge.
      {"100-000-00", "100-000-00"},
      {"1000-000-001", "1000-000-001"},
      {"10-0000-001", "10-0000-001"},
      {"100--00-001", "100--00-001"},
      {"aaaaaaaa-0000-0000-0000-000000000001", "aaaaaaaa-0000-0000-0000-000000000001"},
      {"T1", "T1"},
      {"", ""},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(canonical_target_id(given), want) << '"' << given << '"';
}

}  // namespace
}  // namespace talvenor::commands
