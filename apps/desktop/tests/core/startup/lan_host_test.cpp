// The LAN service announcement of the set-up step, with the system bus
// pointed at a socket that does not exist so no daemon is ever reached.
#include "core/startup/lan_host.h"

#include "devices/ledger.h"
#include "lan/dns_sd.h"
#include "lan/state.h"
#include "host_session/server_state.h"
#include "core/startup/sequence.h"
#include "support/harness.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talvenor::core::startup {
namespace {

TEST(LanServiceRegistration, OnlyWithDiscoveryOnAndAMissingDaemonIsAWarning) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenor-test-bus", 1);
  lan::State lan_state;  // the slot the registrations would be kept in
  webview::test::TempDir dir;
  devices::Ledger ledger(dir.path() / "paired_devices.json", [] { return std::optional<std::uint64_t>{}; },
                         [] { return std::uint64_t{1000}; });
  host_session::ServerConfig config;
  config.config_dir = dir.path();
  auto state = std::make_shared<host_session::ServerState>(config, identity::DeviceIdentity{"host-id", "Host", std::nullopt},
                                                  host_session::Hooks{}, ledger);
  struct Case {
    bool discovery;
    std::shared_ptr<host_session::ServerState> state;
    std::size_t warnings;
  };
  for (const Case& c : {Case{false, state, 0}, Case{true, state, 1}}) {
    log::testing::CaptureLogs logs;
    register_lan_service(SetupValues{"Office PC", 8765, c.discovery, c.state});  // returns, never throws
    EXPECT_EQ(logs.count("[Bonjour] servis kaydi basarisiz"), c.warnings) << c.discovery;
    EXPECT_FALSE(lan::dns_sd::process_slot()->held());
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace talvenor::core::startup
