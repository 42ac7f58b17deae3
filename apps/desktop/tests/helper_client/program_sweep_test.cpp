// The desktop program at start-up asks the real helper to sweep the host
// routes an earlier run left pinned.
#include "harness.h"
#include "talvenor/built_path.h"
#include "process.h"
#include "support/display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace talvenor {
namespace {

using namespace std::chrono_literals;

TEST(HelperStartUpSweep, TheProgramSweepsPinsAtStart) {
  test::HelperNetwork net;
  test::HelperProcess helper(&net.helper, {"--allowed-uid", std::to_string(::getuid())});
  std::filesystem::create_directories(helper.pins_file().parent_path());
  // The pin is set up twice, as a line in the helper's record and as a route in its network. The
  // sweep works from the record, so both must name the same address.
  std::ofstream(helper.pins_file()) << "192.0.2.7\n";
  net.helper.must({"route", "add", "192.0.2.7/32", "via", "10.99.0.1", "proto", "231"});

  test::TempDir home;
  auto env = test::app_env(home.path());
  env["DISPLAY"] = webview::test::display(false).name();
  env["TALVENOR_VPN_HELPER_SOCKET"] = helper.socket_path().string();
  test::Child app(TALVENOR_BIN, {}, env);
  EXPECT_TRUE(app.wait_for_stderr("[VPN] tunel disi rotalar temizlendi (acilis)", 30s));
  EXPECT_TRUE(helper.wait_for_log("[vpn-helper] civi temizligi: 1 kayit\n", 20s)) << helper.log();
  // Empty output means the route is really gone, not just dropped from the record. The "?" keeps a
  // failed ip command from passing as empty.
  EXPECT_EQ(net.helper.ip({"route", "show", "192.0.2.7/32"}).value_or("?"), "");
  app.signal(SIGTERM);
  // An exit code of 0 shows that the signal led to an orderly exit.
  EXPECT_EQ(app.wait().exit_code, 0);
}

}  // namespace
}  // namespace talvenor
