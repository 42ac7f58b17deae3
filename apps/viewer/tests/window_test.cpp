// TalvenorViewer as a second process on a private X server, driven by a
// scripted desktop side: the control connection, the ring handed over by the
// real rendezvous service, the picture on screen, re-attaching and the end.
#include "desk_side.h"

#include "../../desktop/tests/capture/xvfb.h"
#include "process.h"

#include "talvenor/shm/surface.h"
#include "viewer_engine/rendezvous.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace talvenor::viewer::test {
namespace {

using namespace std::chrono_literals;

// Polls `ok` until it holds, for at most a generous deadline.
template <typename F>
bool eventually(F ok, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// Three slots; each slot's left and right halves in the given colours (0xRRGGBB).
struct Ring {
  std::vector<shm::Surface> surfaces;
  Ring(std::uint32_t w, std::uint32_t h, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& colours) {
    for (const auto& [left, right] : colours) {
      auto s = shm::Surface::create(w, h);
      if (!s) throw std::runtime_error(s.error());
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint32_t c = x < w / 2 ? left : right;
          auto* p = s->data() + std::size_t(y) * s->stride() + std::size_t(x) * 4;
          p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = (c >> 16) & 0xFF, p[3] = 0xFF;
        }
      surfaces.push_back(std::move(*s));
    }
  }
  void hand_to(viewer_engine::RendezvousServer& server) const {
    std::vector<viewer_engine::SlotRecord> records;
    std::vector<int> fds;
    for (const auto& s : surfaces) {
      records.push_back({s.id(), s.width(), s.height(), s.stride()});
      fds.push_back(s.fd());
    }
    server.set_ports(records, fds);
  }
  nlohmann::json ids() const {
    auto out = nlohmann::json::array();
    for (const auto& s : surfaces) out.push_back(s.id());
    return out;
  }
};

nlohmann::json init_line(std::uint32_t w, std::uint32_t h, const nlohmann::json& slots, const std::string& rendezvous) {
  return {{"type", "init"}, {"width", w}, {"height", h}, {"sourceWidth", w}, {"sourceHeight", h}, {"slots", slots},
          {"platform", "linux"}, {"rendezvous", rendezvous}, {"theme", "dark"}, {"accent", "green"}, {"lang", "en"},
          {"targetName", "Ofis"}, {"os", "linux"}, {"rules", nlohmann::json::object()}};
}

class ViewerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new capture::test::Xvfb(1280, 800); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  std::unique_ptr<talvenor::test::Child> start_viewer(std::uint16_t port, const std::string& token) {
    std::map<std::string, std::string> env{{"DISPLAY", x_->name()}, {"HOME", home_.path().string()},
                                           {"XDG_RUNTIME_DIR", home_.path().string()}, {"TALVENOR_VIEWER_TOKEN", token},
                                           {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> args{"--port",  std::to_string(port), "--token", "env:TALVENOR_VIEWER_TOKEN", "--target", "111",
                                  "--name",  "Ofis Mac",           "--theme", "dark",  "--accent", "green",
                                  "--pinned", "0",                 "--hud",   "0",     "--audio",  "1",
                                  "--lang",  "en"};
    return std::make_unique<talvenor::test::Child>(TALVENOR_VIEWER, args, env);
  }

  // Sends frames of `slot` until the screen shows both colours in quantity.
  bool shows(Desk& desk, int slot, std::uint32_t left, std::uint32_t right, std::uint64_t& seq) {
    return eventually([&] {
      desk.send({{"type", "frame"}, {"slot", slot}, {"seq", ++seq}, {"recvUs", 0}});
      auto shot = Screenshot::take(x_->name());
      last_ = shot;
      return shot.count(left) > 4000 && shot.count(right) > 4000;
    });
  }
  void keep_screenshot(const std::string& name) {
    const auto dir = std::filesystem::path(TALVENOR_ARTEFACTS);
    std::filesystem::create_directories(dir);
    last_.save_ppm((dir / (name + ".ppm")).string());
  }

  static capture::test::Xvfb* x_;
  talvenor::test::TempDir home_;
  Screenshot last_;
};

capture::test::Xvfb* ViewerWindowTest::x_ = nullptr;

constexpr std::uint32_t kRed = 0xE02020, kBlue = 0x2040E0, kGreen = 0x20C040, kYellow = 0xE0D020, kMagenta = 0xC020C0,
                        kCyan = 0x20C0C0;

TEST_F(ViewerWindowTest, ShowsTheRingSwitchesTexturesAndEndsWithTheDesktop) {
  Desk desk;
  auto viewer = start_viewer(desk.port(), "tok-42");
  ASSERT_TRUE(desk.accept(60s));
  auto hello = desk.read_line(30s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, R"({"type":"hello","token":"tok-42","scale":1.0})");
  auto focus = desk.wait_for("focus", 30s);
  ASSERT_TRUE(focus);
  EXPECT_TRUE((*focus)["on"].get<bool>());
  ASSERT_TRUE(desk.wait_for("heartbeat", 30s));

  auto server = viewer_engine::RendezvousServer::start(viewer_engine::service_name("111"), viewer->pid());
  ASSERT_TRUE(server) << server.error();
  Ring first(320, 180, {{kRed, kBlue}, {kGreen, kYellow}, {kRed, kRed}});
  first.hand_to(**server);
  desk.send(init_line(320, 180, first.ids(), (*server)->name()));
  std::uint64_t seq = 0;
  ASSERT_TRUE(shows(desk, 0, kRed, kBlue, seq)) << "slot 0 never appeared";
  keep_screenshot("viewer-window-slot0");
  ASSERT_TRUE(shows(desk, 1, kGreen, kYellow, seq));
  EXPECT_LT(last_.count(kRed), 100u);
  // The window fitted itself to the picture.
  auto fit = desk.wait_for("input", 30s);
  ASSERT_TRUE(fit);
  EXPECT_NE(fit->dump().find("sigdirma: kaynak 320x180"), std::string::npos) << fit->dump();

  // A new ring of another size: the new texture shows from the next frame on.
  Ring second(160, 90, {{kMagenta, kCyan}, {kMagenta, kCyan}, {kMagenta, kCyan}});
  second.hand_to(**server);
  desk.send(init_line(160, 90, second.ids(), (*server)->name()));
  ASSERT_TRUE(shows(desk, 2, kMagenta, kCyan, seq));
  EXPECT_GE((*server)->replies(), 2u);

  // A ring nobody hands over: the channel error covers the picture.
  desk.send(init_line(160, 90, second.ids(), "app.talvenor.desktop.viewer.nobody"));
  ASSERT_TRUE(eventually([&] {
    desk.send({{"type", "frame"}, {"slot", 0}, {"seq", ++seq}});
    auto shot = Screenshot::take(x_->name());
    last_ = shot;
    return shot.count(kMagenta) < 100;
  }));
  keep_screenshot("viewer-window-channel-error");

  // The desktop program goes away: the viewer ends with code 0.
  desk.close_connection();
  auto result = viewer->wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.signaled);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace talvenor::viewer::test
