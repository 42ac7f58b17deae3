// The audit, paired-device, recent-connection and pairing-sync commands
// through the real dispatcher, over the real files under a temporary HOME.
#include "fakes.h"

#include "base/paths.h"
#include "commands/command_table.h"
#include "core/startup/lan_host.h"
#include "devices/ledger.h"
#include "devices/state.h"
#include "host_session/server_state.h"
#include "identity/audit.h"
#include "identity/recent_connections.h"
#include "settings/settings.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>

namespace talvenor::commands {
namespace {

using nlohmann::json;
using core::test::err_of;
using core::test::ok_of;
namespace test = core::test;
namespace fs = std::filesystem;
using devices::PairedDevice;

// Runs each command by name through the dispatcher, with the modules' real state behind it. The
// tests compare whole answers and then look at the files or modules the command changed.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the audit log is opened, since the log's key file lives in this directory and a
    // leftover from an earlier test would be picked up.
    fs::remove_all(base::config_dir());
    audit_log.emplace(::talvenor::identity::audit::LogOptions{[] { return identity::secret_store::open_key_file(base::config_dir()); }, {}});
    // Counts reported changes, so a test can tell a stored change from a call that altered
    // nothing.
    identity::recent_connections::set_changed_sink([this] { ++changed; });
  }
  // An unknown command fails the expectation at once. A handled one without an answer yields the
  // text "no answer", which no expected object equals.
  json run(const std::string& command, const json& args = json::object()) {
    auto r = test::dispatch(dispatcher, command, args);
    EXPECT_TRUE(r.handled) << command;
    return r.answer.value_or(json("no answer"));
  }
  // Compares only the start of the message. The closing backtick is part of it, so `op` does not
  // match a longer name that begins the same way.
  static bool bad_argument(const json& answer, const std::string& key) {
    return answer.contains("err") && answer["err"].is_string() &&
           answer["err"].get<std::string>().starts_with("invalid args `" + key + "`");
  }

  devices::State devices_state;  // each test's ledger, read afresh from its emptied directory
  std::optional<::talvenor::identity::audit::Log> audit_log;  // outlives the commands that record into it
  // Declared before `recent` and therefore destroyed after it, so the sink has something to count
  // into for as long as it is kept.
  std::atomic<int> changed{0};
  identity::recent_connections::State recent;  // keeps the sink, which counts into `changed`
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  // Shared with the dispatcher, so a test can still give it a server state after the dispatcher
  // was built.
  std::shared_ptr<test::FakeServices> fake = std::make_shared<test::FakeServices>();
  core::Dispatcher dispatcher{commands::command_table(), runtime.executor(), fake};
};

TEST_F(DeviceCommands, RecentConnectionsAreListedRenamedRemovedAndGivenPermissions) {
  // SetUp removed the directory, so it has to be made again before a file can be put into it.
  fs::create_directories(base::config_dir());
  std::ofstream(base::config_dir() / "recent_connections.json") << "not json";
  // A file that is not JSON reads as an empty list and not as an error.
  EXPECT_EQ(run("get_recent_connections"), ok_of(json::array()));

  identity::recent_connections::upsert("tv-1", "Laptop", "desktop", std::nullopt, std::string("h1"), true,
                                       identity::recent_connections::Direction::Incoming);
  const json list = run("get_recent_connections");
  ASSERT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["talvenorId"], "tv-1");
  EXPECT_EQ(list["ok"][0]["permissions"],
            (json{{"allowAll", false}, {"general", "sameAccount"}, {"vpn", "ask"}, {"vpnInternet", false}}));
  EXPECT_EQ(list["ok"][0]["lastDirection"], "incoming");

  EXPECT_EQ(run("set_recent_permissions", {{"talvenorId", "tv-1"}, {"permissions", {{"vpn", "allow"}}}}), ok_of(true));
  EXPECT_EQ(changed.load(), 1);
  // The same value a second time answers false, because nothing changed.
  EXPECT_EQ(run("set_recent_permissions", {{"talvenorId", "tv-1"}, {"permissions", {{"vpn", "allow"}}}}), ok_of(false));
  EXPECT_EQ(run("set_recent_permissions", {{"talvenorId", "none"}, {"permissions", json::object()}}), ok_of(false));
  EXPECT_TRUE(bad_argument(run("set_recent_permissions", {{"talvenorId", "tv-1"}, {"permissions", {{"general", "often"}}}}),
                           "permissions"));
  // The repeat, the unknown id and the refused value have not reported a change, so the count is
  // still 1.
  EXPECT_EQ(changed.load(), 1);
  // Read from the module and not through a command, to show that the setting took effect where it
  // is stored.
  EXPECT_EQ(identity::recent_connections::permissions("tv-1").vpn,
            talvenor::devices::accept_policy::KindPermission::Allow);

  EXPECT_EQ(run("rename_recent_connection", {{"talvenorId", "none"}, {"newName", "x"}}), ok_of(false));
  EXPECT_EQ(run("rename_recent_connection", {{"talvenorId", "tv-1"}, {"newName", "Office"}}), ok_of(true));
  EXPECT_EQ(run("get_recent_connections")["ok"][0]["customName"], "Office");
  EXPECT_EQ(changed.load(), 2);

  EXPECT_EQ(run("remove_recent_connection", {{"talvenorId", "none"}}), ok_of(false));
  EXPECT_EQ(run("remove_recent_connection", {{"talvenorId", "tv-1"}}), ok_of(true));
  EXPECT_EQ(changed.load(), 3);
  EXPECT_EQ(run("get_recent_connections"), ok_of(json::array()));
}

TEST_F(DeviceCommands, AuditCommandsReadFilterClearAndConfigure) {
  // A device without records answers null, not an object with empty lists.
  EXPECT_EQ(run("audit_get", {{"uuid", "dev"}}), ok_of(nullptr));
  EXPECT_EQ(run("audit_get_filtered", {{"uuid", "dev"}}), ok_of(nullptr));
  EXPECT_EQ(run("audit_file_size"), ok_of(0));
  ::talvenor::identity::audit::log_login("dev", 1, 2, {talvenor::devices::accept_policy::ConnectionKind::General});
  ::talvenor::identity::audit::log_fm("dev", ::talvenor::identity::audit::FmOperation::Download, "/a", false);
  ::talvenor::identity::audit::log_fm("dev", ::talvenor::identity::audit::FmOperation::Delete, "/b", true);

  const json all = run("audit_get", {{"uuid", "dev"}});
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  // Logins are listed under "l" and file operations under "f": one login and two operations were
  // logged.
  EXPECT_EQ(all["ok"]["l"].size(), 1u);
  EXPECT_EQ(all["ok"]["f"].size(), 2u);
  EXPECT_TRUE(all["ok"].contains("first"));
  // Both filters apply together: "fm" leaves out the login, and the operation leaves the download
  // of /a but not the deletion of /b.
  const json downloads = run("audit_get_filtered", {{"uuid", "dev"}, {"kind", "fm"}, {"op", 2}});
  EXPECT_FALSE(downloads["ok"].contains("first"));
  EXPECT_EQ(downloads["ok"]["l"], json::array());
  ASSERT_EQ(downloads["ok"]["f"].size(), 1u);
  EXPECT_EQ(downloads["ok"]["f"][0]["p"], "/a");
  EXPECT_EQ(run("audit_get_filtered", {{"uuid", "dev"}, {"kind", "login"}, {"op", 3}})["ok"]["f"], json::array());
  EXPECT_TRUE(bad_argument(run("audit_get_filtered", {{"uuid", "dev"}, {"since", -1}}), "since"));
  // 256 is one more than a byte can hold. It has to be refused and not wrapped round to 0.
  EXPECT_TRUE(bad_argument(run("audit_get_filtered", {{"uuid", "dev"}, {"op", 256}}), "op"));

  const json state = run("audit_integrity");
  EXPECT_EQ(state["ok"]["key"], "ok");
  EXPECT_EQ(state["ok"]["issues"], json::array());
  // Matches the key file that SetUp gave the log.
  EXPECT_EQ(state["ok"]["keyStore"], "file");
  EXPECT_EQ(run("audit_file_size"), ok_of(1));

  // Removing an unknown device is no error and leaves the records of "dev" alone; the flush after
  // it clears those too.
  EXPECT_EQ(run("audit_remove", {{"uuid", "unknown"}}), ok_of(nullptr));
  EXPECT_EQ(run("audit_flush"), ok_of(nullptr));
  EXPECT_EQ(run("audit_get", {{"uuid", "dev"}}), ok_of(nullptr));

  // Only one field is given. The answer below shows the other limits filled in, so a partial
  // config is accepted.
  EXPECT_EQ(run("audit_config_set", {{"config", {{"enabled", false}}}}), ok_of(nullptr));
  EXPECT_EQ(run("audit_config_get"),
            ok_of({{"enabled", false}, {"maxFmPerDevice", 1000}, {"maxLoginPerDevice", 300}, {"maxFileSizeKb", 8192}}));
  ::talvenor::identity::audit::log_login("dev", 1, 2, {talvenor::devices::accept_policy::ConnectionKind::General});
  // The login just logged is missing because recording is off.
  EXPECT_EQ(run("audit_get", {{"uuid", "dev"}}), ok_of(nullptr));
  EXPECT_EQ(run("audit_config_set", {{"config", json::object()}}), ok_of(nullptr));
}

TEST_F(DeviceCommands, PairedDevicesAreListedRenamedAndRemoved) {
  // The commands reach the live connections through the fake services, so the state has to be in
  // place before the first call.
  fake->state = core::startup::build_server_state(*settings::load_settings());
  auto state = fake->state;
  ASSERT_TRUE(state);
  PairedDevice phone;
  phone.device_id = "phone";
  phone.device_name = "iPhone von Ada";
  phone.token = devices::generate_token();
  phone.last_ip = "10.0.0.9";
  phone.connection_count = 3;
  // Has no token, which is what makes it show as pending below.
  PairedDevice pending;
  pending.device_id = "pending";
  pending.device_name = "MacBook";
  PairedDevice linked = phone;
  linked.device_id = "linked";
  linked.device_name = "Tablet";
  // The pairing id makes this copy of the phone count as linked to the cloud, and removal then
  // treats it differently.
  linked.pairing_id = 12;
  linked.os = "android";
  PairedDevice foreign;
  foreign.device_id = "foreign";
  foreign.device_name = "F";
  foreign.origin = devices::PairingOrigin::Cloud;
  foreign.account_id = 7;
  PairedDevice tomb = phone;
  tomb.device_id = "tomb";
  tomb.delete_pending = true;
  tomb.token.reset();
  // Replaces the whole ledger in one step, and its order is the order the list is checked in.
  devices::ledger()->with_ledger([&](std::vector<PairedDevice>& l) { l = {phone, pending, linked, foreign, tomb}; });
  // Puts the phone online and counts as one more connection, from 3 to 4.
  state->try_reserve_slot("phone", "iPhone", "10.0.0.9", false, "mobile", std::nullopt, {"general"});

  const json list = run("get_paired_devices");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  // Three of five: the entry from another account and the one waiting for deletion are left out.
  ASSERT_EQ(list["ok"].size(), 3u) << list.dump();
  const json& p = list["ok"][0];
  EXPECT_EQ(p["device_id"], "phone");
  // No os was set on this entry, so it is worked out from a name that starts with "iPhone". The
  // MacBook below gives macos the same way, while the tablet keeps its stored android.
  EXPECT_EQ(p["os"], "ios");
  EXPECT_EQ(p["device_type"], "phone");
  EXPECT_EQ(p["online"], true);
  EXPECT_EQ(p["last_seen"], "__online__");
  EXPECT_EQ(p["ping_ms"], nullptr);
  EXPECT_EQ(p["ip"], "10.0.0.9");
  EXPECT_EQ(p["connection_count"], 4);  // the slot recorded one more
  EXPECT_EQ(p["pending"], false);
  EXPECT_EQ(p["cloud_linked"], false);
  EXPECT_EQ(p["own_device"], false);
  const json& m = list["ok"][1];
  EXPECT_EQ(m["os"], "macos");
  EXPECT_EQ(m["device_type"], "desktop");
  EXPECT_EQ(m["pending"], true);
  EXPECT_EQ(m["online"], false);
  EXPECT_EQ(m["last_seen"], "__unknown__");
  EXPECT_EQ(list["ok"][2]["cloud_linked"], true);
  EXPECT_EQ(list["ok"][2]["os"], "android");

  // An entry waiting for deletion cannot be renamed and answers false.
  EXPECT_EQ(run("rename_device", {{"deviceId", "tomb"}, {"newName", "X"}}), ok_of(false));
  EXPECT_EQ(run("rename_device", {{"deviceId", "phone"}, {"newName", "Ada's phone"}}), ok_of(true));
  EXPECT_EQ(run("get_paired_devices")["ok"][0]["device_name"], "Ada's phone");

  // Never reported: gone at once; known to the cloud: a tombstone. Both cut off.
  EXPECT_EQ(run("remove_device", {{"deviceId", "phone"}, {"removeAll", false}}), ok_of(true));
  EXPECT_TRUE(state->is_device_killed("phone"));
  EXPECT_TRUE(state->clients().empty());
  EXPECT_EQ(run("remove_device", {{"deviceId", "linked"}, {"removeAll", true}}), ok_of(true));
  // An unknown id answers true as well: the device is not there, which is what was asked for.
  EXPECT_EQ(run("remove_device", {{"deviceId", "nobody"}, {"removeAll", false}}), ok_of(true));
  const auto ledger = devices::ledger()->load();
  // Five entries less the phone. The linked one moves up to index 1 and stays as a tombstone that
  // remembers removeAll.
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[1].device_id, "linked");
  EXPECT_TRUE(ledger[1].delete_pending);
  EXPECT_TRUE(ledger[1].remove_all);
  // Only the pending device is still listed, since the tombstone is now hidden too.
  EXPECT_EQ(run("get_paired_devices")["ok"].size(), 1u);
  // removeAll has no default; leaving it out is refused.
  EXPECT_TRUE(bad_argument(run("remove_device", {{"deviceId", "x"}}), "removeAll"));
}

TEST_F(DeviceCommands, TheSyncStatusAnswersWhileNeverConfigured) {
  EXPECT_EQ(run("get_cloud_sync_status"), ok_of({{"enabled", false}, {"lastSyncAt", nullptr}, {"lastSuccess", false},
                                                 {"lastAttemptAt", nullptr}, {"lastError", nullptr}}));
  // Asking for a sync that was never set up is answered as done and not as an error.
  EXPECT_EQ(run("cloud_sync_now"), ok_of(nullptr));
}

}  // namespace
}  // namespace talvenor::commands
