// TalvenorViewer as a second process on a private X server, driven by a
// scripted desktop side: the control connection, the ring handed over by the
// real rendezvous service, the picture on screen, re-attaching and the end.
#include "desk_side.h"
#include "talvenor/built_path.h"

#include "../../desktop/tests/capture/xvfb.h"
#include "process.h"

#include "talvenor/shm/surface.h"
#include "viewer_engine/rendezvous.h"

#include "x_fixture.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
      paint(*s, left, right);
      surfaces.push_back(std::move(*s));
    }
  }
  // As the desktop program does: the slot's use word held while drawing.
  static void paint(shm::Surface& s, std::uint32_t left, std::uint32_t right) {
    s.begin_write(std::chrono::seconds(1));
    for (std::uint32_t y = 0; y < s.height(); ++y)
      for (std::uint32_t x = 0; x < s.width(); ++x) {
        const std::uint32_t c = x < s.width() / 2 ? left : right;
        auto* p = s.data() + std::size_t(y) * s.stride() + std::size_t(x) * 4;
        p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = (c >> 16) & 0xFF, p[3] = 0xFF;
      }
    s.end_write();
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

  // The scene graph choice of the suite's own environment goes along, so the
  // suite runs on either road.
  static std::map<std::string, std::string> scene_graph_env() {
    std::map<std::string, std::string> out;
    for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"})
      if (const char* v = std::getenv(name); v && *v) out[name] = v;
    return out;
  }

  std::unique_ptr<talvenor::test::Child> start_viewer(std::uint16_t port, const std::string& token,
                                                      const std::string& name = "Ofis Mac", bool audio = true,
                                                      std::optional<std::map<std::string, std::string>> scene_graph = {}) {
    std::map<std::string, std::string> env{{"DISPLAY", x_->name()}, {"XDG_SESSION_TYPE", "x11"}, {"HOME", home_.path().string()},
                                           {"XDG_RUNTIME_DIR", home_.path().string()}, {"TALVENOR_VIEWER_TOKEN", token},
                                           {"PATH", "/usr/bin:/bin"}};
    env.merge(scene_graph ? *scene_graph : scene_graph_env());
    std::vector<std::string> args{"--port",  std::to_string(port), "--token", "env:TALVENOR_VIEWER_TOKEN", "--target", "111",
                                  "--name",  name,                 "--theme", "dark",  "--accent", "green",
                                  "--pinned", "0",                 "--hud",   "0",     "--audio",  audio ? "1" : "0",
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

  // Reads lines until an "input" line whose message satisfies `match`.
  template <typename F>
  static std::optional<nlohmann::json> next_input(Desk& desk, F match, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto line = desk.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "input" && match(j["msg"])) return j["msg"];
    }
    return std::nullopt;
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
  // Slot 0 drawn anew in place and shown again: its new picture, not the
  // one its texture held.
  Ring::paint(first.surfaces[0], kCyan, kMagenta);
  ASSERT_TRUE(shows(desk, 0, kCyan, kMagenta, seq)) << "slot 0's new picture never appeared";
  EXPECT_LT(last_.count(kBlue), 100u);
  // The window fitted itself to the picture.
  auto fit = next_input(desk, [](const nlohmann::json& m) {
    return m.value("type", "") == "viewerDiag" && m.value("line", "").starts_with("sigdirma: kaynak 320x180");
  });
  EXPECT_TRUE(fit);

  // A new ring of another size: the new texture shows from the next frame on.
  Ring second(160, 90, {{kMagenta, kCyan}, {kMagenta, kCyan}, {kMagenta, kCyan}});
  second.hand_to(**server);
  desk.send(init_line(160, 90, second.ids(), (*server)->name()));
  ASSERT_TRUE(shows(desk, 2, kMagenta, kCyan, seq));
  // The server counts a reply once its send returns, which can be after the
  // viewer has already drawn with it.
  EXPECT_TRUE(eventually([&] { return (*server)->replies() >= 2u; })) << (*server)->replies();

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

// On a software rasteriser (Xvfb's OpenGL is llvmpipe) the window takes the
// software scene graph unless the environment names a backend; the picture
// shows on every road, and the road is logged once.
TEST_F(ViewerWindowTest, ChoosesItsSceneGraphUnlessTheEnvironmentDoes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string logged;
  };
  const std::vector<Case> cases{
      {{}, "[viewer] scene graph: software (OpenGL is llvmpipe"},
      {{{"QSG_RHI_BACKEND", "opengl"}}, "[viewer] scene graph: QSG_RHI_BACKEND=opengl as set"},
      {{{"QT_QUICK_BACKEND", "software"}}, "[viewer] scene graph: QT_QUICK_BACKEND=software as set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    Desk desk;
    auto viewer = start_viewer(desk.port(), "tok-road", "Ofis Mac", false, c.env);
    ASSERT_TRUE(desk.accept(60s));
    ASSERT_TRUE(desk.wait_for("focus", 30s));
    auto server = viewer_engine::RendezvousServer::start(viewer_engine::service_name("111"), viewer->pid());
    ASSERT_TRUE(server) << server.error();
    Ring ring(320, 180, {{kGreen, kMagenta}, {kGreen, kMagenta}, {kGreen, kMagenta}});
    ring.hand_to(**server);
    desk.send(init_line(320, 180, ring.ids(), (*server)->name()));
    std::uint64_t seq = 0;
    EXPECT_TRUE(shows(desk, 1, kGreen, kMagenta, seq));
    desk.close_connection();
    const auto result = viewer->wait(60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::size_t lines = 0;
    for (std::size_t at = result.err.find("scene graph:"); at != std::string::npos; at = result.err.find("scene graph:", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << result.err;
    EXPECT_NE(result.err.find(c.logged), std::string::npos) << result.err;
  }
}

// The UTF-8 titles of the top-level windows the process `pid` owns.
std::vector<std::string> window_titles(const std::string& display, pid_t pid) {
  std::vector<std::string> out;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return out;
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom name_atom = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  auto property = [&](Window w, Atom name, Atom type) -> std::optional<std::string> {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success ||
        !data)
      return std::nullopt;
    // Xlib hands 32-bit items as longs.
    std::string value = format == 32 ? (count ? std::to_string(*reinterpret_cast<long*>(data)) : std::string())
                                     : std::string(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return value;
  };
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      if (property(children[i], pid_atom, XA_CARDINAL) != std::to_string(pid)) continue;
      if (auto title = property(children[i], name_atom, utf8)) out.push_back(*title);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return out;
}

// The host's name from the launch is the window's title, whatever it reads
// like; nothing of it is taken as an option of the toolkit.
TEST_F(ViewerWindowTest, TheHostsNameIsTheWindowTitle) {
  for (const std::string name : {"Ofis Mac", "--platform", "-name"}) {
    SCOPED_TRACE(name);
    Desk desk;
    auto viewer = start_viewer(desk.port(), "tok-title", name, false);
    ASSERT_TRUE(desk.accept(60s)) << viewer->stderr_so_far();
    ASSERT_TRUE(desk.wait_for("focus", 30s));
    std::vector<std::string> titles;
    EXPECT_TRUE(eventually([&] {
      titles = window_titles(x_->name(), viewer->pid());
      return std::find(titles.begin(), titles.end(), name) != titles.end();
    }, 20s)) << (titles.empty() ? std::string("no window") : titles.front());
    desk.close_connection();
    const auto result = viewer->wait(60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
}

// Where the picture lies on the screen: the box of its two colours.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  static Box of(const Screenshot& shot, std::uint32_t a, std::uint32_t b) {
    Box box;
    auto near = [](std::uint32_t p, std::uint32_t c) {
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((p >> s) & 0xFF) - int((c >> s) & 0xFF)) > 12) return false;
      return true;
    };
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) {
        const auto p = shot.pixels[std::size_t(y) * shot.width + x];
        if (!near(p, a) && !near(p, b)) continue;
        box.left = std::min(box.left, x), box.right = std::max(box.right, x);
        box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
      }
    return box;
  }
  int width() const { return right - left + 1; }
};

// Real X input, through the window manager and the keyboard map, into the
// viewer window: what reaches the desktop side as "input" lines.
TEST_F(ViewerWindowTest, RealInputOverThePictureAndFullScreen) {
  talvenor::test::WindowManager wm(x_->name());
  Desk desk;
  auto viewer = start_viewer(desk.port(), "tok-7");
  ASSERT_TRUE(desk.accept(60s));
  ASSERT_TRUE(desk.wait_for("heartbeat", 30s));
  auto server = viewer_engine::RendezvousServer::start(viewer_engine::service_name("111"), viewer->pid());
  ASSERT_TRUE(server) << server.error();
  Ring ring(320, 180, {{kRed, kBlue}, {kRed, kBlue}, {kRed, kBlue}});
  ring.hand_to(**server);
  auto init = init_line(320, 180, ring.ids(), (*server)->name());
  init["rules"] = nlohmann::json::parse(R"({"specialKeys":["Enter","Escape","Tab","Backspace"],"fpsOptions":[30,60],
      "toolbar":{"heightPx":45,"triggerPx":8,"hideMs":200,"toastGapPx":12}})");
  desk.send(init);
  std::uint64_t seq = 0;
  ASSERT_TRUE(shows(desk, 0, kRed, kBlue, seq));
  // The fit settles the window; wait for its line, then for a steady picture.
  ASSERT_TRUE(next_input(desk, [](const nlohmann::json& m) { return m.value("line", "").starts_with("sigdirma"); }));
  Box box;
  ASSERT_TRUE(eventually([&] {
    const Box before = Box::of(Screenshot::take(x_->name()), kRed, kBlue);
    std::this_thread::sleep_for(200ms);
    box = Box::of(Screenshot::take(x_->name()), kRed, kBlue);
    return box.right > 0 && box.left == before.left && box.top == before.top && box.right == before.right;
  }));
  keep_screenshot("viewer-window-input");

  Display* dpy = XOpenDisplay(x_->name().c_str());
  ASSERT_NE(dpy, nullptr);
  auto key = [&](KeySym sym, std::vector<KeySym> held = {}) {
    for (auto h : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, h), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), False, CurrentTime);
    for (auto h : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, h), False, CurrentTime);
    XFlush(dpy);
  };
  auto button = [&](unsigned b) {
    XTestFakeButtonEvent(dpy, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    XFlush(dpy);
  };
  const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  XTestFakeMotionEvent(dpy, -1, cx, cy, CurrentTime);
  XFlush(dpy);
  auto moved = next_input(desk, [](const nlohmann::json& m) { return m.value("type", "") == "mouseMoveTo"; });
  ASSERT_TRUE(moved);
  button(1);
  auto down = next_input(desk, [](const nlohmann::json& m) { return m.value("button", "") == "leftDown"; });
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["clickCount"], 1);
  ASSERT_TRUE(next_input(desk, [](const nlohmann::json& m) { return m.value("button", "") == "leftUp"; }));
  // A quarter of the way across the picture.
  XTestFakeMotionEvent(dpy, -1, box.left + box.width() / 4, cy, CurrentTime);
  XFlush(dpy);
  auto quarter = next_input(desk, [](const nlohmann::json& m) {
    return m.value("type", "") == "mouseMoveTo" && m["x"].get<double>() < 0.4;
  });
  ASSERT_TRUE(quarter);
  EXPECT_NEAR((*quarter)["x"].get<double>(), 0.25, 0.02);
  EXPECT_NEAR((*quarter)["y"].get<double>(), 0.5, 0.02);

  key(XK_h);
  key(XK_i);
  key(XK_a, {XK_Control_L});
  key(XK_KP_Enter);
  key(XK_Return);
  button(5);
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    auto m = next_input(desk, [](const nlohmann::json& m) {
      const auto t = m.value("type", "");
      return t == "typedText" || t == "keyPress" || t == "scroll";
    });
    ASSERT_TRUE(m) << "after " << i;
    auto o = *m;
    o.erase("capsLock");
    got.push_back(o.dump());
  }
  const std::vector<std::string> want{
      R"({"text":"h","type":"typedText"})",
      R"({"text":"i","type":"typedText"})",
      R"({"alt":false,"code":"KeyA","ctrl":true,"key":"a","meta":false,"shift":false,"type":"keyPress"})",
      R"({"alt":false,"code":"NumpadEnter","ctrl":false,"key":"Enter","meta":false,"shift":false,"type":"keyPress"})",
      R"({"alt":false,"code":"Enter","ctrl":false,"key":"Enter","meta":false,"shift":false,"type":"keyPress"})",
      R"({"dx":0,"dy":20,"pixel":true,"type":"scroll","viewer":true})"};
  EXPECT_EQ(got, want);

  // The host stops drawing its cursor: the viewer draws the system's arrow
  // at the pointer, over the picture (screenshots of the root window never
  // hold the X server's own pointer).
  const int px = box.left + box.width() / 4, py = cy;
  auto dark_near_pointer = [&](const Screenshot& shot) {
    int n = 0;
    for (int y = py; y < py + 16 && y < shot.height; ++y)
      for (int x = px; x < px + 12 && x < shot.width; ++x) {
        const auto p = shot.pixels[std::size_t(y) * shot.width + x];
        n += ((p >> 16) & 0xFF) < 0x40 && ((p >> 8) & 0xFF) < 0x40 && (p & 0xFF) < 0x40;
      }
    return n;
  };
  EXPECT_EQ(dark_near_pointer(Screenshot::take(x_->name())), 0);
  desk.send({{"type", "event"}, {"name", "viewer:control"}, {"payload", {{"type", "showHostCursorChanged"}, {"enabled", false}}}});
  EXPECT_TRUE(eventually([&] {
    XTestFakeMotionEvent(dpy, -1, px, py, CurrentTime);
    XFlush(dpy);
    desk.send({{"type", "frame"}, {"slot", 0}, {"seq", ++seq}});
    last_ = Screenshot::take(x_->name());
    return dark_near_pointer(last_) > 10;
  })) << "no local cursor";
  keep_screenshot("viewer-window-local-cursor");

  // Full screen through the window manager and back: the picture fills the
  // screen's width, then returns to the window's size.
  talvenor::test::XProbe probe(x_->name());
  const unsigned long win = probe.active_window();
  ASSERT_NE(win, 0u);
  auto toggle = [&](long action) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = action;
    e.xclient.data.l[1] = long(XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 1;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
  };
  toggle(1);
  ASSERT_TRUE(eventually([&] {
    desk.send({{"type", "frame"}, {"slot", 0}, {"seq", ++seq}});
    last_ = Screenshot::take(x_->name());
    return Box::of(last_, kRed, kBlue).width() >= 1278;
  })) << "full screen never showed";
  keep_screenshot("viewer-window-fullscreen");
  EXPECT_TRUE(probe.has_net_state(win, "_NET_WM_STATE_FULLSCREEN"));
  toggle(0);
  ASSERT_TRUE(eventually([&] {
    desk.send({{"type", "frame"}, {"slot", 0}, {"seq", ++seq}});
    last_ = Screenshot::take(x_->name());
    return Box::of(last_, kRed, kBlue).width() == box.width();
  })) << "the window did not come back";
  XCloseDisplay(dpy);

  // Closing the window ends the session and the program.
  XEvent close{};
  Display* d2 = XOpenDisplay(x_->name().c_str());
  close.xclient.type = ClientMessage;
  close.xclient.window = win;
  close.xclient.message_type = XInternAtom(d2, "_NET_CLOSE_WINDOW", False);
  close.xclient.format = 32;
  close.xclient.data.l[1] = 2;
  XSendEvent(d2, DefaultRootWindow(d2), False, SubstructureRedirectMask | SubstructureNotifyMask, &close);
  XFlush(d2);
  EXPECT_TRUE(desk.wait_for("close", 60s));
  auto result = viewer->wait(60s);
  XCloseDisplay(d2);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The keyboard map of the shared display for one test, "us" again after.
struct Layout {
  std::string display;
  Layout(std::string d, const std::string& layout) : display(std::move(d)) { set(layout); }
  ~Layout() { set("us"); }
  void set(const std::string& layout) const {
    const std::string command = "setxkbmap -display " + display + " " + layout;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
};

// A host named like one of the program's options leaves the settings alone;
// Alt with a letter is a key press, AltGr composes text; a drag that ends
// off the picture still lets go of the host's button.
TEST_F(ViewerWindowTest, OptionNamedHostAltKeysAndADragThatLeavesThePicture) {
  talvenor::test::WindowManager wm(x_->name());
  Layout german(x_->name(), "de");
  Desk desk;
  // The user muted the host's sound; the host is called "--audio".
  auto viewer = start_viewer(desk.port(), "tok-9", "--audio", /*audio=*/false);
  ASSERT_TRUE(desk.accept(60s));
  ASSERT_TRUE(desk.wait_for("heartbeat", 30s));
  auto server = viewer_engine::RendezvousServer::start(viewer_engine::service_name("111"), viewer->pid());
  ASSERT_TRUE(server) << server.error();
  Ring ring(320, 180, {{kRed, kBlue}, {kRed, kBlue}, {kRed, kBlue}});
  ring.hand_to(**server);
  auto init = init_line(320, 180, ring.ids(), (*server)->name());
  init["targetName"] = "";
  init["rules"] = nlohmann::json::parse(R"({"specialKeys":["Enter","Escape","Tab","Backspace"],"fpsOptions":[30,60],
      "toolbar":{"heightPx":45,"triggerPx":8,"hideMs":200,"toastGapPx":12}})");
  desk.send(init);
  std::uint64_t seq = 0;
  ASSERT_TRUE(shows(desk, 0, kRed, kBlue, seq));
  ASSERT_TRUE(next_input(desk, [](const nlohmann::json& m) { return m.value("line", "").starts_with("sigdirma"); }));

  // The host streams sound: it stays muted, as the launch said.
  desk.send({{"type", "event"}, {"name", "viewer:control"},
             {"payload", {{"type", "screenShareStarted"}, {"codec", "h264"}, {"audio", true}}}});
  auto audio = next_input(desk, [](const nlohmann::json& m) { return m.value("type", "") == "setAudioEnabled"; });
  ASSERT_TRUE(audio);
  EXPECT_EQ((*audio)["enabled"], false);
  Display* dpy = XOpenDisplay(x_->name().c_str());
  ASSERT_NE(dpy, nullptr);

  Box box;
  ASSERT_TRUE(eventually([&] {
    const Box before = Box::of(Screenshot::take(x_->name()), kRed, kBlue);
    std::this_thread::sleep_for(200ms);
    box = Box::of(Screenshot::take(x_->name()), kRed, kBlue);
    return box.right > 0 && box.left == before.left && box.top == before.top && box.right == before.right;
  }));
  const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  XTestFakeMotionEvent(dpy, -1, cx, cy, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(next_input(desk, [](const nlohmann::json& m) { return m.value("type", "") == "mouseMoveTo"; }));

  auto key = [&](KeySym sym, std::vector<KeySym> held = {}) {
    for (auto h : held) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, h), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, CurrentTime);
    XFlush(dpy);
  };
  key(XK_f, {XK_Alt_L});                // a menu accelerator of the host
  key(XK_e, {XK_ISO_Level3_Shift});     // AltGr+E on a German keyboard: the euro sign
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto m = next_input(desk, [](const nlohmann::json& m) {
      const auto t = m.value("type", "");
      return t == "typedText" || t == "keyPress";
    });
    ASSERT_TRUE(m) << "after " << i;
    auto o = *m;
    o.erase("capsLock");
    got.push_back(o.dump());
  }
  const std::vector<std::string> want{
      R"({"alt":true,"code":"KeyF","ctrl":false,"key":"f","meta":false,"shift":false,"type":"keyPress"})",
      R"({"text":"€","type":"typedText"})"};
  EXPECT_EQ(got, want);

  // A drag from the picture to below the window: moves stop at the picture's
  // bottom edge and the button comes up there.
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(next_input(desk, [](const nlohmann::json& m) { return m.value("button", "") == "leftDown"; }));
  for (int y = cy; y < 790; y += 40) XTestFakeMotionEvent(dpy, -1, cx, y, CurrentTime);
  XTestFakeMotionEvent(dpy, -1, cx, 795, CurrentTime);
  XFlush(dpy);
  std::optional<nlohmann::json> last_move;
  auto edge = next_input(desk, [&](const nlohmann::json& m) {
    if (m.value("type", "") == "mouseMoveTo") last_move = m;
    return last_move && (*last_move)["y"].get<double>() == 1.0;
  });
  ASSERT_TRUE(edge) << "the drag never reached the picture's edge";
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  auto up = next_input(desk, [&](const nlohmann::json& m) {
    if (m.value("type", "") == "mouseMoveTo") last_move = m;
    return m.value("button", "") == "leftUp";
  });
  ASSERT_TRUE(up) << "the host's button stayed down";
  EXPECT_EQ((*last_move)["y"].get<double>(), 1.0);
  EXPECT_NEAR((*last_move)["x"].get<double>(), 0.5, 0.05);
  XCloseDisplay(dpy);
  desk.close_connection();
  EXPECT_FALSE(viewer->wait(60s).timed_out);
}

}  // namespace
}  // namespace talvenor::viewer::test
