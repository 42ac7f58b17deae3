// The tunnel through two running programs (root). This process keeps a
// network namespace of its own, where the cloud stand-in listens and which
// routes between a viewer namespace and a host namespace; behind the host a
// LAN namespace holds two devices that answer pings and HTTP. Each program
// runs under WebKitWebDriver inside its namespace (`ip netns exec`, whose
// private mount namespace also carries the per-namespace hosts file and, on
// the viewer, the tunnel helper's installed files); the viewer has the real
// helper under the socket-activation harness. Everything is driven through
// the viewer's pages: the connection card joins and leaves, the Modules page
// shows the network map and its device dialog maps a device; then the host's
// Connections page cuts the tunnel of the joined viewer.
#include "../vpn/viewer_rig.h"
#include "talvenor/built_path.h"

#include "driven_program.h"
#include "driver_http.h"
#include "installer_linux/installer.h"
#include "standin.h"
#include "support/display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor::vpn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCloudAddress = "10.95.1.1";
constexpr const char* kCloudName = "cloud.talvenor.test";
constexpr const char* kDevice = "02:95:00:00:00:02";  // 192.168.95.2
constexpr const char* kOther = "02:95:00:00:00:03";   // 192.168.95.3
constexpr int kDriverPort = 4444;

std::string g_skip;

// Before any thread exists: the namespaces made later hang off this one.
class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "network namespaces need root";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0 || !test::run_tool({"ip", "link", "set", "lo", "up"})) {
      g_skip = "no network namespace of its own";
      return;
    }
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1";
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  return rig::wait_until(done, limit);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// viewer 10.95.1.2 -- (this namespace: 10.95.1.1, 10.95.2.1) -- 10.95.2.2 host
// host 192.168.95.1 -- LAN: 192.168.95.2 and, on a macvlan, 192.168.95.3
struct Topology {
  Topology() {
    rig::must({"ip", "link", "add", "tv0", "type", "veth", "peer", "name", "vv0", "netns", viewer.name()});
    rig::must({"ip", "addr", "add", "10.95.1.1/24", "dev", "tv0"});
    rig::must({"ip", "link", "set", "tv0", "up"});
    viewer.must({"addr", "add", "10.95.1.2/24", "dev", "vv0"});
    viewer.must({"link", "set", "vv0", "up"});
    viewer.must({"route", "add", "default", "via", "10.95.1.1"});
    rig::must({"ip", "link", "add", "th0", "type", "veth", "peer", "name", "hv0", "netns", host.name()});
    rig::must({"ip", "addr", "add", "10.95.2.1/24", "dev", "th0"});
    rig::must({"ip", "link", "set", "th0", "up"});
    host.must({"addr", "add", "10.95.2.2/24", "dev", "hv0"});
    host.must({"link", "set", "hv0", "up"});
    host.must({"route", "add", "default", "via", "10.95.2.1"});
    host.must({"link", "add", "hl0", "type", "veth", "peer", "name", "ll0", "netns", lan.name()});
    host.must({"addr", "add", "192.168.95.1/24", "dev", "hl0"});
    host.must({"link", "set", "hl0", "up"});
    lan.must({"link", "set", "ll0", "address", kDevice});
    lan.must({"addr", "add", "192.168.95.2/24", "dev", "ll0"});
    lan.must({"link", "set", "ll0", "up"});
    lan.must({"link", "add", "link", "ll0", "name", "ll1", "address", kOther, "type", "macvlan", "mode", "bridge"});
    lan.must({"addr", "add", "192.168.95.3/24", "dev", "ll1"});
    lan.must({"link", "set", "ll1", "up"});
    // Each device answers for its own address only, or both would show one MAC.
    rig::run_in(lan.name(), {"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.conf.all.arp_ignore=1"});
    // The host relays pings through unprivileged ICMP sockets.
    rig::run_in(host.name(), {"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"});
    std::ofstream(hosts_file.path() / "hosts") << "127.0.0.1 localhost\n" << kCloudAddress << " " << kCloudName << "\n";
  }
  test::Netns viewer{"pv"}, host{"ph"}, lan{"pl"};
  test::TempDir hosts_file;
};

// One request to a driver that listens on 127.0.0.1 of namespace `ns`.
std::optional<json> http_in(const std::string& ns, const std::string& method, const std::string& path,
                            const std::optional<json>& body = std::nullopt) {
  std::optional<json> out;
  rig::in_netns(ns, [&] { out = test::http(kDriverPort, method, path, body); });
  return out;
}

std::string log_lines(const fs::path& config);

// One program of its own HOME in namespace `ns`, signed in to `email`,
// under its own driver. `installed`: the tunnel helper's program and units
// are where the module looks for them (empty files: the helper that answers
// is the one `TALVENOR_VPN_HELPER_SOCKET` names); install_helper_files()
// puts them there later.
class Program : public test::PageDriver {
 public:
  Program(cloud::testing::StandIn& cloud, const Topology& net, const std::string& ns, const std::string& email,
          const std::string& uuid, const std::string& name, const std::map<std::string, std::string>& extra_env,
          bool installed)
      : test::PageDriver([this](const std::string& method, const std::string& path, const std::optional<json>& body) {
          return http_in(ns_, method, path, body);
        }),
        ns_(ns),
        config_(home_.path() / ".talvenor") {
    test::write_signed_in_home(cloud, config_, email, uuid, name);
    auto env = test::app_env(home_.path());
    env["SSL_CERT_FILE"] = cloud.ca().string();
    env["TALVENOR_API_BASE"] = cloud.base();
    for (const auto& [k, v] : extra_env) env[k] = v;
    // The mounts stay inside the mount namespace `ip netns exec` made.
    std::string setup = "mount --bind " + (net.hosts_file.path() / "hosts").string() + " /etc/hosts";
    if (installed) setup += " && " + helper_files();
    driver_.emplace("/usr/sbin/ip",
                    std::vector<std::string>{"netns", "exec", ns, "/bin/sh", "-c", setup + " && exec \"$@\"", "sh",
                                             "/usr/bin/WebKitWebDriver", "--port=" + std::to_string(kDriverPort)},
                    env);
    if (!eventually([&] { return http_in(ns_, "GET", "/status").has_value(); }, 30s)) {
      throw std::runtime_error("the driver never answered");
    }
    try {
      open(TALVENOR_PROGRAM);
    } catch (const std::exception& e) {
      // What the driver, the program and its log said tells why no session came.
      const auto tail = [](const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); };
      throw std::runtime_error(std::string(e.what()) + "\ndriver and program:\n" + tail(driver_->stderr_so_far()) +
                               "\nprogram log:\n" + log_lines(config_));
    }
    if (!until("return !!window._appRef && !!window.__TALVENOR__", 60s)) throw std::runtime_error("no page");
    gather({"connection_request"});
  }
  ~Program() {
    close();
    driver_->signal(SIGTERM);
    driver_->wait(20s);
  }

  bool until(const std::string& source, std::chrono::seconds limit = 30s) {
    return eventually([&] { return script(source) == json(true); }, limit);
  }
  // A click as the page gets it, once the element is there.
  bool click(const std::string& css) {
    if (!until("return !!document.querySelector(" + json(css).dump() + ")")) return false;
    return script("document.querySelector(arguments[0]).click(); return true", json::array({css})) == json(true);
  }
  void type(const std::string& css, const std::string& value) {
    script("const el = document.querySelector(arguments[0]); el.value = arguments[1];"
           "el.dispatchEvent(new Event('input', {bubbles: true})); return true",
           json::array({css, value}));
  }
  std::string text(const std::string& key) { return script("return t(arguments[0])", json::array({key})).get<std::string>(); }

  const fs::path& config() const { return config_; }

  void install_helper_files() {
    ASSERT_TRUE(test::run_tool({"nsenter", "-t", std::to_string(driver_->pid()), "-m", "/bin/sh", "-c", helper_files()}));
  }

 private:
  // In folders private to the program's mount namespace.
  static std::string helper_files() {
    const std::string label = installer_linux::service_label();
    return "mount -t tmpfs tmpfs /usr/local && mkdir /usr/local/libexec && : > /usr/local/libexec/" + label +
           " && mount -t tmpfs tmpfs /etc/systemd/system && : > /etc/systemd/system/" + label +
           ".socket && : > /etc/systemd/system/" + label + ".service";
  }

  std::string ns_;
  test::TempDir home_;
  fs::path config_;
  std::optional<test::Child> driver_;
};

using test::online_id;

// The tunnel's and the sessions' own lines of a program's log.
std::string log_lines(const fs::path& config) {
  std::istringstream in(file_text(config / "talvenor.log"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* mark : {"VPN", "Session", "WebRTC", "Viewer", "ERROR", "WARN"}) {
      if (line.find(mark) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

bool pings(const std::string& ns, const std::string& address) {
  int code = -1;
  rig::run_in(ns, {"ping", "-c", "1", "-W", "2", address}, &code);
  return code == 0;
}

const json kNull = {{"ok", nullptr}};
json err(const std::string& code) { return {{"err", code}}; }

TEST(TunnelInThePrograms, JoinsFromTheCardMapsADeviceLeavesAndTheHostCutsTheTunnel) {
  if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  webview::test::display(true);
  Topology net;
  rig::LanServer lan_server(net.lan.name());
  test::HelperProcess helper(&net.viewer, {"--allowed-uid", std::to_string(::getuid())});
  cloud::testing::StandIn cloud({kCloudAddress, kCloudName});
  test::CatalogSigner signer;
  cloud.control("config", {{"store_ui_desktop", true}});
  cloud.control("store", {{"items", json::array({signer.item("vpn", {{"requires_confirmation", false}})})}});

  const std::string host_uuid = "aaaaaaaa-0000-0000-0000-000000000095";
  const std::string viewer_uuid = "bbbbbbbb-0000-0000-0000-000000000095";
  std::optional<Program> host, viewer;
  try {
    // The host reaches the same helper once its module is installed.
    host.emplace(cloud, net, net.host.name(), "host@example.test", host_uuid, "Tunnel host",
                 std::map<std::string, std::string>{{"TALVENOR_VPN_HELPER_SOCKET", helper.socket_path().string()}}, false);
    viewer.emplace(cloud, net, net.viewer.name(), "viewer@example.test", viewer_uuid, "Tunnel viewer",
                   std::map<std::string, std::string>{{"TALVENOR_VPN_HELPER_SOCKET", helper.socket_path().string()},
                                                      {"TALVENOR_STORE_KEY", signer.hex()}},
                   true);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::optional<std::string> host_id, viewer_id;
  ASSERT_TRUE(eventually([&] {
    host_id = online_id(cloud, host_uuid);
    viewer_id = online_id(cloud, viewer_uuid);
    return host_id && viewer_id;
  })) << "both programs registered with the signaling service";
  // Without the helper installed, joining is refused before anything is asked.
  EXPECT_EQ(host->call("join_vpn_network", {{"targetId", *viewer_id}}), err("vpn_not_installed"));
  // The host shares its LAN only: its link to the others stays its own.
  ASSERT_TRUE(host->call("module_setting_set", {{"key", "vpn"}, {"settingKey", "shareNetworks"}, {"value", {"hl0"}}})
                  .value_or(json())
                  .contains("ok"));
  auto accept_prompts = [&, answered = std::size_t(0)]() mutable {
    const json asked = host->events("connection_request");
    for (; answered < asked.size(); ++answered) {
      (void)host->call("respond_connection_request", {{"fromId", asked[answered]["fromId"]}, {"accepted", true}});
    }
  };

  // The host becomes one of the viewer's recent connections the way a user
  // makes it one: by connecting once.
  {
    std::optional<json> connected;
    std::thread connecting([&] { connected = viewer->call("connect_to_device", {{"targetId", *host_id}}, 90s); });
    eventually([&] {
      accept_prompts();
      return host->events("connection_request").size() >= 1;
    });
    accept_prompts();
    connecting.join();
    ASSERT_EQ(connected, kNull) << log_lines(viewer->config());
  }
  // The record is made once the host's screen is shown; the request is
  // repeated until the control channel, which may still be opening, takes it.
  const std::string started = "[ViewerSession] screenShareStarted alindi (" + *host_id + ")";
  ASSERT_TRUE(eventually([&] {
    (void)viewer->call("viewer_send", {{"targetId", *host_id},
                                       {"message", json({{"type", "startScreenShare"}, {"touchpadWidth", 640},
                                                         {"touchpadHeight", 360}, {"scaleFactor", 1.0}, {"quality", 60},
                                                         {"fps", 15}, {"fullScreen", true}})
                                                       .dump()}});
    return file_text(viewer->config() / "talvenor.log").find(started) != std::string::npos;
  })) << "viewer:\n" << log_lines(viewer->config()) << "host:\n" << log_lines(host->config());
  ASSERT_TRUE(eventually([&] { return file_text(viewer->config() / "recent_connections.json").find(*host_id) != std::string::npos; }));
  EXPECT_EQ(viewer->call("disconnect_viewer", {{"targetId", *host_id}}), kNull);
  ASSERT_TRUE(eventually([&] { return host->call("get_connected_devices") == json({{"ok", json::array()}}); }));

  // Join from the card: no window, the "VPN" badge, the LAN reached.
  const std::string card = "[data-vpn-action=\"" + *host_id + "\"]";
  const std::string badge = "(document.querySelector('" + card + "') || {closest: () => null}).closest('li')";
  const std::string badge_shown = "const li = " + badge + "; const b = li && li.querySelector('[data-vpn-badge]');"
                                  "return !!b && b.style.display !== 'none' && b.textContent === t('conn.kind.vpn')";
  // The user joins from the card and accepts on the host; the card then shows the badge.
  const auto join_from_the_card = [&] {
    ASSERT_TRUE(viewer->click(card));
    ASSERT_TRUE(eventually(
        [&] {
          accept_prompts();
          return viewer->script(badge_shown) == json(true);
        },
        90s))
        << "viewer:\n" << log_lines(viewer->config()) << "host:\n" << log_lines(host->config());
  };
  viewer->script("_appRef.navigate('connections'); return 1");
  const std::string join_offered = "return !!document.querySelector('" + card + "') && document.querySelector('" + card +
                                   "').textContent === t('conn.action.joinVpn')";
  ASSERT_TRUE(viewer->until(join_offered)) << viewer->script("return JSON.stringify(_appRef.recentConnections)")
                                           << "\nviewer:\n" << log_lines(viewer->config()) << "host:\n"
                                           << log_lines(host->config());
  // A host without the tunnel module refuses, and says why, before anyone is asked.
  viewer->gather({"viewer:rejected"});
  const auto asked = host->events("connection_request").size();
  ASSERT_TRUE(viewer->click(card));
  ASSERT_TRUE(eventually([&] { return !viewer->events("viewer:rejected").empty(); }, 60s))
      << "viewer:\n" << log_lines(viewer->config()) << "host:\n" << log_lines(host->config());
  EXPECT_EQ(viewer->events("viewer:rejected")[0], json({{"targetId", *host_id}, {"error", "vpn_peer_not_installed"}}));
  EXPECT_EQ(host->events("connection_request").size(), asked) << "no prompt for the refused tunnel";
  EXPECT_TRUE(viewer->until(join_offered));
  EXPECT_NE(viewer->script(badge_shown), json(true));
  // With its module installed the host lets the viewer in.
  host->install_helper_files();
  join_from_the_card();
  if (HasFatalFailure()) return;
  EXPECT_EQ(viewer->script("return document.querySelector('" + card + "').textContent"), viewer->text("conn.action.leaveVpn"));
  EXPECT_EQ(viewer->call("join_vpn_network", {{"targetId", *host_id}}), err("session_exists"));
  const auto& vns = net.viewer.name();
  ASSERT_TRUE(eventually([&] { return pings(vns, "192.168.95.2"); })) << log_lines(viewer->config());
  int code = -1;
  EXPECT_EQ(rig::run_in(vns, {"curl", "-s", "--max-time", "20", "http://192.168.95.2:8080/"}, &code),
            "hello from the lan device\n");

  // The Modules page: the tunnel module's network tab draws the strip and lists the devices.
  viewer->script("_appRef.navigate('store'); return 1");
  ASSERT_TRUE(viewer->click("[data-store-item=\"vpn\"]"));
  ASSERT_TRUE(viewer->click("[data-store-tab=\"network\"]"));
  const std::string nodes = "return [...document.querySelectorAll('[data-store-block=\"map\"] [data-node]')]"
                            ".map(n => n.dataset.node + ':' + n.dataset.state).join(',')";
  ASSERT_TRUE(viewer->until(nodes + ".startsWith('me:ok,peer:ok,net:')")) << viewer->script(nodes);
  EXPECT_EQ(viewer->script("return [...document.querySelectorAll('[data-branch]')].map(b => b.textContent).join(',')"),
            "192.168.95.0/24");
  const auto row = [](const std::string& mac) { return "tr[data-row=\"" + std::string(mac) + "\"]"; };
  const auto local_cell = [&](const std::string& mac) {
    return viewer->script("const r = document.querySelector(arguments[0]); return r ? r.cells[2].textContent : null",
                          json::array({row(mac)}));
  };
  ASSERT_TRUE(eventually([&] { return local_cell(kDevice) == json("192.168.95.2") && local_cell(kOther) == json("192.168.95.3"); }))
      << viewer->script("return JSON.stringify(_appRef.storeDetail.module.table)");

  // The dialog gives the device an address of its own: stored, routed, shown.
  const fs::path mappings = viewer->config() / "vpn_mappings.json";
  ASSERT_TRUE(viewer->click(row(kDevice)));
  ASSERT_TRUE(viewer->until("return !!document.querySelector('[data-netmap-dialog] [data-netmap-address]')"));
  EXPECT_EQ(viewer->script("return document.querySelector('[data-netmap-address]').placeholder"), "192.168.95.1");
  viewer->type("[data-netmap-address]", " 192.168.95.50 ");
  ASSERT_TRUE(viewer->click("[data-netmap-save]"));
  ASSERT_TRUE(viewer->until("return !document.querySelector('[data-netmap-dialog]')"))
      << viewer->script("return (document.querySelector('[data-netmap-error]') || {}).textContent");
  EXPECT_NE(file_text(mappings).find("192.168.95.50"), std::string::npos) << file_text(mappings);
  EXPECT_NE(file_text(mappings).find(kDevice), std::string::npos) << file_text(mappings);
  EXPECT_TRUE(eventually([&] { return local_cell(kDevice) == json("192.168.95.50"); }));
  EXPECT_TRUE(eventually([&] { return pings(vns, "192.168.95.50"); }));

  // The commands' own refusals, through the program.
  const json mac = {{"mac", kDevice}};
  const auto map_to = [&](const std::string& address) {
    return viewer->call("vpn_map_device", {{"mac", kDevice}, {"address", address}});
  };
  EXPECT_EQ(viewer->call("vpn_refresh_devices"), kNull);
  const auto options = viewer->call("vpn_device_options", mac).value_or(json());
  EXPECT_EQ(options["ok"]["prefix"], "192.168.95.0/24") << options.dump();
  EXPECT_EQ(options["ok"]["current"], "192.168.95.50");
  EXPECT_EQ(options["ok"]["deviceAddress"], "192.168.95.2");
  EXPECT_EQ(options["ok"]["assigned"], false);
  EXPECT_EQ(map_to("192.168.95"), err("invalid_address"));
  EXPECT_EQ(map_to("10.95.9.9"), err("address_out_of_range"));
  EXPECT_EQ(map_to("192.168.95.255"), err("address_reserved"));
  EXPECT_EQ(viewer->call("vpn_map_device", {{"mac", "02:95:00:00:00"}, {"address", "192.168.95.9"}}), err("invalid_mac"));
  ASSERT_TRUE(viewer->call("module_setting_set", {{"key", "vpn"}, {"settingKey", "reassignOnConflict"}, {"value", false}})
                  .value_or(json())
                  .contains("ok"));
  EXPECT_EQ(map_to("192.168.95.3"), err("address_taken"));
  ASSERT_TRUE(viewer->call("module_setting_set", {{"key", "vpn"}, {"settingKey", "reassignOnConflict"}, {"value", true}})
                  .value_or(json())
                  .contains("ok"));
  // Moved to the lowest free address instead: its own, as the other holds .3.
  EXPECT_EQ(map_to("192.168.95.3"), json({{"ok", "192.168.95.2"}}));
  EXPECT_TRUE(eventually([&] { return local_cell(kDevice) == json("192.168.95.2"); }));

  // The dialog removes the assignment again.
  ASSERT_TRUE(viewer->click(row(kDevice)));
  ASSERT_TRUE(viewer->click("[data-netmap-dialog] [data-netmap-clear]"));
  ASSERT_TRUE(viewer->until("return !document.querySelector('[data-netmap-dialog]')"));
  EXPECT_EQ(file_text(mappings).find(kDevice), std::string::npos) << file_text(mappings);
  EXPECT_EQ(viewer->call("vpn_device_options", mac).value_or(json())["ok"]["current"], nullptr);
  EXPECT_TRUE(eventually([&] { return pings(vns, "192.168.95.2"); }));

  // Leave from the card: the badge, the card and its routes go.
  viewer->script("_appRef.navigate('connections'); return 1");
  ASSERT_TRUE(viewer->until("return !!document.querySelector('" + card + "') && document.querySelector('" + card +
                            "').textContent === t('conn.action.leaveVpn')"));
  ASSERT_TRUE(viewer->click(card));
  EXPECT_TRUE(viewer->until("const li = " + badge +
                            "; const b = li && li.querySelector('[data-vpn-badge]'); return !!b && b.style.display === 'none'",
                            60s));
  EXPECT_TRUE(viewer->until("return document.querySelector('" + card + "').textContent === t('conn.action.joinVpn')"));
  EXPECT_TRUE(eventually([&] {
    return net.viewer.ip({"route", "show", "192.168.95.0/24"}).value_or("x").empty() &&
           net.viewer.ip({"-o", "link", "show", "type", "tun"}).value_or("x").empty();
  })) << net.viewer.ip({"route"}).value_or("");
  EXPECT_FALSE(pings(vns, "192.168.95.2"));
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"vpn_refresh_devices", json::object()},
           {"vpn_device_options", mac},
           {"vpn_map_device", {{"mac", kDevice}, {"address", "192.168.95.9"}}},
           {"vpn_unmap_device", {{"mac", "not a mac"}}}}) {
    EXPECT_EQ(viewer->call(command, args), err("vpn_not_connected")) << command;
  }

  // Joined again, the host's Connections page cuts the tunnel: the viewer's
  // tunnel, its routes and its card's badge go, without a kick. The viewer
  // closes a session that was for the tunnel alone, so its row goes as well.
  join_from_the_card();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return pings(vns, "192.168.95.2"); })) << log_lines(viewer->config());
  host->script("_appRef.navigate('connections'); return 1");
  const std::string cut = "[data-active] [data-cut=vpn]";
  ASSERT_TRUE(host->until("const b = document.querySelector('" + cut + "'); return !!b && b.offsetParent !== null &&"
                          " b.parentElement.querySelector('.badge-success').offsetParent !== null",
                          30s))
      << host->script("return JSON.stringify(_appRef.activeConnections)");
  ASSERT_TRUE(host->click(cut));
  EXPECT_TRUE(host->until("return [...document.querySelectorAll('.toast-title')].some(m => m.textContent === t('toast.vpnCut'))"))
      << host->script("return document.querySelector('.toast-container').textContent");
  EXPECT_TRUE(eventually([&] {
    return net.viewer.ip({"route", "show", "192.168.95.0/24"}).value_or("x").empty() &&
           net.viewer.ip({"-o", "link", "show", "type", "tun"}).value_or("x").empty();
  })) << net.viewer.ip({"route"}).value_or("");
  EXPECT_FALSE(pings(vns, "192.168.95.2"));
  EXPECT_TRUE(viewer->until("return document.querySelector('" + card + "').textContent === t('conn.action.joinVpn')", 60s));
  const std::string host_log = file_text(host->config() / "talvenor.log");
  EXPECT_NE(host_log.find("[WebRTC] vpn kanali kesildi: " + viewer_uuid), std::string::npos) << log_lines(host->config());
  EXPECT_EQ(host_log.find("deviceKicked"), std::string::npos) << "a cut is not a kick";
}

}  // namespace
}  // namespace talvenor::vpn
