// GCC 12 sees a mismatched delete in the coroutine frames Asio allocates.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The whole road of a picture and of input: the host's screen shows in
// TalvenorViewer, and typing and clicking there reach the host.
#include "e2e_fixture.h"
#include "talvenor/built_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvenor::viewer::test {
namespace {

TEST_F(NativeViewerEndToEnd, TheViewerWindowShowsTheHostsScreen) {
  connect();
  if (HasFatalFailure()) return;
  auto opened = open_native_viewer();
  ASSERT_TRUE(opened) << opened.error();
  auto native = viewer_engine::find_viewer("host");
  ASSERT_TRUE(native);
  ASSERT_TRUE(vs::viewer_control::send(*sessions, "host", viewer_engine::start_screen_share_message(30, std::nullopt, false, 0)));

  Screenshot shot;
  const bool seen = eventually([&] {
    shot = Screenshot::take(viewer_x.name());
    return shot.count(kLeft, 24) > 20000 && shot.count(kRight, 24) > 20000;
  }, 90s);
  const auto dir = std::filesystem::path(TALVENOR_ARTEFACTS);
  std::filesystem::create_directories(dir);
  shot.save_ppm((dir / "viewer-end-to-end.ppm").string());
  ASSERT_TRUE(seen) << "left " << shot.count(kLeft, 24) << " right " << shot.count(kRight, 24);
  // The left colour lies left of the right one, as on the host.
  std::int64_t left_x = 0, right_x = 0, left_n = 0, right_n = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const auto p = shot.pixels[std::size_t(y) * shot.width + x];
      Screenshot one{1, 1, {p}};
      if (one.count(kLeft, 24)) left_x += x, ++left_n;
      if (one.count(kRight, 24)) right_x += x, ++right_n;
    }
  EXPECT_LT(left_x / left_n, right_x / right_n);

  // Closing the viewer ends its program.
  viewer_engine::close_by_target("host");
  EXPECT_FALSE(viewer_engine::find_viewer("host"));
}

// A JPEG share keeps the host's grey levels: its pictures are full range,
// unlike the video streams'.
TEST_F(NativeViewerEndToEnd, AJpegShareShowsTheHostsLevels) {
  constexpr std::uint32_t kDark = 0x282828, kLight = 0xC8C8C8;  // 40 and 200
  painter.fill(0, 0, kW / 2, kH, kDark);
  painter.fill(kW / 2, 0, kW / 2, kH, kLight);
  connect();
  if (HasFatalFailure()) return;
  auto opened = open_native_viewer();
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(vs::viewer_control::send(*sessions, "host", viewer_engine::start_screen_share_message(30, "jpeg", false, 0)));
  Screenshot shot;
  const bool seen = eventually([&] {
    shot = Screenshot::take(viewer_x.name());
    return shot.count(kDark, 3) > 20000 && shot.count(kLight, 3) > 20000;
  }, 90s);
  const auto dir = std::filesystem::path(TALVENOR_ARTEFACTS);
  std::filesystem::create_directories(dir);
  shot.save_ppm((dir / "viewer-end-to-end-jpeg.ppm").string());
  // The levels shown most, for a failure.
  std::map<std::uint32_t, std::size_t> shown;
  for (const auto p : shot.pixels) ++shown[p];
  std::vector<std::pair<std::size_t, std::uint32_t>> most;
  for (const auto& [p, n] : shown) most.emplace_back(n, p);
  std::sort(most.rbegin(), most.rend());
  std::string levels;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, most.size()); ++i)
    levels += fmt::format(" {:06x}x{}", most[i].second, most[i].first);
  EXPECT_TRUE(seen) << "shown most:" << levels;
}

// The viewer's shown top-level window that takes WM_DELETE_WINDOW, as a
// window manager finds the window its close button closes; 0 when none.
Window closable_window(Display* dpy) {
  const Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.width < 100) continue;
    Atom* list = nullptr;
    int n = 0;
    if (!XGetWMProtocols(dpy, children[i], &list, &n)) continue;
    for (int k = 0; k < n; ++k) found = list[k] == delete_window ? children[i] : found;
    XFree(list);
  }
  if (children) XFree(children);
  return found;
}

// Closing the viewer's window (what its close button asks of the window
// manager) ends the session: signaling is asked to tell the host, the host
// lets go of the viewer within 5 s, and the status is published.
TEST_F(NativeViewerEndToEnd, ClosingTheViewerWindowTellsTheHostAtOnce) {
  open_sharing_viewer();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return fixture.state->clients().size() == 1; }, 30s));
  Display* dpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(dpy, nullptr);
  Window window = 0;
  ASSERT_TRUE(eventually([&] { return (window = closable_window(dpy)) != 0; }, 60s)) << "the viewer's window";
  const int published_before = published.load();
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &close);
  XFlush(dpy);
  XCloseDisplay(dpy);
  ASSERT_TRUE(eventually([&] { return !viewer_engine::find_viewer("host"); }, 30s)) << "the viewer program ended";
  EXPECT_TRUE(eventually([&] { return fixture.state->clients().empty(); }, 5s)) << "the host let go of the viewer";
  EXPECT_TRUE(eventually([&] { return disconnects.load() == 1; }, 5s)) << disconnects.load();
  EXPECT_GT(published.load(), published_before);
}

// Typing and clicking in the viewer window reach a window on the host's X
// server through the whole road: the viewer's input lines, the desktop
// program's key translation, the session and the host's input thread.
TEST_F(NativeViewerEndToEnd, TypingAndClickingInTheViewerReachTheHost) {
  talvenor::test::EventRecorder host_app(host_x.name());
  open_sharing_viewer();
  if (HasFatalFailure()) return;

  Display* dpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(dpy, nullptr);
  auto type = [&](KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
  };
  // Over the picture (no window manager: the keyboard follows the pointer).
  XTestFakeMotionEvent(dpy, -1, 200, 150, CurrentTime);
  XFlush(dpy);
  // Until the picture streams, the viewer keeps its input to itself.
  ASSERT_TRUE(eventually([&] {
    type(XK_q);
    return host_app.typed().find('q') != std::string::npos;
  }, 90s)) << "no key reached the host";
  host_app.clear();
  for (KeySym k : {XK_h, XK_e, XK_l, XK_l, XK_o}) type(k);
  // Late repeats of the probe key may come first.
  EXPECT_TRUE(host_app.wait_for([](const std::vector<talvenor::test::XEventRecord>& events) {
    std::string typed;
    for (const auto& e : events)
      if (e.kind == "key") typed += e.text;
    return typed.find("hello") != std::string::npos;
  }, 60s)) << host_app.typed();

  // Control is the shortcut key here and on the Linux host: Ctrl+C arrives
  // as Control+C (not Super+C), and Alt+F as a key with Alt, not as text.
  host_app.clear();
  auto chord = [&](KeySym held, KeySym sym) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, held), True, CurrentTime);
    type(sym);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, held), False, CurrentTime);
    XFlush(dpy);
  };
  chord(XK_Control_L, XK_c);
  chord(XK_Alt_L, XK_f);
  std::vector<talvenor::test::XEventRecord> seen;
  const bool chords = host_app.wait_for([&](const std::vector<talvenor::test::XEventRecord>& events) {
    seen = events;
    bool ctrl_c = false, alt_f = false;
    for (const auto& e : events) {
      ctrl_c |= e.kind == "key" && e.text == "c" && (e.state & ControlMask) && !(e.state & Mod4Mask);
      alt_f |= e.kind == "key" && e.text == "f" && (e.state & Mod1Mask) && !(e.state & ControlMask);
    }
    return ctrl_c && alt_f;
  }, 60s);
  std::string keys;
  for (const auto& e : seen) keys += e.kind + ":" + e.text + "/" + std::to_string(e.state) + " ";
  EXPECT_TRUE(chords) << keys;

  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  EXPECT_TRUE(host_app.wait_for([](const std::vector<talvenor::test::XEventRecord>& events) {
    bool pressed = false, released = false;
    for (const auto& e : events) {
      pressed |= e.kind == "press" && e.button == 1;
      released |= e.kind == "release" && e.button == 1;
    }
    return pressed && released;
  }, 60s));

  // A drag that ends off the viewer's window lets go of the host's button.
  host_app.clear();
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  for (int x = 200; x < 1270; x += 60) XTestFakeMotionEvent(dpy, -1, x, 150 + (x - 200) / 2, CurrentTime);
  XTestFakeMotionEvent(dpy, -1, 1275, 790, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  EXPECT_TRUE(host_app.wait_for([](const std::vector<talvenor::test::XEventRecord>& events) {
    bool pressed = false;
    for (const auto& e : events) {
      pressed |= e.kind == "press" && e.button == 1;
      if (pressed && e.kind == "release" && e.button == 1) return true;
    }
    return false;
  }, 60s)) << "the host's button stayed down";
  XCloseDisplay(dpy);
  viewer_engine::close_by_target("host");
}

}  // namespace
}  // namespace talvenor::viewer::test
