// Two real programs, each with its own HOME, signed in to two accounts on the
// cloud stand-in and driven through WebKitWebDriver: the viewer connects to
// the host by its id, the host's page answers the prompt, the session comes
// up and its control channel starts the host's screen share; the host
// remembers the viewer, lets it in by that record the next time, and both
// sides end cleanly on a refusal, a disconnect and a kick.
#include "driver_http.h"
#include "talvenor/built_path.h"
#include "driven_program.h"
#include "process.h"
#include "standin.h"
#include "support/display.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#ifndef TALVENOR_PROGRAM
#error "TALVENOR_PROGRAM must name the program under test"
#endif

namespace talvenor::signaling {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test::free_port;
using test::http;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One program of its own HOME, signed in to `email`, under its own driver.
class Program : public test::PageDriver {
 public:
  Program(cloud::testing::StandIn& cloud, const std::string& email, const std::string& uuid, const std::string& name)
      : test::PageDriver([this](const std::string& method, const std::string& path, const std::optional<json>& body) {
          return http(port_, method, path, body);
        }),
        config_(home_.path() / ".talvenor") {
    test::write_signed_in_home(cloud, config_, email, uuid, name);
    auto env = test::app_env(home_.path());
    env["SSL_CERT_FILE"] = cloud.ca().string();
    env["TALVENOR_API_BASE"] = cloud.base();
    port_ = free_port();
    driver_.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port_)}, env);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!http(port_, "GET", "/status")) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the driver never answered");
      std::this_thread::sleep_for(50ms);
    }
    open(TALVENOR_PROGRAM);
    gather({"connection_request", "connection_request_done", "viewer:rejected"});
  }
  ~Program() {
    close();
    driver_->signal(SIGTERM);
    driver_->wait(20s);
  }

  const fs::path& config() const { return config_; }

 private:
  test::TempDir home_;
  fs::path config_;
  int port_ = 0;
  std::optional<test::Child> driver_;
};

using test::online_id;

// The session's own lines of a program's log, for a failure's message.
std::string log_lines(const fs::path& config) {
  std::istringstream in(file_text(config / "talvenor.log"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (const char* mark : {"Session", "WebRTC", "Share", "share", "VIDEO", "DC-", "Viewer", "ERROR", "WARN"}) {
      if (line.find(mark) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out.size() > 12000 ? out.substr(out.size() - 12000) : out;
}

const json kOk = {{"ok", nullptr}};

TEST(SignalingInThePrograms, AViewerReachesTheHostThroughTheServiceAndBothEndCleanly) {
  webview::test::display(true);
  cloud::testing::StandIn cloud;
  const std::string host_uuid = "aaaaaaaa-0000-0000-0000-000000000001";
  const std::string viewer_uuid = "bbbbbbbb-0000-0000-0000-000000000002";
  Program host(cloud, "host@example.test", host_uuid, "Signaling host");
  Program viewer(cloud, "viewer@example.test", viewer_uuid, "Signaling viewer");
  std::optional<std::string> host_id, viewer_id;
  ASSERT_TRUE(eventually([&] {
    host_id = online_id(cloud, host_uuid);
    viewer_id = online_id(cloud, viewer_uuid);
    return host_id && viewer_id;
  })) << "both programs registered with the signaling service";

  // Another account: the host's page is asked, and its answer decides.
  const int refused = viewer.start("connect_to_device", {{"targetId", *host_id}});
  ASSERT_TRUE(eventually([&] { return host.events("connection_request").size() == 1; }));
  const json prompt = host.events("connection_request")[0];
  EXPECT_EQ(prompt["fromId"], *viewer_id);
  EXPECT_EQ(prompt["verified"]["sameAccount"], false);
  EXPECT_EQ(host.call("respond_connection_request", {{"fromId", *viewer_id}, {"accepted", false}}), kOk);
  EXPECT_EQ(viewer.outcome(refused), json({{"err", "rejected"}}));
  EXPECT_EQ(host.call("get_connected_devices", json::object()), json({{"ok", json::array()}}));

  const int accepted = viewer.start("connect_to_device", {{"targetId", *host_id}});
  ASSERT_TRUE(eventually([&] { return host.events("connection_request").size() == 2; }));
  EXPECT_EQ(host.call("respond_connection_request", {{"fromId", *viewer_id}, {"accepted", true}}), kOk);
  ASSERT_EQ(viewer.outcome(accepted), kOk);

  // The session comes up over the relayed offer, answer and candidates, and
  // its control channel carries the viewer's share request and the host's
  // answer. The share request is repeated until the channel, which may still
  // be opening, has taken it.
  const std::string started = "[ViewerSession] screenShareStarted alindi (" + *host_id + ")";
  ASSERT_TRUE(eventually([&] {
    (void)viewer.call("viewer_send", {{"targetId", *host_id},
                                      {"message", json({{"type", "startScreenShare"}, {"touchpadWidth", 640},
                                                        {"touchpadHeight", 360}, {"scaleFactor", 1.0}, {"quality", 60},
                                                        {"fps", 15}, {"fullScreen", true}})
                                                      .dump()}});
    return file_text(viewer.config() / "talvenor.log").find(started) != std::string::npos;
  })) << "host:\n" << log_lines(host.config()) << "viewer:\n" << log_lines(viewer.config());
  const json connected = host.call("get_connected_devices", json::object()).value_or(json());
  ASSERT_EQ(connected["ok"].size(), 1u) << connected.dump();
  EXPECT_EQ(connected["ok"][0]["is_p2p"], true);

  // The host remembers the viewer as an incoming connection; the viewer the
  // host as an outgoing one.
  ASSERT_TRUE(eventually([&] { return file_text(host.config() / "recent_connections.json").find(*viewer_id) != std::string::npos; }));
  const json recent = host.call("get_recent_connections", json::object()).value_or(json());
  ASSERT_EQ(recent["ok"].size(), 1u) << recent.dump();
  EXPECT_EQ(recent["ok"][0]["lastDirection"], "incoming");
  ASSERT_TRUE(eventually([&] { return file_text(viewer.config() / "recent_connections.json").find(*host_id) != std::string::npos; }));

  // The viewer leaves: the host's session and slot go.
  EXPECT_EQ(viewer.call("disconnect_viewer", {{"targetId", *host_id}}), kOk);
  ASSERT_TRUE(eventually([&] { return host.call("get_connected_devices", json::object()) == json({{"ok", json::array()}}); }));

  // Let in by its record: no prompt this time.
  EXPECT_EQ(host.call("set_recent_permissions", {{"talvenorId", *viewer_id}, {"permissions", {{"allowAll", true}}}}),
            json({{"ok", true}}));
  ASSERT_EQ(viewer.call("connect_to_device", {{"targetId", *host_id}}), kOk);
  EXPECT_EQ(host.events("connection_request").size(), 2u);
  ASSERT_TRUE(eventually([&] { return host.call("get_connected_devices", json::object()).value_or(json())["ok"].size() == 1; }));

  // The host kicks it: the session ends on both sides.
  const std::string key = host.call("get_connected_devices", json::object()).value()["ok"][0]["device_id"];
  EXPECT_EQ(host.call("kick_active_device", {{"deviceId", key}}), kOk);
  ASSERT_TRUE(eventually([&] { return host.call("get_connected_devices", json::object()) == json({{"ok", json::array()}}); }));
  // Gone on the viewer's side too: its session closed once per ending.
  const std::string closed = "[ViewerSession] kapatildi (" + *host_id + ")";
  ASSERT_TRUE(eventually([&] {
    const std::string log = file_text(viewer.config() / "talvenor.log");
    std::size_t n = 0;
    for (auto at = log.find(closed); at != std::string::npos; at = log.find(closed, at + 1)) ++n;
    return n >= 2;
  })) << "the viewer's session for the host ended";
}

}  // namespace
}  // namespace talvenor::signaling
