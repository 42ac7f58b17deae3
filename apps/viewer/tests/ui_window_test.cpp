// TalvenorViewer as a second process on a private X server with openbox,
// driven by a scripted desktop side and by XTest as a user's mouse and
// keyboard: the pinned toolbar over the real picture, the statistics overlay
// and a toast on screen, a toolbar click, and the menu bar's Disconnect.
#include "desk_side.h"
#include "talvenor/built_path.h"

#include "platform/x_fixture.h"
#include "process.h"

#include "talvenor/shm/surface.h"
#include "viewer_engine/rendezvous.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvenor::viewer::test {
namespace {

using namespace std::chrono_literals;

// Polls ok() until it returns true or the limit passes, then asks one last time, so a condition
// that turns true during the final sleep still counts. The limit is only looked at between calls,
// so a slow ok() can overrun it. ok() may run many times, so whatever it does beside checking is
// repeated.
template <typename F>
bool eventually(F ok, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// The user's hands on the X server, and where the viewer's window lies.
class Hands {
 public:
  explicit Hands(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // Throwing here means the destructor never runs, so XCloseDisplay is not handed a null
    // display.
    if (!dpy_) throw std::runtime_error("no display " + display);
  }
  ~Hands() { XCloseDisplay(dpy_); }
  void move(int x, int y) {
    // Screen -1 stands for the screen the pointer is on. Xlib buffers requests, so the XSync is
    // what gets the motion to the server before the caller goes on.
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
  }
  void click(int x, int y) {
    move(x, y);
    // Gives the viewer time to handle the motion before the press arrives.
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }
  void key(KeySym sym) {
    // XTest takes keycodes, not keysyms. Unlike a click, the key goes to whichever window has the
    // focus, so the right menu or window must already be active.
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }
  // The client window's rectangle on the root, of the first managed window.
  bool window(const talvenor::test::XProbe& probe, int& x, int& y, int& w, int& h) {
    const auto clients = probe.client_list();
    if (clients.empty()) return false;
    Window root = 0, child = 0;
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0, border = 0, depth = 0;
    // Under a window manager gx and gy are relative to the frame window, so only the size is used
    // from here. The root position comes from translating the client's own 0,0 below.
    if (!XGetGeometry(dpy_, clients.front(), &root, &gx, &gy, &gw, &gh, &border, &depth)) return false;
    if (!XTranslateCoordinates(dpy_, clients.front(), root, 0, 0, &x, &y, &child)) return false;
    w = static_cast<int>(gw);
    h = static_cast<int>(gh);
    return true;
  }

 private:
  Display* dpy_;
};

// Three surfaces of one solid colour. They must outlive their use by the viewer, as hand_to passes
// on descriptors while the surfaces stay here.
struct Ring {
  std::vector<shm::Surface> surfaces;
  Ring(std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    for (int i = 0; i < 3; ++i) {
      auto s = shm::Surface::create(w, h);
      if (!s) throw std::runtime_error(s.error());
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          // Rows are stride bytes apart, which need not equal w * 4. Bytes run blue, green, red,
          // alpha: 0x3070B0 is stored as B0 70 30 FF.
          auto* p = s->data() + std::size_t(y) * s->stride() + std::size_t(x) * 4;
          p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF, p[3] = 0xFF;
        }
      surfaces.push_back(std::move(*s));
    }
  }
  // The two lists run in parallel: entry i of both describes the same surface.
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

// The rule set sent with init. The toolbar's heightPx of 45 is relied on again in the test, by the
// ek=45 match, the picture probe and the click height, so these change together.
nlohmann::json rules() {
  auto rows = nlohmann::json::array();
  for (auto [label, field, format] : {std::tuple{"Codec", "codec", "codec"}, {"FPS", "fps", "fixed1"}, {"Bitrate", "kbps", "kbps"},
                                      {"Encode", "encodeAvgMs", "ms"}, {"Capture", "captureAvgMs", "ms"},
                                      {"Keyframes", "keyframes", "int"}, {"Skipped", "skipped", "int"}, {"Audio", "audioKbps", "audio"}})
    rows.push_back({{"label", label}, {"field", field}, {"format", format}});
  return {{"specialKeys", {"Enter"}}, {"fpsOptions", {5, 10, 15, 24, 30, 60, 90, 120}}, {"hudRows", rows},
          {"toolbar", {{"heightPx", 45}, {"triggerPx", 8}, {"hideMs", 200}, {"toastGapPx", 12}}}};
}

nlohmann::json control(const nlohmann::json& message) {
  return {{"type", "event"}, {"name", "viewer:control"}, {"payload", message}};
}

// The pictures are kept for a person to look at; no check reads them back.
void keep(const Screenshot& shot, const std::string& name) {
  const auto dir = std::filesystem::path(TALVENOR_ARTEFACTS);
  std::filesystem::create_directories(dir);
  shot.save_ppm((dir / (name + ".ppm")).string());
}

TEST(ViewerUiWindowTest, ToolbarOverlayToastsAndTheMenuBar) {
  // Locals are destroyed in reverse order, so the viewer and the X connections go before the
  // window manager and the X server they depend on.
  talvenor::test::Xvfb x;
  talvenor::test::WindowManager wm(x.name());
  talvenor::test::TempDir home;
  Desk desk;
  std::map<std::string, std::string> env{{"DISPLAY", x.name()}, {"XDG_SESSION_TYPE", "x11"}, {"HOME", home.path().string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()}, {"TALVENOR_VIEWER_TOKEN", "tok"},
                                         {"PATH", "/usr/bin:/bin"}};
  // The token argument names an environment variable rather than holding the value. The overlay
  // starts on with --hud 1, which is why the later click is expected to report it off.
  std::vector<std::string> args{"--port", std::to_string(desk.port()), "--token", "env:TALVENOR_VIEWER_TOKEN", "--target", "222",
                                "--name", "Ofis Mac", "--theme", "dark", "--accent", "green", "--pinned", "1", "--hud", "1",
                                "--audio", "1", "--lang", "de"};
  talvenor::test::Child viewer(TALVENOR_VIEWER, args, env);
  ASSERT_TRUE(desk.accept(60s));
  ASSERT_TRUE(desk.wait_for("focus", 30s));

  // Needs the viewer's pid, so it can only start after the child. The surfaces are handed over
  // before init names them to the viewer.
  auto server = viewer_engine::RendezvousServer::start(viewer_engine::service_name("222"), viewer.pid());
  ASSERT_TRUE(server) << server.error();
  const std::uint32_t kPicture = 0x3070B0;
  Ring ring(1100, 600, kPicture);
  ring.hand_to(**server);
  desk.send({{"type", "init"}, {"width", 1100}, {"height", 600}, {"slots", ring.ids()}, {"rendezvous", (*server)->name()},
             {"theme", "dark"}, {"accent", "green"}, {"lang", "de"}, {"targetName", "Ofis"}, {"os", "linux"}, {"rules", rules()}});
  // The fit tells what content size the window took.
  std::optional<nlohmann::json> fit;
  ASSERT_TRUE(eventually([&] {
    auto line = desk.wait_for("input", 1s);
    if (line && (*line)["msg"].value("line", "").starts_with("sigdirma")) fit = line;
    return fit.has_value();
  }));
  std::smatch m;
  const std::string fit_text = (*fit)["msg"]["line"].get<std::string>();
  // The match results point into fit_text, so it has to be a named string that outlives m. Group 2
  // is the content height, toolbar band included.
  ASSERT_TRUE(std::regex_search(fit_text, m, std::regex("oturan (\\d+)x(\\d+) ek=45"))) << fit_text;
  const int content_h = std::stoi(m[2]);

  std::uint64_t seq = 0;
  desk.send(control({{"type", "screenShareStarted"}, {"codec", "h264"}, {"audio", false}, {"os", "macos"}}));
  desk.send(control({{"type", "codecChanged"}, {"codec", "h264"}}));
  ASSERT_TRUE(eventually([&] {
    // Braced lists evaluate left to right, so slot uses seq before the increment: slot 0 with seq
    // 1, slot 1 with seq 2, slot 2 with seq 3, then slot 0 again. A frame is sent on each try
    // until enough of the picture's 660000 pixels are seen.
    desk.send({{"type", "frame"}, {"slot", int(seq % 3)}, {"seq", ++seq}});
    return Screenshot::take(x.name()).count(kPicture) > 200000;
  })) << "the picture never showed";
  desk.send(control({{"type", "encoderStats"}, {"fps", 59.94}, {"kbps", 8123}, {"encodeAvgMs", 4.2}, {"captureAvgMs", 1.1},
                     {"keyframes", 3}, {"skipped", 1}}));
  desk.send(control({{"type", "viewerFpsAdapted"}, {"fps", 30}}));

  talvenor::test::XProbe probe(x.name());
  Hands hands(x.name());
  int wx = 0, wy = 0, ww = 0, wh = 0;
  ASSERT_TRUE(eventually([&] {
    // A failed lookup leaves wh at its starting 0, so the comparison below stays false and the
    // poll goes on.
    hands.window(probe, wx, wy, ww, wh);
    return wh > content_h;  // the menu bar sits above the content
  })) << wh << " " << content_h;
  const int bar = wh - content_h;
  // The picture lies below the menu bar and the pinned toolbar.
  Screenshot shot;
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(x.name());
    const auto at = [&](int px, int py) { return shot.pixels[std::size_t(py) * shot.width + px] & 0xFFFFFF; };
    // Two probes in the middle column: 65 pixels below the menu bar must be picture, while 20
    // pixels below it lies inside the 45 pixel toolbar and must not be.
    return at(wx + ww / 2, wy + bar + 45 + 20) == kPicture && at(wx + ww / 2, wy + bar + 20) != kPicture;
  }));
  std::this_thread::sleep_for(400ms);  // the toast slid in
  keep(Screenshot::take(x.name()), "viewer-window-toolbar-stats-toast");

  // The statistics button, fifth from the right of the band: the overlay goes off.
  const int band_y = wy + bar + 22, right = wx + ww;
  // The rightmost button's centre is taken as 24 pixels from the edge with 32 per button, so the
  // fifth is 24 + 128 = 152 pixels in. band_y is about half the toolbar's height.
  hands.click(right - 24 - 4 * 32, band_y);
  auto hud = desk.wait_for("hud", 30s);
  ASSERT_TRUE(hud);
  EXPECT_FALSE((*hud)["on"].get<bool>());

  // The menu bar: the application menu's last item is Disconnect.
  hands.click(wx + 30, wy + bar / 2);
  std::this_thread::sleep_for(300ms);
  keep(Screenshot::take(x.name()), "viewer-window-app-menu");
  // Up in the freshly opened menu wraps round to the last item, so the test need not know how many
  // entries there are.
  hands.key(XK_Up);
  hands.key(XK_Return);
  ASSERT_TRUE(desk.wait_for("close", 30s));
  // The close message alone is not enough: the process must also end by itself with code 0.
  auto result = viewer.wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace talvenor::viewer::test
