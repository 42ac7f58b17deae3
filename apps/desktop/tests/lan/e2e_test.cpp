// The first road a user walks, on one machine: a viewer pairs over the LAN
// protocol, watches the Xvfb screen through the real engine and capture
// thread, and moves the real pointer through the input thread.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "capture/x11_display.h"
#include "capture/x11_provider.h"
#include "client.h"
#include "fixture.h"
#include "lan/engine_screen.h"
#include "lan/server.h"
#include "platform/linux_platform.h"
#include "platform/platform.h"
#include "screen_engine/capture/loop.h"
#include "screen_engine/engine.h"
#include "screen_engine/mobile_touch.h"
#include "settings.h"
#include "talvenor/rt/task.h"
#include "xvfb.h"

// Last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace talvenor::lan {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
constexpr unsigned kW = 320, kH = 240;

std::pair<int, int> pointer(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return {rx, ry};
}

std::vector<std::uint8_t> decode_jpeg(const std::string& jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  std::vector<std::uint8_t> rgb;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &space) == 0) {
    rgb.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) rgb.clear();
  }
  tjDestroy(tj);
  return rgb;
}

double mean_abs_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / double(a.size());
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(LanEndToEnd, ViewerPairsWatchesTheScreenAndMovesThePointer) {
  capture::test::Xvfb server(kW, kH);
  capture::test::Painter painter(server.name());
  painter.fill(0, 0, kW, kH, 0x204080);
  painter.fill(40, 30, 120, 90, 0xe0e0e0);
  painter.fill(200, 150, 80, 60, 0xd03020);
  painter.move_pointer(kW - 1, kH - 1);
  const auto expected = talvenor::capture::test::grab_root_rgb(server.name(), kW, kH);

  auto opened = capture::x11::X11Displays::open(server.name());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<capture::DisplayBackend> displays = std::move(*opened);
  auto settings = std::make_shared<settings::AppSettings>();
  screen_engine::mobile_touch::Registry touch;
  screen_engine::EngineEnv env;
  env.settings = [settings] { return std::shared_ptr<const settings::AppSettings>(settings); };
  env.displays = displays;
  env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
  env.touch = &touch;
  std::promise<void> capture_ended;
  auto capture_done = capture_ended.get_future();
  const auto log_dir = std::filesystem::path(::testing::TempDir()) / "lan-e2e";
  std::filesystem::create_directories(log_dir);
  env.capture_body = [&, name = server.name()](std::shared_ptr<screen_engine::ScreenEngine> engine) {
    screen_engine::capture::CaptureOptions options;
    options.log_dir = log_dir;
    options.provider = [&, name, e = engine.get()]() -> std::unique_ptr<capture::CaptureProvider> {
      auto p = capture::x11::X11Provider::open(*displays, e->clock(), name);
      if (!p) throw std::runtime_error(p.error());
      return std::move(*p);
    };
    screen_engine::capture::capture_loop(std::move(engine), std::move(options));
    capture_ended.set_value();
  };
  auto engine = screen_engine::ScreenEngine::with_host({{true, false, encoder::preferences::CodecFamily::Jpeg}},
                                                       std::move(env));

  auto backend = platform::LinuxPlatform::open(server.name());
  ASSERT_TRUE(backend) << backend.error();
  platform::Platform platform{**backend};
  input::Services services{.platform = &platform};

  testing::StateFixture fixture(testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()});
  // Declared after the fixture so its threads end before the ledger goes.
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto state = fixture.state;
  state->set_screen(engine_screen_host(engine));
  state->mark_first_registration_done();
  ServerOptions options;
  options.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
  options.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
  rt::spawn(runtime.executor(), start(state, {}, [&] { return input::spawn_input_thread(services); }, options))
      .detach();

  testing::ViewerClient viewer;
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = viewer.connect("127.0.0.1", state->ws_port(), 200ms);
    if (!connected) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(connected);
  viewer.send(Json{{"type", "pair"}, {"deviceName", "Phone"}, {"pin", state->pin()}, {"deviceId", "viewer-e2e"}});
  ASSERT_TRUE(viewer.next_of("pairResponse").value()["success"].get<bool>());
  auto hello = viewer.next_of("hello");
  ASSERT_TRUE(hello);

  viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH}, {"scaleFactor", 1.0},
                   {"quality", 90}, {"fps", 15}});
  auto started = viewer.next_of("screenShareStarted", 10s);
  ASSERT_TRUE(started) << (viewer.skipped.empty() ? "" : viewer.skipped.back().dump());
  EXPECT_EQ((*started)["displays"][0]["width"], kW);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (viewer.frames.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto m = viewer.next(2s);
    if (m && m->binary) viewer.frames.push_back(m->data);
  }
  ASSERT_GE(viewer.frames.size(), 1u);
  int w = 0, h = 0;
  auto picture = decode_jpeg(viewer.frames.back(), w, h);
  ASSERT_EQ(w, int(kW));
  ASSERT_EQ(h, int(kH));
  ASSERT_EQ(picture.size(), expected.size());
  EXPECT_LT(mean_abs_diff(picture, expected), 6.0);

  const auto display_id = (*started)["displays"][0]["id"].get<std::uint32_t>();
  viewer.send(Json{{"type", "mouseMoveTo"}, {"x", 0.25}, {"y", 0.5}, {"displayId", display_id}});
  std::pair<int, int> at{-1, -1};
  for (int i = 0; i < 200; ++i) {
    at = pointer(server.name());
    if (at != std::pair<int, int>{int(kW) - 1, int(kH) - 1}) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NEAR(at.first, kW / 4, 2);
  EXPECT_NEAR(at.second, kH / 2, 2);

  state->kill_device("viewer-e2e");
  EXPECT_TRUE(viewer.next_of("deviceKicked", 5s));
  EXPECT_FALSE(viewer.next(3s));
  EXPECT_TRUE(viewer.closed());
  engine->stop_all("test_end");
  // The X server must outlive every client of it.
  EXPECT_EQ(capture_done.wait_for(10s), std::future_status::ready);
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace talvenor::lan
