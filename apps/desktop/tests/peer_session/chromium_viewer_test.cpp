// Headless Chromium, a browser no one here wrote, as the LAN viewer of the
// program's host: it pairs over the WebSocket (through the test, which
// relays the signaling), answers the host's offer, decodes the H.264 track
// of the real screen engine and talks the control protocol on "control".
#include "peer_session/host_peer.h"
#include "talvenor/built_path.h"

#include "../lan/client.h"
#include "host_rig.h"
#include "support/child_process.h"
#include "support/peer_pair.h"
#include "support/runtime.h"
#include "support/signaling_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace talvenor::peer_session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::HostRig;
using webrtc::testing::ChildProcess;
using webrtc::testing::eventually;

const std::string kPeers = std::string(TALVENOR_SOURCE_DIR) + "/tools/webrtc-peers";

constexpr std::uint32_t kBackground = 0x2060C0;
constexpr std::uint32_t kRed = 0xD02020;
constexpr std::uint32_t kGreen = 0x20C040;

// The test between the LAN socket and the browser's signaling socket, with
// what the page reported.
struct Relay {
  Relay(lan::testing::ViewerClient& socket, webrtc::testing::SignalingServer& server) : ws(socket), page(server) {}

  lan::testing::ViewerClient& ws;
  webrtc::testing::SignalingServer& page;
  std::vector<std::string> control;  // texts the host sent on "control"
  std::vector<Json> channels;
  std::optional<Json> media;
  std::optional<Json> pixels;
  std::vector<std::string> errors;

  // Moves signaling both ways and collects reports until `done` or the deadline.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (auto m = ws.next(10ms); m && !m->binary) {
        auto j = m->json();
        if (j.value("type", "") == "ice" && j["candidate"].is_string()) {
          page.send({{"type", "candidate"}, {"candidate", Json::parse(j["candidate"].get<std::string>())}});
        }
      }
      while (auto r = page.next(5ms)) {
        const auto type = r->value("type", "");
        if (type == "answer") ws.send(Json{{"type", "answer"}, {"sdp", (*r)["sdp"]}}.dump());
        if (type == "candidate" && !(*r)["candidate"].is_null()) {
          ws.send(Json{{"type", "ice"}, {"candidate", (*r)["candidate"].dump()}}.dump());
        }
        if (type == "control") control.push_back((*r)["text"].get<std::string>());
        if (type == "channel") channels.push_back(*r);
        if (type == "media") media = *r;
        if (type == "pixels") pixels = *r;
        if (type == "error") errors.push_back((*r)["text"].get<std::string>());
      }
    }
    return done();
  }

  std::optional<Json> control_of(const std::string& type) const {
    for (const auto& text : control) {
      auto j = Json::parse(text, nullptr, false);
      if (!j.is_discarded() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
  }
};

bool near(const Json& rgb, std::uint32_t want) {
  const int r = static_cast<int>(want >> 16 & 0xFF), g = static_cast<int>(want >> 8 & 0xFF),
            b = static_cast<int>(want & 0xFF);
  // Colour conversion and 4:2:0 chroma move a flat area's colour only a little.
  return std::abs(rgb[0].get<int>() - r) <= 40 && std::abs(rgb[1].get<int>() - g) <= 40 &&
         std::abs(rgb[2].get<int>() - b) <= 40;
}

TEST(ChromiumViewer, DecodesTheScreenAndSpeaksTheControlProtocol) {
  ASSERT_TRUE(std::filesystem::exists(kPeers + "/node_modules/playwright-core"))
      << "the browser peers' npm packages are missing: run scripts/install-deps";
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is not installed";

  HostRig rig(320, 240, "peer-chromium");
  rig.painter.fill(0, 0, 320, 240, kBackground);
  rig.painter.fill(0, 0, 160, 120, kRed);
  rig.painter.fill(160, 120, 160, 120, kGreen);
  rig.start();
  webrtc::testing::SignalingServer page;
  ChildProcess browser({"node", kPeers + "/chromium-viewer.mjs", fmt::format("ws://127.0.0.1:{}", page.port())});
  ASSERT_TRUE(browser.started());
  ASSERT_TRUE(page.wait_connected(60s)) << "chromium never reached the signaling server";

  // The SCTP stack and GLib's globals are the process's, made once by its
  // first connection: a connection made and closed first, so that what
  // follows counts the session's own.
  {
    webrtc::testing::Runtime warm_rt{1};
    auto pair = webrtc::testing::make_pair(warm_rt);
    auto channel = pair->a->create_data_channel("warm").value();
    webrtc::testing::Latch<bool> opened;
    channel->on_open([&] { opened.set(true); });
    ASSERT_FALSE(webrtc::testing::negotiate(*pair));
    ASSERT_TRUE(opened.wait());
    pair->a->close();
    pair->b->close();
  }
  // What the process holds before the viewer comes.
  const auto tasks_before = PeerSession::live_tasks();
  const auto threads_before = testing::thread_count();
  const auto fds_before = testing::fd_count();
  const auto threads_named = testing::describe("/proc/self/task", true);
  const auto fds_named = testing::describe("/proc/self/fd", false);

  auto ws_owner = std::make_unique<lan::testing::ViewerClient>();
  auto& ws = *ws_owner;
  ASSERT_TRUE(eventually([&] { return ws.connect("127.0.0.1", rig.fixture.state->ws_port(), 200ms); }));
  const Json caps = {{"codecs", {"h264", "jpeg"}}, {"hostState", false}};
  ws.send(Json{{"type", "pair"}, {"deviceName", "Browser"}, {"pin", rig.fixture.state->pin()},
               {"deviceId", "viewer-chromium"}, {"capabilities", caps}}
              .dump());
  ASSERT_TRUE(ws.next_of("pairResponse").value()["success"].get<bool>());
  auto offer = ws.next_of("offer", 15s);
  ASSERT_TRUE(offer);
  page.send({{"type", "offer"}, {"sdp", (*offer)["sdp"]}});

  Relay relay(ws, page);
  ASSERT_TRUE(relay.pump([&] { return relay.control_of("hello").has_value(); }, 60s))
      << "no hello on \"control\"; errors: " << Json(relay.errors).dump();
  ASSERT_TRUE(relay.pump([&] { return relay.channels.size() >= 2; }, 10s));
  for (const auto& c : relay.channels) {
    EXPECT_TRUE(c["label"] == "control" || c["label"] == "file") << c.dump() << ": no tunnel on a general session";
    EXPECT_TRUE(c["ordered"].get<bool>());
  }

  const Json share = {{"type", "startScreenShare"}, {"touchpadWidth", 320}, {"touchpadHeight", 240},
                      {"scaleFactor", 1.0}, {"quality", 70}, {"fps", 30}, {"fullScreen", true}, {"capabilities", caps}};
  page.send({{"type", "send"}, {"text", share.dump()}});
  ASSERT_TRUE(relay.pump([&] { return relay.control_of("screenShareStarted").has_value(); }, 20s));
  const auto started = *relay.control_of("screenShareStarted");
  EXPECT_EQ(started["codec"], "h264");
  EXPECT_EQ(started["transport"], "videoTrack");

  ASSERT_TRUE(relay.pump([&] { return relay.media && (*relay.media)["framesDecoded"].get<int>() >= 20; }, 60s))
      << (relay.media ? relay.media->dump() : "no media report");
  EXPECT_EQ((*relay.media)["codec"], "video/H264");
  EXPECT_EQ((*relay.media)["frameWidth"], 320);
  EXPECT_EQ((*relay.media)["frameHeight"], 240);

  // The decoded picture is the screen: the red and green areas and the
  // background where they were drawn.
  const Json points = {{0.25, 0.25}, {0.75, 0.75}, {0.75, 0.25}, {0.25, 0.75}};
  std::optional<std::chrono::steady_clock::time_point> asked;
  ASSERT_TRUE(relay.pump(
      [&] {
        if (relay.pixels) {
          const auto& v = (*relay.pixels)["values"];
          if (v.size() == 4 && near(v[0], kRed) && near(v[1], kGreen) && near(v[2], kBackground) &&
              near(v[3], kBackground)) {
            return true;
          }
        }
        if (!asked || std::chrono::steady_clock::now() - *asked > 250ms) {
          asked = std::chrono::steady_clock::now();
          page.send({{"type", "probe"}, {"points", points}});
        }
        return false;
      },
      20s))
      << (relay.pixels ? relay.pixels->dump() : "no picture");

  // The host pings on "control"; the page's pong is measured by the host.
  ASSERT_TRUE(relay.pump([&] { return relay.control_of("ping").has_value(); }, 30s));
  EXPECT_TRUE(relay.pump([&] { return rig.fixture.state->lan_ping("viewer-chromium").has_value(); }, 30s));

  // The session is killed mid-stream: the LAN connection that owns it goes
  // while the browser still watches. Every thread, task and socket the
  // session had goes with it.
  ws_owner.reset();
  ASSERT_TRUE(eventually([&] { return rig.fixture.state->clients().empty(); }, 20s));
  ASSERT_TRUE(eventually([&] { return !rig.host->engine()->has_client("viewer-chromium"); }, 20s));
  EXPECT_TRUE(eventually([&] { return PeerSession::live_tasks() == tasks_before; }, 20s));
  EXPECT_TRUE(eventually([&] { return testing::thread_count() <= threads_before; }, 20s))
      << testing::thread_count() << " threads, " << threads_before << " before\nnow: "
      << testing::describe("/proc/self/task", true) << "\nbefore: " << threads_named;
  EXPECT_TRUE(eventually([&] { return testing::fd_count() <= fds_before; }, 20s))
      << testing::fd_count() << " descriptors, " << fds_before << " before\nnow: "
      << testing::describe("/proc/self/fd", false) << "\nbefore: " << fds_named;

  page.send({{"type", "quit"}});
  EXPECT_EQ(browser.wait(30s), 0);
}

}  // namespace
}  // namespace talvenor::peer_session
