// GCC 12 sees a mismatched delete in the coroutine frames Asio allocates.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Input latency of the native viewer: from a key press on the viewer's X
// server (XTest into TalvenorViewer) to the key arriving at a client of the
// host's X server, through the viewer's input line, the desktop program's
// key translation, the session and the host's input thread. Paced presses,
// p50 and p95.
#include "e2e_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>

namespace talvenor::viewer::test {
namespace {

TEST_F(NativeViewerEndToEnd, KeyPressToTheHostsXServer) {
  talvenor::test::EventRecorder host_app(host_x.name());
  open_sharing_viewer();
  if (HasFatalFailure()) return;

  Display* dpy = XOpenDisplay(viewer_x.name().c_str());
  ASSERT_NE(dpy, nullptr);
  const KeyCode code = XKeysymToKeycode(dpy, XK_a);
  auto press = [&] {
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
  };
  XTestFakeMotionEvent(dpy, -1, 200, 150, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(eventually([&] {
    press();
    return !host_app.typed().empty();
  }, 90s));
  std::this_thread::sleep_for(500ms);

  auto keys = [&] {
    std::size_t n = 0;
    for (const auto& e : host_app.events()) n += e.kind == "key";
    return n;
  };
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const std::size_t before = keys();
    const auto t0 = std::chrono::steady_clock::now();
    press();
    while (keys() == before && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(100us);
    if (keys() == before) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(dpy);
  ASSERT_FALSE(ms.empty());
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))]; };
  std::printf("viewer key press to host X server: n=%zu p50=%.2f ms p95=%.2f ms max=%.2f ms\n", ms.size(), at(0.50),
              at(0.95), ms.back());
  viewer_engine::close_by_target("host");
}

}  // namespace
}  // namespace talvenor::viewer::test
