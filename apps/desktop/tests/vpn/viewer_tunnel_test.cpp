// The viewing side's tunnel end to end, as root (see viewer_rig.h): ping and
// curl run in the viewer's namespace and reach the LAN device through the
// card, the pumps, the "vpn" channel, the host's bridge and its user-space TCP.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "viewer_rig.h"

#include "../core/fakes.h"
#include "commands/command_table.h"
#include "vpn/viewer/mappings.h"

#include <gtest/gtest.h>

namespace talvenor::vpn {
namespace {

using namespace talvenor::vpn::viewer;

using namespace std::chrono_literals;
using webrtc::testing::eventually;
using nlohmann::json;
using rig::must;
using rig::run_in;
using rig::vpn_lines;

const std::filesystem::path kHome = std::filesystem::temp_directory_path() / fmt::format("tvvt-home-{}", ::getpid());
std::string g_skip;

class HostNamespace : public ::testing::Environment {
 public:
  void SetUp() override { g_skip = rig::enter_host_namespace(kHome); }
  void TearDown() override { std::filesystem::remove_all(kHome); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HostNamespace);

class ViewerTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

TEST_F(ViewerTunnel, JoinsPingsAndFetchesThroughTheHostFollowsChangesMapsDevicesAndLeaves) {
  log::testing::CaptureLogs logs("info");
  std::unique_ptr<rig::Rig> r;
  try {
    r = std::make_unique<rig::Rig>(logs);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  auto& viewer_ns = r->viewer_ns;
  const auto& vns = viewer_ns.name();
  auto& sessions = r->sessions;
  EXPECT_GT(r->changed.load(), 0);
  auto view = session::current();
  ASSERT_TRUE(view);
  // The host's LAN is routed under its own numbers; the veth both share moved to a free block.
  EXPECT_NE(std::find(view->routes.begin(), view->routes.end(), *net_info::from_cidr("192.168.81.0/24")), view->routes.end());
  ASSERT_EQ(view->blocks.size(), 1u);
  EXPECT_EQ(view->blocks[0].remote.to_string(), "10.81.0.0/24");
  EXPECT_TRUE(viewer_ns.ip({"route", "show", "192.168.81.0/24"}).value_or("").find("192.168.81.0/24") != std::string::npos);

  int code = -1;
  const auto pinged = run_in(vns, {"ping", "-c", "3", "-W", "10", "192.168.81.2"}, &code);
  EXPECT_EQ(code, 0) << pinged;
  const auto page = run_in(vns, {"curl", "-s", "-S", "--max-time", "60", "http://192.168.81.2:8080/"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page, "hello from the lan device\n");

  // The LAN device shows in the device list once the host has seen it.
  const auto lan_mac = *devices::MacAddr::from_text("02:81:00:00:00:02");
  ASSERT_TRUE(eventually(
      [&] {
        auto v = session::current();
        if (v && std::any_of(v->devices.begin(), v->devices.end(), [&](const auto& d) { return d.mac == lan_mac; })) return true;
        if (v && !v->loading) session::request_devices();
        return false;
      },
      60s));

  // The user gives it an address of its own: the dialog's commands, the file and the packets agree.
  rt::Runtime command_rt{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  core::Dispatcher dispatcher{commands::command_table(), command_rt.executor(),
                                      std::make_shared<core::test::FakeServices>()};
  auto run = [&](const std::string& command, const json& args) {
    auto r = core::test::dispatch(dispatcher, command, args);
    return r.answer.value_or(json("no answer"));
  };
  auto dialog = run("vpn_device_options", {{"mac", "02:81:00:00:00:02"}});
  ASSERT_TRUE(dialog.contains("ok")) << dialog.dump();
  EXPECT_EQ(dialog["ok"]["prefix"], "192.168.81.0/24");
  EXPECT_EQ(dialog["ok"]["deviceAddress"], "192.168.81.2");
  EXPECT_EQ(dialog["ok"]["assigned"], false);
  EXPECT_EQ(run("vpn_map_device", {{"mac", "02:81:00:00:00:02"}, {"address", " 192.168.81.50 "}}), json({{"ok", "192.168.81.50"}}));
  auto stored = mappings::load_devices("host-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].manual);
  const auto mapped = run_in(vns, {"ping", "-c", "3", "-W", "10", "192.168.81.50"}, &code);
  EXPECT_EQ(code, 0) << "the mapped address leads to the device\n" << mapped << vpn_lines(logs);
  EXPECT_EQ(run("vpn_unmap_device", {{"mac", "02:81:00:00:00:02"}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(mappings::load_devices("host-1").empty());

  // The host shares one more network: the tunnel is planned again and the new card routes it.
  ASSERT_NO_THROW(must({"ip", "link", "add", "tvd0", "type", "veth", "peer", "name", "tvd1"}));
  ASSERT_NO_THROW(must({"ip", "addr", "add", "172.31.9.1/24", "dev", "tvd0"}));
  ASSERT_NO_THROW(must({"ip", "link", "set", "tvd0", "up"}));
  ASSERT_NO_THROW(must({"ip", "link", "set", "tvd1", "up"}));
  EXPECT_TRUE(eventually(
      [&] {
        auto v = session::current();
        return v && std::find(v->routes.begin(), v->routes.end(), *net_info::from_cidr("172.31.9.0/24")) != v->routes.end() &&
               logs.contains("[VPN] tunel yeni aglarla kuruldu (host-1)");
      },
      60s))
      << vpn_lines(logs);
  EXPECT_TRUE(logs.contains("[VPN] karsi tarafin aglari degisti (host-1)"));
  EXPECT_TRUE(eventually([&] { return viewer_ns.ip({"route", "show", "172.31.9.0/24"}).value_or("").find("172.31.9.0") != std::string::npos; }, 30s));
  // A first echo may go while the host's new interface settles: try again until one comes back.
  EXPECT_TRUE(eventually(
      [&] {
        run_in(vns, {"ping", "-c", "1", "-W", "3", "172.31.9.1"}, &code);
        return code == 0;
      },
      60s))
      << "the rebuilt card carries traffic";

  // Leaving: the tunnel-only session goes, and with it the card and its routes.
  sessions->teardown("host-1");
  EXPECT_TRUE(eventually([&] { return !session::current(); }, 30s));
  EXPECT_TRUE(eventually([&] { return viewer_ns.ip({"route", "show", "192.168.81.0/24"}).value_or("x").empty(); }, 30s));
  EXPECT_TRUE(logs.contains("[VPN] istemci oturumu sokuldu (host-1)"));
  (void)test::run_tool({"ip", "link", "del", "tvd0"});
}

}  // namespace
}  // namespace talvenor::vpn
