// The real program with a stored session against the cloud stand-in: the
// signed-in registration turns the pairing sync on, its cycle carries out a
// rename the account ordered and answers the cloud, and the audit log's key
// is made at start.
#include "cloud/session.h"
#include "talvenor/built_path.h"
#include "process.h"
#include "standin.h"
#include "xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace talvenor::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 40s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(PairingSyncInTheProgram, ASignedInStartSyncsAndCarriesOutTheAccountsCommands) {
  testing::StandIn cloud;
  capture::test::Xvfb screen(1280, 720);
  test::TempDir home;
  const fs::path config = home.path() / ".talvenor";
  auto env = test::app_env(home.path());
  fs::create_directories(config);
  const std::string host = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  std::ofstream(config / "device.json") << json({{"deviceId", host}, {"deviceName", "Test host"}}).dump(2);
  const auto id = cloud.add_user("sync@example.test", "pw");
  const std::string token = cloud.token_of("sync@example.test", "pw");
  std::ofstream(config / "session.json")
      << json({{"sig", session::compute_sig(id, token)}, {"token", token}, {"user", {{"id", id}}}}).dump();
  fs::permissions(config / "session.json", fs::perms::owner_read | fs::perms::owner_write);
  cloud.call("POST", "/__control/pairing",
             {{"device_uuid", host},
              {"commands", json::array({{{"id", 5}, {"command", 2}, {"payload", {{"name", "Renamed by the account"}}}}})}});

  env["DISPLAY"] = screen.name();
  env["SSL_CERT_FILE"] = cloud.ca().string();
  env["TALVENOR_API_BASE"] = cloud.base();
  test::Child program(TALVENOR_BIN, {}, env);

  ASSERT_TRUE(cloud.wait_requests("/device/registration", 1, 40s));
  ASSERT_TRUE(cloud.wait_requests("/device/pairing", 1, 40s));
  const json fetch = cloud.requests_to("/device/command").at(0);
  EXPECT_EQ(fetch["target"], "/api/customer/v1/device/command?device_uuid=" + host);
  EXPECT_EQ(fetch["authorization"], "Bearer " + token);
  ASSERT_TRUE(eventually([&] {
    return cloud.call("GET", "/__control/pairing/state").second["hosts"][host]["commands"].empty();
  })) << "the command was never acknowledged";
  EXPECT_TRUE(program.wait_for_stderr("[CloudSync] uzaktan rename uygulandi: Renamed by the account", 20s));
  ASSERT_TRUE(eventually([&] { return file_text(config / "settings.json").find("Renamed by the account") != std::string::npos; }));
  // Opened at start: with no Secret Service here the key is the 0600 file.
  ASSERT_TRUE(eventually([&] { return fs::exists(config / "audit-hmac.key"); }));
  EXPECT_EQ(fs::status(config / "audit-hmac.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  program.signal(SIGTERM);
  program.wait(20s);
}

// Each registration with the signaling service asks for the pairing sync;
// one that comes right after a sync with nothing left to send skips it.
TEST(PairingSyncInTheProgram, ASignalingRegistrationAsksForTheSyncThatIsDue) {
  testing::StandIn cloud;
  capture::test::Xvfb screen(640, 480);
  test::TempDir home;
  const fs::path config = home.path() / ".talvenor";
  auto env = test::app_env(home.path());
  fs::create_directories(config);
  const std::string host = "aaaaaaaa-bbbb-cccc-dddd-ffffffffffff";
  std::ofstream(config / "device.json") << json({{"deviceId", host}, {"deviceName", "Test host"}}).dump(2);
  const auto id = cloud.add_user("due@example.test", "pw");
  const std::string token = cloud.token_of("due@example.test", "pw");
  std::ofstream(config / "session.json")
      << json({{"sig", session::compute_sig(id, token)}, {"token", token}, {"user", {{"id", id}}}}).dump();
  fs::permissions(config / "session.json", fs::perms::owner_read | fs::perms::owner_write);
  env["DISPLAY"] = screen.name();
  env["SSL_CERT_FILE"] = cloud.ca().string();
  env["TALVENOR_API_BASE"] = cloud.base();
  test::Child program(TALVENOR_BIN, {}, env);

  // The sign-in's own cycle has run.
  ASSERT_TRUE(cloud.wait_requests("/device/pairing", 1, 40s));
  std::string online;
  ASSERT_TRUE(eventually([&] {
    const json state = cloud.call("POST", "/__control/signaling/state").second;
    if (state["online"].empty()) return false;
    online = state["online"][0]["deviceId"].get<std::string>();
    return true;
  }));
  std::this_thread::sleep_for(1s);
  cloud.control("signaling/send", {{"deviceId", online}, {"text", R"({"type":"registered"})"}});
  EXPECT_TRUE(program.wait_for_stderr("[CloudSync] transport senkronu atlandi (taze senkron + bekleyen is yok)", 20s));

  program.signal(SIGTERM);
  program.wait(20s);
}

}  // namespace
}  // namespace talvenor::cloud
