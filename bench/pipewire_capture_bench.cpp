// Capture plus x264 per frame at 60 fps on a 1920x1080 screen whose window
// repaints every frame, in one run: our PipeWire road on a headless Wayland
// desktop, GStreamer's pipewiresrc ! videoconvert ! x264enc on the same
// stream at our x264 settings (its start-up taken off), and our X11 road on
// a private Xvfb painted the same way. Process CPU per encoded frame, the
// frames each encoded per second, and the ratios. Then a LAN
// viewer's change-to-frame latency (JPEG q80 at 60 fps) on both roads: from
// the order to repaint to the first frame at the viewer that shows it; on
// the Wayland road also with the capture thread's two earlier ways: resting
// to its tick whatever arrives, and woken by a new picture that then waits
// for its group's tick.
#include "capture/pipewire_provider.h"
#include "client.h"
#include "core/startup/lan_host.h"
#include "fixture.h"
#include "screen_engine/capture_thread/loop.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"
#include "talvenor/rt/task.h"
#include "capture/portal_displays.h"
#include "capture/portal_session.h"
#include "capture/x11_display.h"
#include "capture/x11_provider.h"
#include "encoder/direct/x264_codec.h"
#include "talvenor/rt/clock.h"
#include "wayland_desktop.h"
#include "xvfb.h"

#include <turbojpeg.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace talvenor;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kWidth = 1920, kHeight = 1080;
// Integer division turns this into a period of 16666 microseconds wherever the code paces itself,
// for the repainter and for the encoding loop alike.
constexpr int kFps = 60;
// Used both by make_codec and in the gst-launch pipeline text, so a change here keeps the two
// encoders at the same rate.
constexpr int kKbps = 8000;
// Keep this a whole number of seconds: gstreamer() casts it to seconds to get its frame count, so
// 4.5 s would be measured as 4.
constexpr auto kSpan = 4s;

// User plus system time of all threads of this process. RUSAGE_SELF leaves child processes out, so
// gst-launch's time has to come from wait4 instead. The repainting thread's own time is included
// on both of our roads.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double cpu_ms_per_frame = 0;
  double fps = 0;
};

// Alternates the two halves' colours as often as a 60 fps video would.
template <class Paint>
class Repainter {
 public:
  explicit Repainter(Paint paint)
      : thread_([this, paint = std::move(paint)]() mutable {
          std::uint32_t n = 0;
          auto next = Steady::now();
          while (!stop_.load()) {
            ++n;
            // Unsigned arithmetic wraps and the mask keeps the low 24 bits, so the counter can run
            // on without a reset. The first round gives 0x050301 on the left and 0xfcfaf8 on the
            // right, and both halves move on with every later round.
            paint((n * 0x050301u) & 0xffffff, (0xffffff - n * 0x030507u) & 0xffffff);
            // The deadline moves by a fixed step from the previous deadline, not from now, so the
            // time a paint takes does not add up as drift. After a slow paint sleep_until returns
            // at once and the loop catches up.
            next += std::chrono::microseconds(1'000'000 / kFps);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Repainter() {
    // The flag must be set before the join. The thread reads it once per round, so destruction may
    // wait for a paint and the rest of one period.
    stop_.store(true);
    thread_.join();
  }

 private:
  // Declared before the thread, because members are initialised in this order and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<encoder::direct::x264_codec::H264Codec> make_codec() {
  encoder::EncoderParams params;
  params.width = kWidth;
  params.height = kHeight;
  params.fps = kFps;
  params.bitrate_kbps = kKbps;
  params.family = codec::CodecFamily::H264;
  params.quality = 80;
  params.quality_mode = codec::QualityMode::Balanced;
  auto made = encoder::direct::x264_codec::H264Codec::try_new(params);
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// Our provider at 60 fps into x264 for the span.
Figures ours(capture::CaptureProvider& provider, const capture::CaptureMode& mode) {
  // The codec is opened before the warm-up, so its set-up cost stays out of the CPU figure.
  auto codec = make_codec();
  capture::CaptureConfig config;
  config.fps = kFps;
  // The stream and its first frames are not part of the span.
  for (auto until = Steady::now() + 2s; Steady::now() < until;) {
    // Warm-up frames are handed back without being encoded.
    if (auto f = provider.next_frame(config, mode)) provider.recycle(std::move(*f));
    std::this_thread::sleep_for(10ms);
  }
  std::uint64_t frames = 0;
  const double c0 = process_cpu_seconds();
  const auto t0 = Steady::now();
  auto next = t0;
  while (Steady::now() - t0 < kSpan) {
    // One poll per period. A tick without a frame encodes nothing and is not counted, so a
    // provider that delivers too few frames shows up as a lower fps.
    auto frame = provider.next_frame(config, mode);
    if (frame) {
      // A reference into the frame, valid only until the frame is moved into recycle below. A
      // frame of another kind makes std::get throw, which ends the bench.
      auto& bgra = std::get<capture::BgraFrame>(*frame);
      (void)codec->encode_bgra(bgra.pixels(), bgra.width, bgra.height, bgra.stride, 80);
      ++frames;
      provider.recycle(std::move(*frame));
    }
    next += std::chrono::microseconds(1'000'000 / kFps);
    std::this_thread::sleep_until(next);
  }
  const double cpu = process_cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  // With no frames at all the cost is reported as 0 instead of dividing by zero. For example, 0.96
  // s of CPU over 240 frames in 4 s gives 4.0 ms per frame and 60 fps.
  return {frames ? cpu * 1000 / double(frames) : 0, double(frames) / wall};
}

// From the order to repaint to the provider's first frame that shows it,
// polled every millisecond: what the compositor (or X server) and the
// provider take before the capture thread's part begins.
std::pair<double, double> delivery(capture::CaptureProvider& provider, const capture::CaptureMode& mode,
                                   const std::function<void(std::uint32_t)>& paint, int changes) {
  capture::CaptureConfig config;
  config.fps = kFps;
  std::vector<double> ms;
  bool toggle = false;
  // The first 10 changes are warm-up and leave no sample. With 60 changes asked for, 70 are
  // painted and 60 are timed.
  for (int i = 0; i < changes + 10; ++i) {
    // Two colours in turn, so a frame that still shows the previous change can't be taken for the
    // new one.
    toggle = !toggle;
    const std::uint32_t colour = toggle ? 0xd03020 : 0x20c0d0;
    const auto t0 = Steady::now();
    paint(colour);
    for (;;) {
      // The limit covers the whole wait for one change, including frames that arrive but still
      // show the old colour.
      if (Steady::now() - t0 > 5s) throw std::runtime_error("no frame showed the change within 5 s");
      auto frame = provider.next_frame(config, mode);
      if (!frame) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const auto& bgra = std::get<capture::BgraFrame>(*frame);
      // The width is added as a byte offset, and at 4 bytes per pixel it lands a quarter of the
      // way across: pixel 480 of row 540 on a 1920x1080 screen. The row start must come from the
      // stride, since rows may be padded.
      const auto px = bgra.pixels().subspan(std::size_t(bgra.stride) * (bgra.height / 2) + bgra.width, 4);
      // The bytes lie in the order blue, green, red, so 20 30 d0 is put together as 0xd03020, the
      // form the paint callback takes.
      const std::uint32_t seen = (std::uint32_t(px[2]) << 16) | (std::uint32_t(px[1]) << 8) | px[0];
      // The pixel has been copied into an integer by now; the span must not be read after this.
      provider.recycle(std::move(*frame));
      // An exact match is enough here because these pixels have not been through a lossy encoder;
      // the LAN side needs near() instead.
      if (seen == colour) break;
    }
    if (i >= 10) ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Of 60 sorted samples this takes index 30 as the median and index 57 as the 95th percentile. It
  // needs at least one sample, so `changes` must be above zero.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// gst-launch on the same stream, through the portal's PipeWire remote, at
// our x264 settings (preset, tune, one thread, one slice, ABR with a
// one-second VBV at the same rate, the same lowest QP, an IDR every 120
// frames and no scene cuts): its CPU (every thread) for `buffers` buffers
// and the wall time from start to exit.
std::pair<double, double> gst_launch(const test::WaylandDesktop& desktop, int pipewire_fd, std::uint32_t node,
                                     int buffers) {
  // The copy keeps its number across fork and exec, which is why the pipeline text can name it.
  // The caller's descriptor stays open for the next run.
  const int inherited = ::dup(pipewire_fd);  // without close-on-exec
  const std::string pipeline =
      "pipewiresrc fd=" + std::to_string(inherited) + " path=" + std::to_string(node) +
      " always-copy=false do-timestamp=true num-buffers=" + std::to_string(buffers) +
      " ! videoconvert ! video/x-raw,format=I420 ! "
      "x264enc speed-preset=superfast tune=zerolatency threads=1 sliced-threads=false key-int-max=120 bframes=0 "
      "pass=cbr vbv-buf-capacity=1000 qp-min=26 option-string=scenecut=0 "
      "bitrate=" + std::to_string(kKbps) + " ! fakesink sync=false";
  // Built before the fork, so the child only has to apply it.
  const auto env = desktop.session_env({});
  int err[2];
  if (::pipe(err) != 0) throw std::runtime_error("pipe");
  const auto t0 = Steady::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c", ("exec gst-launch-1.0 -q " + pipeline).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  ::close(inherited);
  std::string log;
  char buf[4096];
  // Reads until every write end of the pipe is closed, which is why the parent closes its own
  // first. Draining before the wait also matters: a child with much to say would block on a full
  // pipe and never exit.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) log.append(buf, std::size_t(n));
  ::close(err[0]);
  int status = 0;
  // wait4 fills this with the resource use of this one child, so two runs in a row don't add up.
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  // A failed exec arrives here too, as exit status 127. The collected stderr goes into the
  // message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("gst-launch failed: " + log);
  const double cpu =
      double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return {cpu, wall};
}

// Per frame of the span, as ours counts it: a short run's start-up (plugin
// registry, stream, encoder opening, the first frames) taken off a long one.
Figures gstreamer(const test::WaylandDesktop& desktop, int pipewire_fd, std::uint32_t node) {
  // 60 fps over 4 s makes 240 frames, so the two runs below ask for 60 and 300 buffers and differ
  // by exactly the frames that are counted.
  const int frames = kFps * int(std::chrono::duration_cast<std::chrono::seconds>(kSpan).count());
  const auto [short_cpu, short_wall] = gst_launch(desktop, pipewire_fd, node, kFps);
  const auto [long_cpu, long_wall] = gst_launch(desktop, pipewire_fd, node, kFps + frames);
  // If the short run takes 1.0 s of CPU and the long one 2.2 s, the 1.2 s between them over 240
  // frames is 5 ms per frame. The lower bound on the wall time keeps noise from giving a zero or
  // negative divisor.
  return {(long_cpu - short_cpu) * 1000 / double(frames), double(frames) / std::max(long_wall - short_wall, 1e-3)};
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose an unused one. The acceptor closes on return, which frees the
  // number for the host to bind.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The PipeWire provider as the capture thread met it before, the peers of
// the same run: resting a whole tick whatever arrives (`wakes` false), or
// woken by a new picture that then waits for its group's tick unless that
// is near (`wakes` true).
class Earlier final : public capture::CaptureProvider {
 public:
  Earlier(std::unique_ptr<capture::CaptureProvider> inner, bool wakes) : inner_(std::move(inner)), wakes_(wakes) {}
  capture::FrameResult next_frame(const capture::CaptureConfig& c, const capture::CaptureMode& m) override {
    return inner_->next_frame(c, m);
  }
  std::string_view name() const override { return inner_->name(); }
  void force_recreate() override { inner_->force_recreate(); }
  std::uint32_t captured_display() const override { return inner_->captured_display(); }
  std::optional<capture::CursorLocus> frame_cursor() const override { return inner_->frame_cursor(); }
  void recycle(capture::HwFrame&& frame) override { inner_->recycle(std::move(frame)); }
  void request_frame() override { inner_->request_frame(); }
  std::optional<std::string> stop_reason() const override { return inner_->stop_reason(); }
  // The one method that doesn't simply pass its call on in both modes. With `wakes_` false the
  // inner provider never learns of the rest, so nothing it receives can cut the sleep short.
  void rest(rt::Duration longest, rt::Clock& clock) override {
    if (wakes_) {
      inner_->rest(longest, clock);
    } else {
      rt::blocking_sleep_for(longest, clock);
    }
  }

 private:
  std::unique_ptr<capture::CaptureProvider> inner_;
  bool wakes_;
};

// The program's host (engine, capture thread, LAN server) on one road, and
// a paired viewer sharing JPEG q80 at 60 fps.
struct LanHost {
  using Json = nlohmann::json;

  // The defaults are set first and `road` runs last, just before the start, so it can replace any
  // option or wrap the adjust_engine set here.
  LanHost(std::function<void(core::startup::HostOptions&)> road) {
    core::startup::HostOptions options;
    options.state = fixture.state;
    options.server.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.server.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.codecs = screen_engine::HostList{{true, false, codec::CodecFamily::Jpeg}};
    options.capture_log_dir = std::filesystem::temp_directory_path() / "pipewire-capture-bench";
    std::filesystem::create_directories(options.capture_log_dir);
    options.webrtc_upgrade = false;
    options.adjust_engine = [this](screen_engine::EngineEnv& env) {
      // The lambda holds its own share of the settings, so they live as long as the engine may ask
      // for them.
      env.settings = [s = settings] { return std::shared_ptr<const settings::AppSettings>(s); };
      env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
    };
    road(options);
    fixture.state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
    bool connected = false;
    // The server comes up asynchronously, so the connection is tried again up to 200 times; the
    // pauses alone allow it 4 s.
    for (int i = 0; i < 200 && !connected; ++i) {
      connected = viewer.connect("127.0.0.1", fixture.state->ws_port(), 200ms);
      if (!connected) std::this_thread::sleep_for(20ms);
    }
    if (!connected) throw std::runtime_error("the LAN server never listened");
    viewer.send(Json{{"type", "pair"}, {"deviceName", "Bench"}, {"pin", fixture.state->pin()}, {"deviceId", "bench"}});
    auto paired = viewer.next_of("pairResponse");
    if (!paired || !(*paired)["success"].get<bool>()) throw std::runtime_error("pairing failed");
  }
  ~LanHost() {
    // The host runs on the runtime, so it has to go while the runtime's threads still work; only
    // then are they stopped and joined.
    host.reset();
    runtime.stop();
    runtime.join();
  }

  void share() {
    viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", kWidth}, {"touchpadHeight", kHeight},
                     {"scaleFactor", 1.0}, {"quality", 80}, {"fps", 60}});
  }

  // Waits for the next picture and returns one pixel of it as 0xRRGGBB. The pixel is at half
  // height but a quarter of the way across, the same column delivery() samples.
  std::optional<std::uint32_t> next_centre(std::chrono::milliseconds wait) {
    // One deadline for the whole call: messages that are skipped use up the wait and don't renew
    // it.
    const auto deadline = Steady::now() + wait;
    while (Steady::now() < deadline) {
      auto m = viewer.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()));
      if (!m) return std::nullopt;
      // Text messages share the connection with the pictures and are passed over.
      if (!m->binary) continue;
      // Decoding at an eighth of the size, 240x135, keeps the viewer's own share of the measured
      // latency small.
      constexpr int w = kWidth / 8, h = kHeight / 8;
      rgb.resize(std::size_t(w) * h * 3);
      auto* data = reinterpret_cast<const unsigned char*>(m->data.data());
      if (tjDecompress2(tj, data, m->data.size(), rgb.data(), w, 0, h, TJPF_RGB, TJFLAG_FASTDCT) != 0) continue;
      // With w 240 and h 135 this is row 67, column 60: (67 * 240 + 60) * 3 = 48420.
      const std::size_t at = (std::size_t(h / 2) * w + w / 4) * 3;
      return (std::uint32_t(rgb[at]) << 16) | (std::uint32_t(rgb[at + 1]) << 8) | rgb[at + 2];
    }
    return std::nullopt;
  }

  // JPEG changes colours slightly, so each channel may be off by up to 40. The two test colours
  // differ by 176, 144 and 176 in red, green and blue, so one is never taken for the other.
  static bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {16, 8, 0}) {
      if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 40) return false;
    }
    return true;
  }

  // Median and 95th percentile of `changes` repaints, after a warm-up.
  std::pair<double, double> latency(const std::function<void(std::uint32_t)>& paint, int changes) {
    std::vector<double> ms;
    bool toggle = false;
    // 20 warm-up repaints come before the timed ones, so 60 changes mean 80 paints.
    for (int i = 0; i < changes + 20; ++i) {
      toggle = !toggle;
      const std::uint32_t colour = toggle ? 0xd03020 : 0x20c0d0;
      const auto t0 = Steady::now();
      paint(colour);
      for (;;) {
        // Frames still showing the old colour are read and dropped here, so older pictures waiting
        // in the connection count as part of the latency. The 5 s apply to each wait for a frame,
        // not to the change as a whole.
        auto centre = next_centre(5s);
        if (!centre) throw std::runtime_error("no frame showed the change within 5 s");
        if (near(*centre, colour)) break;
      }
      if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
  }

  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  // The member order matters when the constructor throws, because ~LanHost does not run then:
  // members go in reverse, so the host is destroyed before the runtime, and the runtime before the
  // fixture.
  host_session::testing::StateFixture fixture{
      host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
  lan::testing::ViewerClient viewer;
  tjhandle tj = tjInitDecompress();
  // Kept between calls so that the decode buffer is allocated only once.
  std::vector<std::uint8_t> rgb;
};

constexpr int kChanges = 60;

void print(const char* name, const Figures& f) {
  std::printf("%-34s cpu_ms_per_frame=%7.3f fps=%5.1f\n", name, f.cpu_ms_per_frame, f.fps);
}

}  // namespace

int main() {
  try {
    Figures pipewire_road, gst, x11_road;
    std::pair<double, double> wayland_delivery, x11_delivery;
    std::mutex repaint_pause;  // held while a delivery is timed: only its own change paints
    {
      test::WaylandDesktop desktop({test::MonitorSize{kWidth, kHeight}});
      test::WaylandWindow window(desktop, 0x204080, 0x80c040);
      auto session = capture::portal::RemoteDesktopSession::create({.bus_address = desktop.bus_address(), .token_file = {}});
      auto displays = std::make_shared<capture::portal::PortalDisplays>(session);
      // ensure_started waits for the share dialog to be answered, so the answer has to come from
      // another thread.
      auto answered = std::async(std::launch::async, [&] {
        return desktop.answer_dialog(test::WaylandDesktop::Answer::share);
      });
      if (auto started = session->ensure_started(60s); !started) throw std::runtime_error(started.error());
      // The answering side reports an error as text; an empty one means it worked.
      if (auto a = answered.get(); !a.empty()) throw std::runtime_error(a);
      // Declared after the window, so its thread is joined before the window goes, also when an
      // exception leaves this block.
      Repainter repaint([&](std::uint32_t l, std::uint32_t r) {
        // Trying the lock instead of waiting for it drops the paint while a delivery is timed and
        // keeps the thread on its schedule.
        std::unique_lock running(repaint_pause, std::try_to_lock);
        if (running) window.paint(l, r);
      });
      {
        capture::pipewire::PipeWireProvider provider(displays, rt::real_clock());
        pipewire_road = ours(provider, capture::CaptureMode::full_screen(displays->main_display()));
      }
      {
        capture::pipewire::PipeWireProvider provider(displays, rt::real_clock());
        // Taking the lock waits for a paint in progress to end. It is held to the end of the
        // block, and the callback below paints without locking it again, which would deadlock on
        // this mutex.
        std::lock_guard still(repaint_pause);
        wayland_delivery = delivery(provider, capture::CaptureMode::full_screen(displays->main_display()),
                                    [&](std::uint32_t c) { window.paint(c, c); }, kChanges);
      }
      // The pause is over by now, so the window repaints at full rate again while GStreamer is
      // measured.
      auto fd = session->open_pipewire_remote();
      if (!fd) throw std::runtime_error(fd.error());
      gst = gstreamer(desktop, *fd, session->streams().front().node_id);
      ::close(*fd);
      session->shutdown();
    }
    std::pair<double, double> wayland_latency, wayland_tick_latency, wayland_wake_latency, x11_latency;
    // `tick` and `wake` put Earlier around the provider with `wakes` false and true; `now` leaves
    // the program's own capture thread in place.
    enum class Road { tick, wake, now };
    for (const Road road : {Road::tick, Road::wake, Road::now}) {
      // Each way gets a new desktop, window and host, so nothing carries over from the one before.
      test::WaylandDesktop desktop({test::MonitorSize{kWidth, kHeight}});
      test::WaylandWindow window(desktop, 0x204080, 0x80c040);
      LanHost lan([&](core::startup::HostOptions& o) {
        o.wayland = true;
        o.portal_bus = desktop.bus_address();
        o.portal_token_file = std::filesystem::temp_directory_path() / "pipewire-capture-bench-token";
        if (road == Road::now) return;
        // The earlier function is copied into the new one before being replaced. It must still be
        // called, as it supplies the engine's settings.
        o.adjust_engine = [inner = o.adjust_engine, log_dir = o.capture_log_dir, road](screen_engine::EngineEnv& env) {
          inner(env);
          env.capture_body = [log_dir, road](std::shared_ptr<screen_engine::ScreenEngine> engine) {
            screen_engine::capture_thread::CaptureOptions c;
            c.log_dir = log_dir;
            // The raw pointer is taken here because `engine` itself is moved into the capture loop
            // below.
            c.provider = [e = engine.get(), road]() -> std::unique_ptr<capture::CaptureProvider> {
              auto portal = std::dynamic_pointer_cast<capture::portal::PortalDisplays>(e->display_backend());
              return std::make_unique<Earlier>(std::make_unique<capture::pipewire::PipeWireProvider>(portal, e->clock()),
                                               road == Road::wake);
            };
            screen_engine::capture_thread::capture_loop(std::move(engine), std::move(c));
          };
        };
      });
      // The answer is set going before the viewer asks for the share, since that request is what
      // brings up the dialog.
      auto answered = std::async(std::launch::async, [&] {
        return desktop.answer_dialog(test::WaylandDesktop::Answer::share);
      });
      lan.share();
      if (auto a = answered.get(); !a.empty()) throw std::runtime_error(a);
      // Timing begins only after a first picture has reached the viewer, so starting the stream is
      // not counted.
      if (!lan.next_centre(20s)) throw std::runtime_error("no first frame on the Wayland road");
      (road == Road::tick ? wayland_tick_latency : road == Road::wake ? wayland_wake_latency : wayland_latency) =
          lan.latency([&](std::uint32_t c) { window.paint(c, c); }, kChanges);
    }
    {
      capture::test::Xvfb server(kWidth, kHeight);
      capture::test::Painter painter(server.name());
      painter.fill(0, 0, kWidth, kHeight, 0x204080);
      LanHost lan([&](core::startup::HostOptions& o) {
        o.wayland = false;
        o.display_name = server.name();
      });
      lan.share();
      if (!lan.next_centre(20s)) throw std::runtime_error("no first frame on the X11 road");
      x11_latency = lan.latency([&](std::uint32_t c) { painter.fill(0, 0, kWidth, kHeight, c); }, kChanges);
    }
    {
      capture::test::Xvfb server(kWidth, kHeight);
      auto opened = capture::x11::X11Displays::open(server.name());
      if (!opened) throw std::runtime_error(opened.error());
      std::shared_ptr<capture::x11::X11Displays> displays = std::move(*opened);
      auto provider = capture::x11::X11Provider::open(*displays, rt::real_clock(), server.name());
      if (!provider) throw std::runtime_error(provider.error());
      capture::test::Painter painter(server.name());
      // The repainter's thread and the delivery callback share one painter, so every fill after
      // the repainter starts takes this lock. It is always taken after repaint_pause, never
      // before, which rules out a deadlock between the two.
      std::mutex paint_mutex;
      Repainter repaint([&](std::uint32_t l, std::uint32_t r) {
        std::unique_lock running(repaint_pause, std::try_to_lock);
        if (!running) return;
        std::lock_guard lock(paint_mutex);
        painter.fill(0, 0, kWidth / 2, kHeight, l);
        painter.fill(kWidth / 2, 0, kWidth / 2, kHeight, r);
      });
      // This must come before the lock below: it needs the repainter running, while delivery()
      // needs it still.
      x11_road = ours(**provider, capture::CaptureMode::full_screen(displays->main_display()));
      std::lock_guard still(repaint_pause);
      x11_delivery = delivery(**provider, capture::CaptureMode::full_screen(displays->main_display()),
                              [&](std::uint32_t c) {
                                std::lock_guard lock(paint_mutex);
                                painter.fill(0, 0, kWidth, kHeight, c);
                              },
                              kChanges);
    }
    print("pipewire road + x264", pipewire_road);
    print("gstreamer pipewiresrc + x264enc", gst);
    print("x11 road + x264", x11_road);
    std::printf("ratio pipewire/gstreamer=%.2f (target <= 1.0)\n", pipewire_road.cpu_ms_per_frame / gst.cpu_ms_per_frame);
    std::printf("ratio pipewire/x11=%.2f (target <= 1.1)\n", pipewire_road.cpu_ms_per_frame / x11_road.cpu_ms_per_frame);
    std::printf("lan change-to-frame wayland p50=%.1f ms p95=%.1f ms\n", wayland_latency.first, wayland_latency.second);
    std::printf("lan change-to-frame wayland, rest to the tick p50=%.1f ms p95=%.1f ms\n", wayland_tick_latency.first,
                wayland_tick_latency.second);
    std::printf("lan change-to-frame wayland, woken but waiting for the tick p50=%.1f ms p95=%.1f ms\n",
                wayland_wake_latency.first, wayland_wake_latency.second);
    std::printf("lan change-to-frame x11     p50=%.1f ms p95=%.1f ms\n", x11_latency.first, x11_latency.second);
    std::printf("ratio latency wayland/x11 p50=%.2f (target <= 1.1)\n", wayland_latency.first / x11_latency.first);
    std::printf("change-to-provider-frame wayland p50=%.1f ms p95=%.1f ms (compositor and PipeWire)\n",
                wayland_delivery.first, wayland_delivery.second);
    std::printf("change-to-provider-frame x11     p50=%.1f ms p95=%.1f ms\n", x11_delivery.first, x11_delivery.second);
    // A difference of two medians from separate runs, not a median of differences: a LAN median of
    // 25 ms and a provider median of 9 ms leave 16 ms. Noise can push it to zero or below, and the
    // ratio is then printed as 0 if that happens on the X11 side.
    const double ours_wayland = wayland_latency.first - wayland_delivery.first;
    const double ours_x11 = x11_latency.first - x11_delivery.first;
    std::printf("program's own part (lan - provider) wayland=%.1f ms x11=%.1f ms ratio=%.2f\n", ours_wayland, ours_x11,
                ours_x11 > 0 ? ours_wayland / ours_x11 : 0.0);
  } catch (const std::exception& e) {
    // Any step that throws ends the whole bench here, before or during the printing of results,
    // with exit status 1.
    std::fprintf(stderr, "pipewire_capture_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
