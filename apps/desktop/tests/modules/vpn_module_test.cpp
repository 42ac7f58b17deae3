// The tunnel module: its views over a tunnel layer the test describes, and
// its installer applying the real scripts to a temporary root, with the
// installed helper program started by the socket-activation harness.
#include "fixture.h"
#include "talvenor/built_path.h"
#include "harness.h"
#include "modules/state.h"
#include "modules/vpn_module.h"
#include "settings/settings.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace talvenor::modules::testing {
namespace {

using vpn_module::Mac;
using vpn_module::SessionView;

// The callbacks capture their own copies of the session and the guest list, so the tunnel stays
// usable after the arguments are gone. The callbacks not set here keep their defaults.
vpn_module::Tunnel tunnel_with(std::optional<SessionView> session, std::vector<vpn_module::GuestView> guests) {
  vpn_module::Tunnel t;
  t.session = [session] { return session; };
  t.guests = [guests] { return guests; };
  t.totals = [] { return vpn_module::GuestTotals{10, 20, 1, 2, 3}; };
  // Three cases for the views: en0 shows up as ethernet, en1 with its flag set as wifi, and the
  // last one has no interface name.
  t.local_interfaces = [] {
    return std::vector<vpn_module::SharedNet>{{{{192, 168, 1, 0}, 24}, "en0", false},
                                              {{{10, 0, 0, 0}, 24}, "en1", true},
                                              {{{172, 16, 0, 0}, 12}, std::nullopt, false}};
  };
  // The lookup looks at the first byte alone, so of the four devices in the table test just the
  // one starting with aa gets a vendor name.
  t.vendor = [](const Mac& mac) { return mac[0] == 0xaa ? std::optional<std::string>("Acme") : std::nullopt; };
  return t;
}

TEST(VpnModule, TableNotesActionsAndAddresses) {
  State state;
  SessionView s;
  s.peer = "host-1";
  s.blocks = {{{{10, 1, 0, 0}, 24}, {{10, 77, 0, 0}, 24}}};
  const Mac a{0xaa, 1, 2, 3, 4, 5}, b{0xbb, 1, 2, 3, 4, 6}, c{0xcc, 1, 2, 3, 4, 7}, d{0xdd, 1, 2, 3, 4, 8};
  // a is mapped by the user onto c's translated address: both conflict.
  s.device_mappings = {{a, {10, 77, 0, 9}, true}, {b, {10, 77, 0, 50}, false}};
  s.devices = {{{10, 1, 0, 2}, a}, {{10, 1, 0, 3}, b}, {{10, 1, 0, 9}, c}, {{192, 168, 5, 5}, d}};
  s.list_received = true;
  vpn_module::set_tunnel(tunnel_with(s, {}));
  const auto t = views::to_json(*vpn_module::VPN.table());
  EXPECT_EQ(t["columns"][2]["note"], json({{"code", "address_mapped"}, {"tone", "info"}}));
  ASSERT_EQ(t["rows"].size(), 4u);
  EXPECT_EQ(t["rows"][0]["id"], "aa:01:02:03:04:05");
  EXPECT_EQ(t["rows"][0]["cells"][0], json({{"cell", "text"}, {"value", "Acme"}}));
  EXPECT_EQ(t["rows"][0]["cells"][2]["note"]["code"], "address_conflict");
  // A conflict replaces the row's usual action, which is map_device as on the next row.
  EXPECT_EQ(t["rows"][0]["action"], "resolve_conflict");
  EXPECT_EQ(t["rows"][1]["cells"][2]["value"], "10.77.0.50");
  EXPECT_EQ(t["rows"][1]["cells"][2]["note"]["code"], "address_reassigned");
  EXPECT_EQ(t["rows"][1]["action"], "map_device");
  EXPECT_EQ(t["rows"][2]["cells"][0], json({{"cell", "code"}, {"code", "unknown_vendor"}}));
  EXPECT_EQ(t["rows"][2]["cells"][2]["value"], "10.77.0.9");
  EXPECT_EQ(t["rows"][3]["cells"][2], json({{"cell", "mono"}, {"value", "192.168.5.5"}}));  // outside every block
  EXPECT_EQ(t["emptyCode"], "no_devices");
  EXPECT_EQ(t["rowAction"], "map_device");

  // Without a session the table must tell "not connected" apart from "connected but no devices",
  // and it offers no row action.
  vpn_module::set_tunnel(tunnel_with(std::nullopt, {}));
  const auto empty = views::to_json(*vpn_module::VPN.table());
  EXPECT_EQ(empty["emptyCode"], "not_connected");
  EXPECT_TRUE(empty["rowAction"].is_null());
  EXPECT_EQ(views::to_json(*vpn_module::VPN.stats())["groups"], json::array());
  const auto map = views::to_json(*vpn_module::VPN.map());
  EXPECT_FALSE(map.contains("session"));
  // Comparing the dumped text pins the key order as well as the values, so reordering the fields
  // in the view breaks this line.
  EXPECT_EQ(map["shared"][0].dump(), R"({"label":"en0 - 192.168.1.0/24","kindCode":"ethernet","tip":"192.168.1.0/24"})");
  // The network without a name still appears on the map, with a null kind, although the settings
  // rows leave it out.
  EXPECT_EQ(map["shared"][2]["kindCode"], nullptr);
}

TEST(VpnModule, SharedNetworksRowsAndTheMenu) {
  State state;
  // The guest has been connected for 3723 seconds, that is 3600 + 2 * 60 + 3, which the menu below
  // shows as 1:02:03.
  vpn_module::set_tunnel(tunnel_with(std::nullopt, {{"dev-9", "Studio", 3723, 1, 2, 3, true, false}}));
  // The setting names en0 alone, so its row is on and en1's is off. The plain value true further
  // down turns en1 on as well.
  auto rows = *vpn_module::VPN.setting_rows("shareNetworks", json{"en0"});
  ASSERT_EQ(rows.size(), 2u);  // the network without a name has no row
  EXPECT_TRUE(rows[0].on);
  EXPECT_FALSE(rows[1].on);
  EXPECT_EQ(rows[1].kind_code, "wifi");
  EXPECT_EQ(rows[0].detail, "192.168.1.0/24");
  EXPECT_TRUE((*vpn_module::VPN.setting_rows("shareNetworks", true))[1].on);

  // Below an hour the form is mm:ss with both parts padded, so 307 = 5 * 60 + 7 gives 05:07. From
  // 3600 on, an unpadded hour is put in front.
  EXPECT_EQ(vpn_module::tray_duration(59), "00:59");
  EXPECT_EQ(vpn_module::tray_duration(307), "05:07");
  EXPECT_EQ(vpn_module::tray_duration(3600), "1:00:00");
  (void)settings::update_settings([](settings::AppSettings& doc) { doc.language = "en"; });
  auto menu = vpn_module::VPN.tray_menu();
  // A disabled heading comes first, then the guest. std::get throws if an entry is of another
  // kind, so these lines check the entry types too.
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(std::get<api::TrayMenuItem>(menu[0]).label, "VPN");
  EXPECT_FALSE(std::get<api::TrayMenuItem>(menu[0]).enabled);
  // The id carries the guest's id after "cut:", so the menu entry says which guest to disconnect.
  EXPECT_EQ(std::get<api::TrayMenuItem>(menu[1]).id, "cut:dev-9");
  EXPECT_EQ(std::get<api::TrayMenuItem>(menu[1]).label, "Studio - Disconnect (1:02:03)");
  (void)settings::update_settings([](settings::AppSettings& doc) { doc.language = "tr"; });
  // The menu is built again after the language change, and the label follows the new setting
  // without a new tunnel.
  EXPECT_EQ(std::get<api::TrayMenuItem>(vpn_module::VPN.tray_menu()[1]).label, "Studio - Kes (1:02:03)");
  const auto stats = views::to_json(*vpn_module::VPN.stats());
  EXPECT_EQ(stats["groups"][0]["code"], "sharing");
  EXPECT_EQ(stats["groups"][0]["stats"][0], json({{"code", "guests"}, {"type", "count"}, {"value", 1}}));
  vpn_module::set_tunnel({});
}

// A temporary root for the helper's files, a systemctl that only notes its
// calls, and the installed program started by the harness once the script ran.
class VpnInstall : public ModulesTest {
 protected:
  void SetUp() override {
    ModulesTest::SetUp();
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tv-modinst-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* d : {"etc/systemd/system", "run", "libexec"}) std::filesystem::create_directories(root_ / d);
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before anything runs it.
    std::ofstream(root_ / "systemctl") << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "systemctl.log").string() << "'\n";
    std::filesystem::permissions(root_ / "systemctl", std::filesystem::perms::owner_all);
    // Starting from the system environment keeps the members not replaced below, such as the
    // digest, as the system sets them.
    vpn_module::InstallerEnv env = vpn_module::InstallerEnv::system();
    env.layout = {root_ / "libexec/helper", root_ / "etc/systemd/system/tv.socket",
                  root_ / "etc/systemd/system/tv.service", root_ / "run/tv.sock", root_ / "systemctl"};
    env.source_path = [] { return std::expected<std::filesystem::path, std::string>(TALVENOR_VPN_HELPER); };
    // The call is counted before the cancel check, so a canceled prompt counts as a run too.
    // Canceling returns before the script, which leaves the files as they were.
    env.run_admin = [this](const std::string& script) -> std::expected<void, installer_linux::AdminRunError> {
      ++admin_runs;
      if (cancel) return std::unexpected(installer_linux::AdminRunError{installer_linux::AdminRunError::Kind::Canceled, ""});
      auto r = installer_linux::run_script_with({"/bin/sh", "-c"}, script);
      // The check for the file keeps a removal script, which deletes the helper, from starting a
      // new process. The process accepts this test's own uid, since the connection comes from
      // here.
      if (r && start_helper && std::filesystem::exists(root_ / "libexec/helper")) {
        helper_.emplace(&network_.helper, std::vector<std::string>{"--allowed-uid", std::to_string(::getuid())});
      }
      return r;
    };
    // Attempts are counted even when no helper runs. The connection goes to the harness's socket,
    // not to the socket path in the layout.
    env.connect = [this]() -> std::expected<helper_client::HelperConn, helper_client::HelperError> {
      ++connects;
      if (!helper_) return std::unexpected(helper_client::HelperError{helper_client::HelperError::Kind::Unreachable, "yok"});
      return helper_client::HelperConn::connect_to(helper_->socket_path());
    };
    vpn_module::set_installer_env(env);
    vpn_module::set_tunnel({});
  }
  // The helper ends before its files are deleted, and the installer environment is put back
  // because its callbacks point into this fixture.
  void TearDown() override {
    helper_.reset();
    vpn_module::set_installer_env(vpn_module::InstallerEnv::system());
    std::filesystem::remove_all(root_);
    ModulesTest::TearDown();
  }

  std::filesystem::path root_;
  test::HelperNetwork network_;
  // Declared after network_, because the process is given a pointer into it: members are destroyed
  // in reverse order, so the process goes first.
  std::optional<test::HelperProcess> helper_;
  bool start_helper = true;
  bool cancel = false;
  int admin_runs = 0;
  std::atomic<int> connects{0};
};

TEST_F(VpnInstall, InstallProvesTheHelperAndRemovalTakesItAway) {
  EXPECT_EQ(vpn_module::INSTALLER.detect(), api::Detection::Absent);
  EXPECT_TRUE(vpn_module::VPN.health().empty());
  EXPECT_EQ(vpn_module::local_reason(), "vpn_not_installed");

  ASSERT_TRUE(vpn_module::INSTALLER.install());
  EXPECT_EQ(vpn_module::INSTALLER.detect(), api::Detection::Present);
  // Taken after the install, which may have connected by itself, so the difference below counts
  // the health checks alone.
  const int before = connects.load();
  auto checks = vpn_module::VPN.health();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].ok);
  EXPECT_TRUE(checks[1].ok);
  (void)vpn_module::VPN.health();  // within 2 s: the cached answer
  EXPECT_EQ(connects.load(), before + 1);
  EXPECT_EQ(vpn_module::local_reason(), std::nullopt);
  EXPECT_EQ(views::to_json(runtime::build_descriptor(vpn_module::VPN))["installState"], "installed");

  // One unit gone: damaged, and a repair installs again.
  std::filesystem::remove(root_ / "etc/systemd/system/tv.service");
  EXPECT_EQ(vpn_module::INSTALLER.detect(), api::Detection::Damaged);
  EXPECT_EQ(views::to_json(runtime::build_descriptor(vpn_module::VPN))["actions"],
            json({"repair", "reset", "remove"}));
  // With the old process gone, the repair can only reach the helper that is started after its own
  // script has run.
  helper_.reset();
  ASSERT_TRUE(vpn_module::INSTALLER.repair());
  EXPECT_EQ(vpn_module::INSTALLER.detect(), api::Detection::Present);

  cancel = true;
  // A canceled prompt comes back as its own code, and the module stays in place for the second
  // removal to take away.
  EXPECT_EQ(vpn_module::INSTALLER.remove().error().code(), "module:admin_canceled");
  cancel = false;
  ASSERT_TRUE(vpn_module::INSTALLER.remove());
  EXPECT_EQ(vpn_module::INSTALLER.detect(), api::Detection::Absent);
}

TEST_F(VpnInstall, FailuresAreReportedByTheirCodes) {
  start_helper = false;  // the script runs, nothing answers
  EXPECT_EQ(vpn_module::INSTALLER.install().error().code(), "module:helper_unreachable");
  // The script did its work, so the files are complete and detection says present even though the
  // install reported an error. Detection looks at the files, health at the answer.
  EXPECT_EQ(vpn_module::INSTALLER.detect(), api::Detection::Present);
  auto checks = vpn_module::VPN.health();
  // A working helper gives two checks. When the service does not answer, the list holds just that
  // failed one.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].code, "helper_service");
  EXPECT_FALSE(checks[0].ok);
  EXPECT_EQ(vpn_module::local_reason(), "vpn_helper_broken");

  cancel = true;
  EXPECT_EQ(vpn_module::INSTALLER.install().error().code(), "module:admin_canceled");
  cancel = false;

  auto env = vpn_module::InstallerEnv::system();
  env.layout = {root_ / "libexec/helper", root_ / "etc/systemd/system/tv.socket",
                root_ / "etc/systemd/system/tv.service", root_ / "run/tv.sock", root_ / "systemctl"};
  env.source_path = [] { return std::expected<std::filesystem::path, std::string>(TALVENOR_VPN_HELPER); };
  env.digest = [] { return std::optional<std::string>(); };  // a build without the helper's digest
  // This prompt would succeed, so the install_failed below can only come from the missing digest.
  env.run_admin = [this](const std::string&) -> std::expected<void, installer_linux::AdminRunError> {
    ++admin_runs;
    return {};
  };
  vpn_module::set_installer_env(env);
  // Earlier installs in this test have already raised the counter, so the comparison needs its
  // present value.
  const int runs = admin_runs;
  EXPECT_EQ(vpn_module::INSTALLER.install().error().code(), "module:install_failed");
  EXPECT_EQ(admin_runs, runs);  // refused before any prompt
}

TEST_F(VpnInstall, RemovalEndsJoinedTunnelsThenCutsGuests) {
  // The removal works in the background after start_op has returned, so the coroutines below take
  // the mutex before they add to this list.
  std::vector<std::string> calls;
  std::mutex mutex;
  vpn_module::Tunnel t;
  t.joined_targets = [] { return std::vector<std::string>{"host-1"}; };
  t.guests = [] {
    return std::vector<vpn_module::GuestView>{{"g1", "A", 1, 0, 0, 0, false, false},
                                             {"g2", "B", 1, 0, 0, 0, false, false}};
  };
  t.teardown = [&](std::string target) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mutex);
    calls.push_back("teardown:" + target);
    co_return;
  };
  t.cut = [&](std::string guest) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mutex);
    calls.push_back("cut:" + guest);
    co_return;
  };
  vpn_module::set_tunnel(t);
  EXPECT_EQ(runtime::removal_readiness("vpn")->warnings, (std::vector<std::string>{"vpn_active_connections"}));
  ASSERT_TRUE(vpn_module::INSTALLER.install());
  // The whole removal through the operations: no store, no ticket.
  auto started = runtime::start_op("vpn", runtime::OpKind::Remove, std::nullopt);
  ASSERT_TRUE(started) << started.error().code();
  // The start returns at once with the state Removing, and the end arrives later as a change
  // event, which the next line waits for.
  EXPECT_EQ(started->install_state, views::InstallState::Removing);
  ASSERT_TRUE(eventually([&] { return last_changed("vpn")["installState"] == "notInstalled"; }));
  // The joined tunnel ends before the first guest is cut, and the guests go in the order in which
  // the tunnel lists them.
  EXPECT_EQ(calls, (std::vector<std::string>{"teardown:host-1", "cut:g1", "cut:g2"}));
  EXPECT_EQ(registrations.load(), 1);
  // The teardown and cut callbacks refer to this test's local variables, so the module has to let
  // go of them before those end.
  vpn_module::set_tunnel({});
}

}  // namespace
}  // namespace talvenor::modules::testing
