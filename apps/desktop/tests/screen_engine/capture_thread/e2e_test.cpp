// The whole road under a real X server: a client animates a window, the real
// engine starts the capture thread for two viewers of different codecs and
// frame rates, and what each viewer receives decodes to the screen.
#include "screen_engine/capture_thread/loop.h"

#include "capture/x11_display.h"
#include "capture/x11_provider.h"
#include "engine_fixture.h"
#include "video_check.h"
#include "xvfb.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

// Last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace talvenor::screen_engine::capture_thread {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr unsigned kW = 320, kH = 240;

// A client with one window it moves across the screen.
class AnimatedWindow {
 public:
  explicit AnimatedWindow(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("XOpenDisplay");
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x30c050;
    attrs.override_redirect = True;
    window_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 40, 96, 64, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
  }
  ~AnimatedWindow() {
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
  void move_to(int x, int y) {
    XMoveWindow(dpy_, window_, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window window_;
};

std::vector<std::uint8_t> decode_jpeg(const std::vector<std::uint8_t>& jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  std::vector<std::uint8_t> rgb;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0) {
    rgb.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) rgb.clear();
  }
  tjDestroy(tj);
  return rgb;
}

TEST(CaptureEndToEnd, TwoViewersGetTheScreenAtTheirOwnRatesInTheirOwnCodecs) {
  talvenor::capture::test::Xvfb server(kW, kH);
  talvenor::capture::test::Painter painter(server.name());
  painter.fill(0, 0, kW, kH, 0x204080);
  painter.fill(200, 150, 100, 60, 0xe0e0e0);
  painter.move_pointer(kW - 1, kH - 1);
  AnimatedWindow window(server.name());

  auto opened = talvenor::capture::x11::X11Displays::open(server.name());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<talvenor::capture::DisplayBackend> displays = std::move(*opened);
  const auto dir = std::filesystem::path(::testing::TempDir()) / "capture-e2e";
  std::filesystem::create_directories(dir);

  std::promise<void> ended;
  auto ended_future = ended.get_future();
  auto settings = std::make_shared<talvenor::settings::AppSettings>();
  mobile_touch::Registry touch;
  EngineEnv env;
  env.settings = [settings] { return std::shared_ptr<const talvenor::settings::AppSettings>(settings); };
  env.displays = displays;
  env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
  env.touch = &touch;
  env.capture_body = [&, name = server.name()](std::shared_ptr<ScreenEngine> engine) {
    CaptureOptions options;
    options.log_dir = dir;
    options.provider = [&, name, e = engine.get()]() -> std::unique_ptr<talvenor::capture::CaptureProvider> {
      auto p = talvenor::capture::x11::X11Provider::open(*displays, e->clock(), name);
      if (!p) throw std::runtime_error(p.error());
      return std::move(*p);
    };
    capture_loop(std::move(engine), std::move(options));
    ended.set_value();
  };
  auto engine = ScreenEngine::with_host(
      {{true, false, CodecFamily::H264}, {true, false, CodecFamily::Jpeg}}, std::move(env));

  auto add = [&](const std::string& id, CodecFamily family, std::uint8_t fps) {
    auto record = std::make_shared<test::SinkRecord>();
    record->family = family;
    clamp::ScreenConfig config;
    config.caps.codecs = {family};
    config.viewport_width = kW;
    config.viewport_height = kH;
    config.fps = fps;
    auto started = engine->start_or_update(id, config, std::make_unique<test::RecordingSink>(id, record),
                                           Assignment{TransportKind::DataChannel, Mode::Desktop, family,
                                                      TransportReason::Rule});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return record;
  };
  auto jpeg = add("jpeg-viewer", CodecFamily::Jpeg, 10);
  auto h264 = add("h264-viewer", CodecFamily::H264, 30);

  // The window moves far more often than either viewer's rate.
  const auto t0 = Steady::now();
  for (int i = 0; i < 200; ++i) {
    window.move_to((i * 3) % 220, 40 + (i % 5) * 6);
    std::this_thread::sleep_for(10ms);
  }
  const double moving = std::chrono::duration<double>(Steady::now() - t0).count();
  // A still screen: the last frames show the window where it stopped.
  std::this_thread::sleep_for(700ms);
  engine->stop_all(std::nullopt);
  ASSERT_EQ(ended_future.wait_for(10s), std::future_status::ready) << "the capture thread ends with its clients";
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  const auto screen = talvenor::capture::test::grab_root_rgb(server.name(), kW, kH);

  // Each viewer at its own rate: the slower one is not handed the faster
  // one's frames, and the faster one keeps its pace.
  for (const auto& [record, fps] : {std::pair{jpeg, 10.0}, std::pair{h264, 30.0}}) {
    const double n = double(record->frame_count());
    EXPECT_LE(n, seconds * fps + 3) << int(fps) << " fps viewer: frames beyond its rate";
    EXPECT_GE(n, moving * fps * 0.5) << int(fps) << " fps viewer: too few frames";
  }

  int w = 0, h = 0;
  const auto jpeg_picture = decode_jpeg(jpeg->frames.back().data, w, h);
  ASSERT_EQ(w, int(kW));
  ASSERT_EQ(h, int(kH));
  EXPECT_GT(encoder::testing::psnr(jpeg_picture, screen), 30.0);

  encoder::testing::Decoder decoder(false);
  ASSERT_TRUE(h264->frames.front().keyframe);
  std::optional<encoder::testing::Picture> last;
  for (const auto& f : h264->frames) {
    auto picture = decoder.decode(f.data);
    if (picture) {
      last = std::move(*picture);
    } else {
      ASSERT_NE(picture.error(), "corrupt picture");
    }
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(last->width, kW);
  EXPECT_GT(encoder::testing::psnr(last->rgb, screen), 30.0);
  EXPECT_FALSE(engine->running());
}

}  // namespace
}  // namespace talvenor::screen_engine::capture_thread
