// The host on a Wayland desktop, as a LAN viewer meets it: the screen through
// the portal session and PipeWire, and what the viewer and the permission
// rows say when the portal is missing or the user refuses.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../host_session/fixture.h"
#include "../support/process.h"
#include "capture/portal_session.h"
#include "client.h"
#include "commands/permissions.h"
#include "core/startup/lan_host.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"

namespace talvenor::lan {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The rows' state of one permission id.
std::string row_state(const nlohmann::ordered_json& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row["id"] == id) return row["state"].get<std::string>();
  }
  return "missing";
}

// The permission rows read the session type of the process.
class WaylandSessionEnv {
 public:
  WaylandSessionEnv() {
    if (const char* v = std::getenv("XDG_SESSION_TYPE")) saved_ = v;
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  }
  ~WaylandSessionEnv() {
    if (saved_) {
      ::setenv("XDG_SESSION_TYPE", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_SESSION_TYPE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The program's host on the portal road, asking the portal on `bus`, and one
// paired viewer.
struct WaylandHost {
  explicit WaylandHost(std::string bus)
      : fixture{host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}} {
    std::filesystem::create_directories(log_dir);
    core::startup::HostOptions options;
    options.state = fixture.state;
    options.server.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.server.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.codecs = screen_engine::HostList{{true, false, codec::CodecFamily::Jpeg}};
    options.capture_log_dir = log_dir;
    options.wayland = true;
    options.portal_bus = std::move(bus);
    options.portal_token_file = home.path() / "token";
    options.webrtc_upgrade = false;
    options.adjust_engine = [this](screen_engine::EngineEnv& env) {
      env.settings = [s = settings] { return std::shared_ptr<const settings::AppSettings>(s); };
      env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
    };
    fixture.state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
  }

  void pair(testing::ViewerClient& viewer, const std::string& id) {
    ASSERT_TRUE(viewer.connect("127.0.0.1", fixture.state->ws_port(), 5s));
    viewer.send(Json{{"type", "pair"}, {"deviceName", id}, {"pin", fixture.state->pin()}, {"deviceId", id}});
    ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
    ASSERT_TRUE(viewer.next_of("hello"));
  }

  static void share(testing::ViewerClient& viewer, unsigned width, unsigned height) {
    viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", width}, {"touchpadHeight", height},
                     {"scaleFactor", 1.0}, {"quality", 80}, {"fps", 15}});
  }

  ~WaylandHost() {
    host.reset();
    runtime.stop();
    runtime.join();
  }

  test::TempDir home;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  std::filesystem::path log_dir = std::filesystem::path(::testing::TempDir()) / "lan-wayland";
  host_session::testing::StateFixture fixture;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
};

// A Wayland session whose bus has no portal shares nothing, says why, and
// never falls back to the X picture; the host goes on serving.
TEST(WaylandHost, WithoutThePortalTheShareStopsWithItsCauseAndTheRowsAreDenied) {
  WaylandSessionEnv session_type;
  log::testing::CaptureLogs logs("info");
  test::PrivateBus bus;
  WaylandHost rig(bus.address());
  ASSERT_TRUE(rig.host->engine());
  EXPECT_EQ(row_state(commands::permissions::list(), "screen_recording"), "denied");
  EXPECT_EQ(row_state(commands::permissions::list(), "accessibility"), "denied");

  testing::ViewerClient viewer;
  rig.pair(viewer, "viewer-no-portal");
  ASSERT_FALSE(HasFatalFailure());
  for (int attempt = 0; attempt < 2; ++attempt) {
    WaylandHost::share(viewer, 640, 480);
    auto stopped = viewer.next_of("screenShareStopped", 20s);
    ASSERT_TRUE(stopped) << "attempt " << attempt;
    EXPECT_NE((*stopped)["reason"].get<std::string>().find("portal"), std::string::npos) << stopped->dump();
    EXPECT_TRUE(viewer.frames.empty()) << "no picture at all, not the black X one";
  }
  EXPECT_TRUE(logs.contains("capture provider: pipewire"));
  EXPECT_TRUE(logs.contains("no remote-desktop portal on the session bus"));
  // Still serving: another viewer pairs.
  testing::ViewerClient later;
  rig.pair(later, "viewer-later");
}

}  // namespace
}  // namespace talvenor::lan
