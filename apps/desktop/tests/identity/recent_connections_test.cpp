// The recent connections on disk under a temporary HOME.
#include "identity/recent_connections.h"

#include "talvenor/log/testing.h"
#include "temp_home.h"
#include "vpn/policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace talvenor::identity::recent_connections {
namespace {

using talvenor::devices::accept_policy::GeneralAcceptMode;
using talvenor::devices::accept_policy::KindPermission;
namespace fs = std::filesystem;

class RecentConnections : public ::testing::Test {
 protected:
  fs::path file() const { return home.config_dir() / "recent_connections.json"; }
  void write(const std::string& text) {
    fs::create_directories(home.config_dir());
    std::ofstream(file()) << text;
  }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  talvenor::testing::TempHome home;
};

TEST_F(RecentConnections, UpsertRecordsMovesToFrontAndKeepsWhatIsNotGiven) {
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(permissions("nobody"), DevicePermissions{});

  upsert("a", "Laptop A", "desktop", std::string("linux"), std::string("hash-a"), true, Direction::Incoming);
  ASSERT_EQ(load().size(), 1u);
  auto a = load()[0];
  EXPECT_EQ(a.connection_count, 1u);
  EXPECT_EQ(a.last_direction, Direction::Incoming);
  EXPECT_FALSE(a.custom_name);
  EXPECT_EQ(a.permissions, DevicePermissions{});
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Key order, nulls written, two-space indentation.
  const std::string text = read();
  EXPECT_NE(text.find("\n  {\n    \"talvenorId\": \"a\",\n    \"deviceName\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"lastDirection\": \"incoming\",\n    \"customName\": null\n"), std::string::npos) << text;

  ASSERT_TRUE(rename("a", "  My A  "));
  ASSERT_TRUE(set_permissions("a", DevicePermissions{true, GeneralAcceptMode::Deny, KindPermission::Deny, false}));
  upsert("b", "Phone B", "phone", std::nullopt, std::nullopt, true, Direction::Outgoing);
  upsert("a", "Laptop A2", "laptop", std::nullopt, std::nullopt, true, Direction::Outgoing);
  const auto list = load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].talvenor_id, "a");
  EXPECT_EQ(list[0].device_name, "Laptop A2");
  EXPECT_EQ(list[0].device_type, "laptop");
  EXPECT_EQ(list[0].os, "linux");
  EXPECT_EQ(list[0].talvenor_hash, "hash-a");
  EXPECT_EQ(list[0].custom_name, "  My A  ");
  EXPECT_EQ(list[0].connection_count, 2u);
  EXPECT_EQ(list[0].last_direction, Direction::Outgoing);
  EXPECT_EQ(list[0].permissions.general, GeneralAcceptMode::Deny);


  ASSERT_TRUE(rename("a", ""));
  EXPECT_FALSE(load()[0].custom_name);
  EXPECT_FALSE(rename("missing", "x"));
}

TEST_F(RecentConnections, ThirtyEntriesAtMostAndTheCounterSaturates) {
  for (int i = 0; i < 31; ++i) upsert("d" + std::to_string(i), "D", "desktop", std::nullopt, std::nullopt, true, Direction::Incoming);
  const auto list = load();
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front().talvenor_id, "d30");
  EXPECT_EQ(list.back().talvenor_id, "d1");

  write(R"([{"talvenorId":"x","deviceName":"X","deviceType":"desktop","lastConnected":5,"connectionCount":4294967295}])");
  upsert("x", "X", "desktop", std::nullopt, std::nullopt, true, Direction::Incoming);
  EXPECT_EQ(load()[0].connection_count, 4294967295u);
}

TEST_F(RecentConnections, PermissionsChangeOnlyWhenDifferentAndBumpTheGeneration) {
  upsert("a", "A", "desktop", std::nullopt, std::nullopt, true, Direction::Incoming);
  const auto before = vpn::policy::PERMISSION_GEN.load();
  EXPECT_FALSE(set_permissions("a", DevicePermissions{}));
  EXPECT_FALSE(set_permissions("unknown", DevicePermissions{true}));
  EXPECT_EQ(vpn::policy::PERMISSION_GEN.load(), before);
  EXPECT_EQ(load().size(), 1u);  // nothing created
  DevicePermissions p;
  p.vpn = KindPermission::Allow;
  EXPECT_TRUE(set_permissions("a", p));
  EXPECT_EQ(vpn::policy::PERMISSION_GEN.load(), before + 1);
  EXPECT_EQ(permissions("a"), p);
}

TEST_F(RecentConnections, LegacyAcceptModeFoldsIntoDefaultPermissionsOnly) {
  write(R"([
    {"talvenorId":"old","deviceName":"O","deviceType":"desktop","lastConnected":1,"autoAcceptMode":"always"},
    {"talvenorId":"set","deviceName":"S","deviceType":"desktop","lastConnected":1,"autoAcceptMode":"always",
     "permissions":{"allowAll":true}}
  ])");
  EXPECT_EQ(permissions("old").general, GeneralAcceptMode::Always);
  EXPECT_EQ(permissions("set").general, GeneralAcceptMode::SameAccount);
  EXPECT_TRUE(permissions("set").allow_all);
  ASSERT_TRUE(rename("old", "n"));
  EXPECT_EQ(read().find("autoAcceptMode"), std::string::npos);
  EXPECT_EQ(permissions("old").general, GeneralAcceptMode::Always);
}

TEST_F(RecentConnections, RemoveTakesEveryEntryOfTheId) {
  write(R"([{"talvenorId":"a","deviceName":"A","deviceType":"d","lastConnected":1},
            {"talvenorId":"b","deviceName":"B","deviceType":"d","lastConnected":1},
            {"talvenorId":"a","deviceName":"A2","deviceType":"d","lastConnected":1}])");
  EXPECT_FALSE(remove("zzz"));
  EXPECT_TRUE(remove("a"));
  ASSERT_EQ(load().size(), 1u);
  EXPECT_EQ(load()[0].talvenor_id, "b");
}

// One bad entry costs only itself; a file that is no list at all is kept
// aside, so the stored "deny" permissions are not silently reset.
TEST_F(RecentConnections, BadEntriesAreSkippedAndAnUnreadableFileIsKeptAside) {
  log::testing::CaptureLogs logs;
  write(R"([
    {"talvenorId":"deny","deviceName":"D","deviceType":"desktop","lastConnected":1,"permissions":{"general":"deny"}},
    {"talvenorId":"dup","deviceName":"D","deviceName":"E","deviceType":"desktop","lastConnected":1},
    {"talvenorId":"nolast","deviceName":"N","deviceType":"desktop"},
    {"talvenorId":"badperm","deviceName":"N","deviceType":"desktop","lastConnected":1,"permissions":{"vpn":"maybe"}}
  ])");
  const auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(permissions("deny").general, GeneralAcceptMode::Deny);
  EXPECT_TRUE(logs.contains("3 okunamayan kayit atlandi"));

  write("{not json");
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(fs::exists(home.config_dir() / "recent_connections.json.bad"));
  upsert("n", "N", "desktop", std::nullopt, std::nullopt, true, Direction::Incoming);
  std::ifstream bad(home.config_dir() / "recent_connections.json.bad");
  std::stringstream kept;
  kept << bad.rdbuf();
  EXPECT_EQ(kept.str(), "{not json");
}

// A change that could not be written is no change: the entry would be back
// at the next read.
TEST_F(RecentConnections, AFailedWriteIsReportedAsNoChange) {
  log::testing::CaptureLogs logs;
  upsert("a", "A", "desktop", std::nullopt, std::nullopt, true, Direction::Incoming);
  fs::create_directories(home.config_dir() / "recent_connections.json.tmp");  // the write's temporary cannot be made
  EXPECT_FALSE(remove("a"));
  EXPECT_FALSE(rename("a", "x"));
  EXPECT_FALSE(set_permissions("a", DevicePermissions{true}));
  EXPECT_TRUE(logs.contains("[recent_connections] save hatasi (remove): "));
  ASSERT_EQ(load().size(), 1u);
  EXPECT_EQ(load()[0].permissions, DevicePermissions{});
}

TEST_F(RecentConnections, PagePermissionObjectsReadWithDefaults) {
  auto only_vpn = read_permissions(nlohmann::json{{"vpn", "allow"}, {"other", 1}});
  ASSERT_TRUE(only_vpn);
  EXPECT_EQ(*only_vpn, (DevicePermissions{false, GeneralAcceptMode::SameAccount, KindPermission::Allow, false}));
  EXPECT_FALSE(read_permissions(nlohmann::json{{"general", "sometimes"}}));
  EXPECT_FALSE(read_permissions(nlohmann::json{{"allowAll", "yes"}}));
  EXPECT_FALSE(read_permissions(nlohmann::json::array()));
}

}  // namespace
}  // namespace talvenor::identity::recent_connections
