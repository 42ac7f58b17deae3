// The host's desktop behind a host peer session, on a private X server: a
// copy on the host reaches the viewer and the viewer's clipboard lands in
// the host's selection; a text entry focused on the host is told to the
// viewer through the accessibility bus; keys go to a focused viewer window
// only for a device allowed to forward them.
#include <gtest/gtest.h>
#include "talvenor/built_path.h"

#include <glib.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "../host_session/fixture.h"
#include "base/paths.h"
#include "clipboard/state.h"
#include "clipboard/watcher.h"
#include "clipboard/x11_pasteboard.h"
#include "identity/audit.h"
#include "input/focused_route.h"
#include "input/state.h"
#include "process.h"
#include "settings/settings.h"
#include "text_focus/state.h"
#include "text_focus/text_focus.h"
#include "viewer_peer.h"
#include "x_fixture.h"

namespace talvenor::peer_session {
namespace {

using testing::Json;
using testing::ViewerPeer;
using namespace std::chrono_literals;

class HostPeerDesktop : public ::testing::Test {
 protected:
  std::unique_ptr<ViewerPeer> connect(const std::string& key, bool text_focus = false) {
    HostSetup setup;
    setup.key = key;
    setup.peer_device_id = key;
    setup.server = state_.state;
    if (text_focus) {
      wire::WireCapabilities caps;
      caps.text_focus = true;
      setup.capabilities = caps;
    }
    return std::make_unique<ViewerPeer>(host_rt_, viewer_rt_, std::move(setup));
  }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", x_.name()}, {"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}};
  }
  // xclip keeps serving in the background until another client takes over.
  void copy_with_xclip(const std::string& content) {
    const auto file = dir_.path() / "in";
    std::ofstream(file, std::ios::binary) << content;
    const auto r = test::run_process(
        "/bin/sh", {"-c", "xclip -selection clipboard -t UTF8_STRING -i '" + file.string() + "' >/dev/null 2>&1"},
        env(), 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string paste_with_xclip() const {
    return test::run_process("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, env(), 20s).out;
  }

  clipboard::State clipboard_state_;  // the history both ends write
  test::Xvfb x_;
  test::TempDir dir_;
  host_session::testing::StateFixture state_;
  rt::Runtime host_rt_{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  webrtc::testing::Runtime viewer_rt_{2};
};

TEST_F(HostPeerDesktop, ClipboardRoundTripOverTheSessionsChannels) {
  auto board = clipboard::os::open_x11_pasteboard(x_.name());
  ASSERT_TRUE(board);
  clipboard::os::install(board);
  clipboard::set_baseline();
  clipboard::spawn_watcher(host_rt_, rt::default_clock());
  auto viewer = connect("viewer-clip");
  ASSERT_TRUE(viewer->wait_type("hello")) << "the session is up";

  copy_with_xclip("copied on the host");
  auto changed = viewer->wait_type("clipboardChanged", 60s);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["preview"], "copied on the host");
  EXPECT_FALSE(changed->contains("own"));
  viewer->send({{"type", "clipboardGet"}, {"id", (*changed)["id"]}});
  auto content = viewer->wait_type("clipboardContent");
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["content"], "copied on the host");

  viewer->forget();
  viewer->send({{"type", "clipboardSet"}, {"content", "set by the viewer"}});
  auto ack = viewer->wait_type("clipboardAck");
  ASSERT_TRUE(ack) << "no acknowledgement";
  EXPECT_TRUE(test::XProbe::eventually([&] { return paste_with_xclip() == "set by the viewer"; }, 20s));
  // The viewer's own copy is announced back to it as its own, once.
  auto own = viewer->wait_type("clipboardChanged", 30s);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["id"], (*ack)["id"]);
  EXPECT_EQ((*own)["own"], true);
  clipboard::os::install(nullptr);
}

TEST_F(HostPeerDesktop, KeysGoToAFocusedViewerWindowOnlyForADeviceAllowedToForward) {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> published;
  auto windows = std::make_shared<input::ViewerWindows>();
  windows->web_windows = [] {
    return std::vector<std::pair<std::string, std::optional<bool>>>{{"main", true}, {"viewer-remote", true}};
  };
  windows->publish = [&](const std::string& label, nlohmann::json payload) {
    std::lock_guard lock(mu);
    published.emplace_back(label, std::move(payload));
  };
  input::State input_state;  // the windows the host routes to, for this test
  input::install_viewer_windows(windows);
  identity::audit::Log audit_log(identity::audit::LogOptions{[] { return identity::secret_store::open_key_file(base::config_dir()); }, {}});
  auto doc = *settings::load_settings();
  doc.device_settings["viewer-keys"].key_forwarding = true;
  ASSERT_TRUE(settings::save_settings(doc));

  const Json key{{"type", "keyPress"}, {"key", "q"}, {"code", "KeyQ"}};
  auto allowed = connect("viewer-keys");
  allowed->send(key);
  ASSERT_TRUE(webrtc::testing::eventually([&] {
    std::lock_guard lock(mu);
    return !published.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(published.front().first, "viewer-remote");
    EXPECT_EQ(published.front().second, key) << "passed on as it came";
  }
  allowed->send(key);
  ASSERT_TRUE(webrtc::testing::eventually([&] {
    std::lock_guard lock(mu);
    return published.size() == 2;
  }));
  // One audit row for the window the keys went to, not one per key.
  auto audited = identity::audit::get("viewer-keys");
  ASSERT_TRUE(audited);
  ASSERT_EQ(audited->f.size(), 1u);
  EXPECT_EQ(audited->f[0].o, 7);
  EXPECT_EQ(audited->f[0].p, "viewer-remote");

  auto other = connect("viewer-other");
  other->send(key);
  bool typed_here = false;
  for (int i = 0; i < 200 && !typed_here; ++i) {
    auto command = other->input().blocking_recv(100ms);
    typed_here = command && std::holds_alternative<wire::KeyPress>(command->message);
  }
  EXPECT_TRUE(typed_here) << "a device without the grant types on this host";
  EXPECT_FALSE(identity::audit::get("viewer-other")) << "nothing was forwarded for it";
  std::lock_guard lock(mu);
  EXPECT_EQ(published.size(), 2u);
  for (;;) {
    auto command = allowed->input().try_recv();
    if (!command) break;
    EXPECT_FALSE(std::holds_alternative<wire::KeyPress>(command->message)) << "a routed key is not typed here";
  }
}

// The accessibility bus of a desktop, made for the test: a bus daemon, the
// registry on it, and a GTK window with a text entry.
TEST_F(HostPeerDesktop, AFocusedTextEntryIsToldToTheViewerAndSoIsItsLoss) {
  text_focus::State focus;  // the channel between the accessibility source and the session
  test::WindowManager wm(x_.name());
  test::PrivateBus bus;
  ::setenv("AT_SPI_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  auto bus_env = env();
  bus_env["AT_SPI_BUS_ADDRESS"] = bus.address();
  bus_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  test::Child registry("/usr/libexec/at-spi2-registryd", {}, bus_env);
  ASSERT_TRUE(test::XProbe::eventually(
      [&] {
        const auto r = test::run_process("/usr/bin/dbus-send",
                                         {"--bus=" + bus.address(), "--print-reply", "--dest=org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                          "string:org.a11y.atspi.Registry"},
                                         bus_env, 5s);
        return r.out.find("boolean true") != std::string::npos;
      },
      30s))
      << "the registry did not come up";
  // The program's main loop, where GTK's accessibility bridge uses libatspi too.
  GMainLoop* toolkit = g_main_loop_new(g_main_context_default(), FALSE);
  std::thread toolkit_thread([toolkit] { g_main_loop_run(toolkit); });
  struct Ends {
    GMainLoop* loop;
    std::thread& thread;
    ~Ends() {
      g_main_loop_quit(loop);
      thread.join();
      g_main_loop_unref(loop);
    }
  } ends{toolkit, toolkit_thread};
  auto source = text_focus::AccessibilitySource::start(g_main_context_default());
  ASSERT_TRUE(source->wait_started());
  auto viewer = connect("viewer-focus", true);
  test::Child window(TALVENOR_FOCUS_WINDOW, {}, bus_env);
  ASSERT_TRUE(window.wait_for_stderr("ready", 30s)) << "the window did not become active";

  const auto focus_with = [&](bool editable) {
    return viewer->wait_for(
        [&](const Json& j) { return j.value("type", "") == "textFocus" && j.value("editable", !editable) == editable; },
        30s);
  };
  viewer->forget();
  window.signal(SIGUSR1);
  auto focused = focus_with(true);
  ASSERT_TRUE(focused) << "the viewer did not learn of the entry";
  EXPECT_EQ(*focused, Json::parse(R"({"editable":true,"secure":false,"type":"textFocus"})"));
  viewer->forget();
  window.signal(SIGUSR2);
  EXPECT_TRUE(focus_with(false)) << "nor of its loss";
}

}  // namespace
}  // namespace talvenor::peer_session
