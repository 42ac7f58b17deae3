// TalvenorViewer in a Wayland session: a window of the Wayland display (not
// of Xwayland), driven by a scripted desktop side and by a user's pointer and
// keyboard through the compositor, with the same messages as on X.
#include "desk_side.h"
#include "talvenor/built_path.h"

#include "capture/portal_session.h"
#include "platform/platform.h"
#include "platform/wayland_platform.h"
#include "process.h"
#include "talvenor/shm/surface.h"
#include "viewer_engine/rendezvous.h"
#include "wayland_desktop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace talvenor::viewer::test {
namespace {

using namespace std::chrono_literals;
using capture::portal::RemoteDesktopSession;

// One test runs the whole exchange in order. A private desktop and a granted portal session come
// first, then the viewer process, and then a ring of painted surfaces, whose ids the init line
// names. From there each check drives the pointer or keyboard through the session and reads the
// viewer's reply from the control connection with next_input. That helper also sends frames while
// it waits and drops lines that do not match, so replies have to be awaited in the order they are
// caused.
constexpr std::uint32_t kRed = 0xE02020, kBlue = 0x2040E0;

// Three slots; each slot's left and right halves in the given colours.
struct Ring {
  std::vector<shm::Surface> surfaces;
  Ring(std::uint32_t w, std::uint32_t h, std::uint32_t left, std::uint32_t right) {
    for (int i = 0; i < 3; ++i) {
      auto s = shm::Surface::create(w, h);
      if (!s) throw std::runtime_error(s.error());
      // All pixels are written between begin_write and end_write, so the slot is marked as in use
      // while it is drawn.
      s->begin_write(std::chrono::seconds(1));
      for (std::uint32_t y = 0; y < s->height(); ++y) {
        for (std::uint32_t x = 0; x < s->width(); ++x) {
          const std::uint32_t c = x < s->width() / 2 ? left : right;
          // Rows are stepped by the stride, which may be larger than width times 4.
          std::uint8_t* p = s->data() + std::size_t(y) * s->stride() + std::size_t(x) * 4;
          // Bytes go blue, green, red, opaque alpha: 0xE02020 is stored as 20 20 E0 FF.
          p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = (c >> 16) & 0xFF, p[3] = 0xFF;
        }
      }
      s->end_write();
      surfaces.push_back(std::move(*s));
    }
  }
  // Records and descriptors are matched by index, so both are filled in the same pass. The
  // descriptors still belong to the surfaces, and the test keeps the ring alive until its end.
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

class WaylandViewerWindow : public ::testing::Test {
 protected:
  // Reads lines until an "input" line whose message satisfies `match`,
  // sending a frame now and then so the picture stays up.
  template <typename F>
  std::optional<nlohmann::json> next_input(Desk& desk, F match, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // The list is evaluated left to right, so the slot comes from the old count: the first frame
      // is slot 0 with seq 1, the next slot 1 with seq 2, and the fourth is slot 0 again.
      desk.send({{"type", "frame"}, {"slot", int(seq_ % 3)}, {"seq", ++seq_}, {"recvUs", 0}});
      // The short wait brings the loop back to send another frame when the viewer is silent.
      auto line = desk.read_line(200ms);
      if (!line) continue;
      // With exceptions off, a malformed line parses to a discarded value, which is no object and
      // is skipped.
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "input" && match(j["msg"])) return j["msg"];
    }
    return std::nullopt;
  }
  // Kept across calls, so frame numbers go on rising through the whole test.
  std::uint64_t seq_ = 0;
};

TEST_F(WaylandViewerWindow, AWaylandWindowThatTakesTheUsersPointerAndKeysAsOnX) {
  talvenor::test::WaylandDesktop desktop({talvenor::test::MonitorSize{1280, 720}});
  // The user's hands: the compositor's own input, granted through the portal.
  auto session = RemoteDesktopSession::create({.bus_address = desktop.bus_address(), .token_file = {}});
  {
    // The dialog is answered from a second thread because ensure_started waits on this one for the
    // user's consent.
    auto answered =
        std::async(std::launch::async, [&] { return desktop.answer_dialog(talvenor::test::WaylandDesktop::Answer::share); });
    const auto started = session->ensure_started(60s);
    ASSERT_EQ(answered.get(), "");
    ASSERT_TRUE(started) << started.error();
  }
  platform::WaylandPlatform hands_backend([&] { return session; }, nullptr, nullptr);
  platform::Platform hands(hands_backend);
  const std::uint32_t screen = capture::portal::display_id_of(session->streams().front().stable_id);

  Desk desk;
  talvenor::test::TempDir home;
  auto env = desktop.session_env({{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                                  {"TALVENOR_VIEWER_TOKEN", "tok-w"}});
  talvenor::test::Child viewer(TALVENOR_VIEWER,
                               {"--port", std::to_string(desk.port()), "--token", "env:TALVENOR_VIEWER_TOKEN", "--target",
                                "333", "--name", "Ofis", "--theme", "dark", "--accent", "green", "--pinned", "0", "--hud",
                                "0", "--audio", "0", "--lang", "en"},
                               env);
  ASSERT_TRUE(desk.accept(60s)) << viewer.stderr_so_far();
  ASSERT_TRUE(desk.wait_for("heartbeat", 30s));
  // The service needs the viewer's pid, so it starts after the process; "333" is the same target
  // as on the command line.
  auto server = viewer_engine::RendezvousServer::start(viewer_engine::service_name("333"), viewer.pid());
  ASSERT_TRUE(server) << server.error();
  Ring ring(320, 180, kRed, kBlue);
  // The ring is handed over before init is sent, so the slots are there when the viewer reads the
  // rendezvous name.
  ring.hand_to(**server);
  nlohmann::json init{{"type", "init"}, {"width", 320}, {"height", 180}, {"sourceWidth", 320}, {"sourceHeight", 180},
                      {"slots", ring.ids()}, {"platform", "linux"}, {"rendezvous", (*server)->name()},
                      {"theme", "dark"}, {"accent", "green"}, {"lang", "en"}, {"targetName", "Ofis"}, {"os", "linux"},
                      {"rules", nlohmann::json::parse(R"({"specialKeys":["Enter","Escape","Tab","Backspace"],
                          "fpsOptions":[30,60],"toolbar":{"heightPx":45,"triggerPx":8,"hideMs":200,"toastGapPx":12}})")}};
  desk.send(init);
  ASSERT_TRUE(next_input(desk, [](const nlohmann::json& m) { return m.value("line", "").starts_with("sigdirma"); }))
      << viewer.stderr_so_far();

  // A Wayland window: nothing of it on Xwayland, though DISPLAY is set.
  ::setenv("XAUTHORITY", desktop.xauthority().c_str(), 1);
  for (const auto& c : x_window_classes(desktop.x_display())) EXPECT_EQ(c.find("TalvenorViewer"), std::string::npos) << c;

  // Where the picture lies on the screen, from where the viewer says the
  // pointer is over it: the compositor places the window.
  auto moved_to = [&](double fx, double fy, std::chrono::seconds wait) -> std::optional<std::pair<double, double>> {
    // Takes fractions of the screen and returns fractions of the picture, or nothing if no move is
    // reported in time.
    EXPECT_TRUE(hands.move_cursor_to(screen, fx, fy));
    auto m = next_input(desk, [](const nlohmann::json& m) { return m.value("type", "") == "mouseMoveTo"; }, wait);
    if (!m) return std::nullopt;
    return std::pair{(*m)["x"].get<double>(), (*m)["y"].get<double>()};
  };
  std::optional<std::pair<double, double>> found;
  double sx = 0, sy = 0;
  for (double fy : {0.5, 0.35, 0.65, 0.2, 0.8}) {
    for (double fx : {0.5, 0.35, 0.65, 0.2, 0.8}) {
      // Once a point hits, the short circuit stops further moves, so sx and sy keep the hit's
      // screen pixels: 640 and 360 if the centre hits.
      if (!found && (found = moved_to(fx, fy, 1s))) sx = fx * 1280, sy = fy * 720;
    }
  }
  ASSERT_TRUE(found) << "the pointer never came over the picture\n" << viewer.stderr_so_far();
  const auto beside = moved_to((sx + 16) / 1280, (sy + 8) / 720, 5s);
  ASSERT_TRUE(beside);
  // Two known points give the picture's size in screen pixels: if 16 pixels move x from 0.50 to
  // 0.55, the picture is 320 wide.
  const double px_per_x = 16.0 / (beside->first - found->first), px_per_y = 8.0 / (beside->second - found->second);
  // Worked back from the first hit: with sx 640 at x 0.5 and a width of 320, the quarter lies at
  // 640 - 0.25 * 320 = 560.
  const double quarter_x = sx + (0.25 - found->first) * px_per_x, mid_y = sy + (0.5 - found->second) * px_per_y;
  const auto quarter = moved_to(quarter_x / 1280, mid_y / 720, 5s);
  ASSERT_TRUE(quarter);
  EXPECT_NEAR(quarter->first, 0.25, 0.02);
  EXPECT_NEAR(quarter->second, 0.5, 0.02);

  ASSERT_TRUE(hands.mouse_click("left", 1, false, false, false, false));
  auto down = next_input(desk, [](const nlohmann::json& m) { return m.value("button", "") == "leftDown"; });
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["clickCount"], 1);
  ASSERT_TRUE(next_input(desk, [](const nlohmann::json& m) { return m.value("button", "") == "leftUp"; }));

  ASSERT_TRUE(hands.text_input("h"));
  ASSERT_TRUE(hands.key_press("a", "KeyA", true, false, false, false, false));
  ASSERT_TRUE(hands.key_press("Enter", "", false, false, false, false, false));
  ASSERT_TRUE(hands.scroll(0, -1, false, 0));
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto m = next_input(desk, [](const nlohmann::json& m) {
      const auto t = m.value("type", "");
      return t == "typedText" || t == "keyPress" || t == "scroll";
    });
    ASSERT_TRUE(m) << "after " << i << ": " << viewer.stderr_so_far();
    auto o = *m;
    // Dropped because the expected lines do not fix the lock state.
    o.erase("capsLock");
    // The JSON object keeps its keys sorted, so the expected strings list theirs alphabetically.
    got.push_back(o.dump());
  }
  const std::vector<std::string> want{
      R"({"text":"h","type":"typedText"})",
      R"({"alt":false,"code":"KeyA","ctrl":true,"key":"a","meta":false,"shift":false,"type":"keyPress"})",
      R"({"alt":false,"code":"Enter","ctrl":false,"key":"Enter","meta":false,"shift":false,"type":"keyPress"})",
      R"({"dx":0,"dy":20,"pixel":true,"type":"scroll","viewer":true})"};
  EXPECT_EQ(got, want);

  // Losing the control connection is what ends the viewer, and it must count as a normal exit.
  desk.close_connection();
  const auto result = viewer.wait(60s);
  EXPECT_EQ(result.exit_code, 0) << talvenor::test::describe(result);
  session->close();
}

}  // namespace
}  // namespace talvenor::viewer::test
