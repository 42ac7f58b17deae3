#include "base/persist.h"

#include "talvenor/log/testing.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace talvenor::base::persist {
namespace {

using nlohmann::json;

TEST(CachedDocuments, TagBindsTheValueToItsNameAndBadCopiesAreDropped) {
  ::talvenor::testing::TempHome home;
  log::testing::CaptureLogs logs;
  EXPECT_FALSE(load("app_config"));  // no directory yet: absent, nothing logged
  save("app_config", json({{"a", 1}}));
  save("app_config", json({{"a", 2}}));
  EXPECT_EQ(load("app_config"), json({{"a", 2}}));

  // The same file under another name does not load, and is deleted.
  std::filesystem::copy_file(cache_path("app_config"), cache_path("notify_last"));
  EXPECT_FALSE(load("notify_last"));
  EXPECT_FALSE(std::filesystem::exists(cache_path("notify_last")));
  EXPECT_EQ(logs.count("[Persist] kopya imzasi tutmadi, dusuruldu: notify_last"), 1u);

  // A correct tag over text that is not JSON; null is a present value; extra members are fine.
  auto write = [](const char* name, const std::string& data, const std::string& extra = "") {
    std::ofstream(cache_path(name)) << json({{"data", data}, {"sig", compute_sig(name, data)}}).dump().insert(1, extra);
  };
  write("store_index", "{not json");
  EXPECT_FALSE(load("store_index"));
  write("store_details", "null", R"("more":1,)");
  auto null_copy = load("store_details");
  ASSERT_TRUE(null_copy);
  EXPECT_TRUE(null_copy->is_null());
  // The tag's salt is part of the file format: copies written earlier must still load.
  EXPECT_EQ(compute_sig("app_config", R"({"a":1})"),
            "8adc0f181013f1137d1d96cf813d3b1684df77789404b459fa5e09a822434d54");
  EXPECT_EQ(*encode("x", json({{"b", 1}})), R"({"data":"{\"b\":1}","sig":")" + compute_sig("x", R"({"b":1})") + "\"}");
}

}  // namespace
}  // namespace talvenor::base::persist
