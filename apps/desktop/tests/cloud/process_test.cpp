// The real program against the cloud stand-in as a second process: a first
// start registers as a guest, a restart restores the stored session and
// registers for the account, a tampered session file starts signed out, and
// an outdated version writes the LAN server's marker.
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

class Program {
 public:
  Program(const fs::path& home, const testing::StandIn& cloud, const std::string& display) {
    auto env = test::app_env(home);
    env["DISPLAY"] = display;
    env["SSL_CERT_FILE"] = cloud.ca().string();
    env["TALVENOR_API_BASE"] = cloud.base();
    child.emplace(TALVENOR_BIN, std::vector<std::string>{}, env);
  }
  ~Program() {
    child->signal(SIGTERM);
    child->wait(20s);
  }
  std::optional<test::Child> child;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string device_id(const fs::path& home) {
  std::ifstream in(home / ".talvenor" / "device.json");
  return json::parse(in)["deviceId"].get<std::string>();
}

TEST(CloudInTheProgram, GuestFirstThenTheStoredSessionThenATamperedOne) {
  testing::StandIn cloud;
  capture::test::Xvfb screen(1280, 720);
  test::TempDir home;
  const fs::path config = home.path() / ".talvenor";

  {
    Program program(home.path(), cloud, screen.name());
    ASSERT_TRUE(cloud.wait_requests("/device/guest", 1, 40s));
    EXPECT_TRUE(program.child->wait_for_stderr("[Registrar] kayit tamam (guest)", 20s));
    const json guest = cloud.requests_to("/device/guest").at(0);
    EXPECT_EQ(guest["authorization"], "");
    EXPECT_EQ(guest["body"]["device_uuid"], device_id(home.path()));
    EXPECT_EQ(guest["body"]["os"], "LINUX");
    EXPECT_FALSE(cloud.requests_to("/config/app").empty());
    EXPECT_FALSE(fs::exists(config / "session.json"));
    // The configuration's last known copy is kept for an offline start.
    EXPECT_TRUE(fs::exists(config / "cache" / "app_config.json"));
  }

  // A session stored by an earlier run, for a real account of the cloud.
  const auto id = cloud.add_user("eve@example.test", "pw");
  const std::string token = cloud.token_of("eve@example.test", "pw");
  auto store = [&](const std::string& tok) {
    std::ofstream(config / "session.json")
        << json({{"sig", session::compute_sig(id, token)}, {"token", tok}, {"user", {{"id", id}}}}).dump();
    fs::permissions(config / "session.json", fs::perms::owner_read | fs::perms::owner_write);
  };
  store(token);
  {
    Program program(home.path(), cloud, screen.name());
    ASSERT_TRUE(cloud.wait_requests("/device/registration", 1, 40s));
    EXPECT_EQ(cloud.requests_to("/device/registration").at(0)["authorization"], "Bearer " + token);
    EXPECT_TRUE(program.child->wait_for_stderr("[Session] olay yayildi: reason=restore logged_in=true", 10s));
    EXPECT_TRUE(program.child->wait_for_stderr("[Registrar] kayit tamam (login)", 20s));
    EXPECT_EQ(cloud.requests_to("/device/guest").size(), 1u);  // no guest round this time
  }
  // The profile refresh rewrote the file with the cloud's user.
  EXPECT_NE(file_text(config / "session.json").find("eve@example.test"), std::string::npos);

  // Edited by hand: dropped at start, and the device registers as a guest; an
  // outdated version blocks and leaves the marker for the next start.
  cloud.control("config", {{"desktop_min_version", "999.0"}});
  store(token + "x");
  {
    Program program(home.path(), cloud, screen.name());
    EXPECT_TRUE(program.child->wait_for_stderr("[Session] butunluk imzasi tutmadi, oturum dusuruldu", 30s));
    ASSERT_TRUE(cloud.wait_requests("/device/guest", 2, 40s));
    EXPECT_FALSE(fs::exists(config / "session.json"));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (file_text(config / "host_outdated").find("true") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(file_text(config / "host_outdated").find("true"), std::string::npos);
  }
}

}  // namespace
}  // namespace talvenor::cloud
