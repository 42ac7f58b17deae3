// The same 1920x1080 screen watched over a WebRTC host peer session, in the
// run of the LAN benches beside it: a LAN viewer pairs, is moved onto the
// peer session, answers the host's offer with the program's own viewer
// session and watches the H.264 track. Figures: the time from a change on
// the screen to the first decoded picture that shows it (p50/p95), the
// decoded frames per second while the screen keeps changing, and the
// process's CPU time per streamed frame with the viewer's decoding taken out.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client.h"
#include "core/startup/lan_host.h"
#include "fixture.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/session.h"
#include "viewer_session/state.h"
#include "xvfb.h"

namespace {

using namespace talvenor;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr unsigned kW = 1920, kH = 1080;
constexpr int kChangeX = 560, kChangeY = 240;
constexpr unsigned kChangeW = 800, kChangeH = 600;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The viewer's decoder: whole Annex-B frames in, the centre pixel of each
// picture out, with the CPU time it took on the calling thread.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no H.264 decoder");
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) throw std::runtime_error("could not open the decoder");
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  std::optional<std::uint32_t> centre(const std::vector<std::uint8_t>& annex_b) {
    const double t0 = thread_cpu_s();
    std::optional<std::uint32_t> out;
    packet_->data = const_cast<std::uint8_t*>(annex_b.data());
    packet_->size = int(annex_b.size());
    if (avcodec_send_packet(ctx_, packet_) == 0) {
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        ++pictures_;
        const int x = frame_->width / 2, y = frame_->height / 2;
        const double Y = frame_->data[0][y * frame_->linesize[0] + x];
        const double U = frame_->data[1][(y / 2) * frame_->linesize[1] + x / 2] - 128.0;
        const double V = frame_->data[2][(y / 2) * frame_->linesize[2] + x / 2] - 128.0;
        const auto clamp = [](double v) { return std::uint32_t(std::clamp(v, 0.0, 255.0)); };
        const double c = (Y - 16) * 1.164;
        out = clamp(c + 1.596 * V) << 16 | clamp(c - 0.392 * U - 0.813 * V) << 8 | clamp(c + 2.017 * U);
      }
    }
    decode_cpu_ += thread_cpu_s() - t0;
    return out;
  }
  double decode_cpu() const { return decode_cpu_; }
  std::uint64_t pictures() const { return pictures_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  double decode_cpu_ = 0;
  std::uint64_t pictures_ = 0;
};

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 40) return false;
  }
  return true;
}

class ConnectedSink : public viewer_session::ViewerEventSink {
 public:
  std::string name() const override { return "peer-bench-events"; }
  std::expected<void, viewer_session::SinkError> deliver(const viewer_session::ViewerEvent& event) override {
    if (event.kind == viewer_session::ViewerEventKind::Connected) connected.store(true);
    if (event.kind == viewer_session::ViewerEventKind::Control && event.payload.value("type", "") == "screenShareStarted") {
      started.store(true);
    }
    return {};
  }
  std::atomic<bool> connected{false};
  std::atomic<bool> started{false};
};

struct PeerRig {
  viewer_session::State viewer_state;  // the hub the viewer publishes to; outlives the rig
  explicit PeerRig(const std::filesystem::path& dir) : server(kW, kH), painter(server.name()), log_dir(dir / "peer-logs") {
    std::uint32_t seed = 12345;
    for (unsigned y = 0; y < kH; y += 24) {
      for (unsigned x = 0; x < kW; x += 24) {
        seed = seed * 1664525u + 1013904223u;
        painter.fill(int(x), int(y), 24, 24, seed >> 8);
      }
    }
    painter.move_pointer(kW - 1, kH - 1);
    std::filesystem::create_directories(log_dir);
    auto options = host_session::testing::loopback_host_options(server.name(), fixture.state, log_dir, settings);
    options.webrtc_loopback = true;
    fixture.state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
    if (!host->engine()) throw std::runtime_error("no screen engine");
    viewer_session::hub()->add_sink(events);
    sessions = viewer_session::ViewerSessions::create(viewer_rt.executor(), rt::default_clock());
    handle = sessions->open("host", {"general"});
    frames.emplace(handle->frame_bus().subscribe());
    connect();
  }

  ~PeerRig() {
    if (viewer) viewer->close();
    viewer.reset();
    frames.reset();
    sessions.reset();
    viewer_session::hub()->remove_sink("peer-bench-events");
    host.reset();
    runtime.stop();
    runtime.join();
    viewer_rt.stop();
    viewer_rt.join();
  }

  void connect() {
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
      connected = ws.connect("127.0.0.1", fixture.state->ws_port(), 200ms);
      if (!connected) std::this_thread::sleep_for(10ms);
    }
    if (!connected) throw std::runtime_error("the LAN server never listened");
    ws.send(Json{{"type", "pair"}, {"deviceName", "Bench"}, {"pin", fixture.state->pin()}, {"deviceId", "viewer-bench"},
                 {"capabilities", caps()}});
    auto paired = ws.next_of("pairResponse");
    if (!paired || !(*paired)["success"].get<bool>()) throw std::runtime_error("pairing failed");
    auto offer = ws.next_of("offer", 15s);
    if (!offer) throw std::runtime_error("no offer");
    viewer_session::SessionOptions options;
    options.include_loopback = true;
    options.address_filter = [](const webrtc::LocalAddress& a) { return a.loopback && a.address == "127.0.0.1"; };
    auto made = viewer_session::ViewerSession::create(
        sessions, "host", options,
        [this](std::string candidate) {
          std::lock_guard lock(mu);
          local_candidates.push_back(std::move(candidate));
        },
        handle->frame_bus());
    if (!made) throw std::runtime_error("no viewer session");
    viewer = *made;
    sessions->attach("host", viewer);
    auto answer = viewer->set_remote_offer((*offer)["sdp"].get<std::string>());
    if (!answer) throw std::runtime_error("no answer");
    ws.send(Json{{"type", "answer"}, {"sdp", *answer}}.dump());
    for (const auto end = Clock::now() + 30s; !events->connected.load();) {
      if (Clock::now() > end) throw std::runtime_error("the peer connection did not come up");
      while (auto m = ws.next(20ms)) {
        if (m->binary) continue;
        auto j = Json::parse(m->data, nullptr, false);
        if (j.value("type", "") == "ice" && j["candidate"].is_string()) {
          if (auto c = webrtc::candidate_from_json(j["candidate"].get<std::string>())) (void)viewer->add_remote_candidate(*c);
        }
      }
      std::vector<std::string> mine;
      {
        std::lock_guard lock(mu);
        mine.swap(local_candidates);
      }
      for (auto& c : mine) ws.send(Json{{"type", "ice"}, {"candidate", c}}.dump());
    }
  }

  static Json caps() { return {{"codecs", {"h264", "jpeg"}}, {"hostState", false}}; }

  void share(int fps) {
    const Json start = {{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH},
                        {"scaleFactor", 1.0}, {"quality", 80}, {"fps", fps}, {"fullScreen", true},
                        {"capabilities", caps()}};
    for (const auto end = Clock::now() + 20s; !viewer->send_input(start.dump());) {
      if (Clock::now() > end) throw std::runtime_error("control never opened");
      std::this_thread::sleep_for(50ms);
    }
    for (const auto end = Clock::now() + 20s; !events->started.load();) {
      if (Clock::now() > end) throw std::runtime_error("the screen share did not start");
      std::this_thread::sleep_for(10ms);
    }
  }

  // The next whole frame of the track; none at the deadline.
  // A reader that fell more than the bus behind loses frames: counted, and
  // reading goes on.
  std::optional<viewer_session::AnnexBFrame> next_frame(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<rt::Duration>(deadline - Clock::now());
      auto f = frames->blocking_recv(left, rt::real_clock());
      if (f && f->data) return *f;
      if (!f && f.error().error == rt::RecvError::lagged) {
        // As a viewer's decoder does after a gap: ask for a fresh picture.
        lagged += f.error().skipped;
        for (const auto& t : viewer->pc()->transceivers()) (void)t->request_keyframe();
        continue;
      }
      if (!f) return std::nullopt;
    }
    return std::nullopt;
  }
  std::uint64_t lagged = 0;

  bool change_and_wait(std::uint32_t colour) {
    painter.fill(kChangeX, kChangeY, kChangeW, kChangeH, colour);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      auto frame = next_frame(5s);
      if (!frame) break;
      ++frames_read;
      if (frame->keyframe) ++keyframes_read;
      auto centre = decoder.centre(*frame->data);
      if (centre) last_centre = *centre;
      if (centre && near(*centre, colour)) return true;
    }
    const auto stats = viewer->pc()->transport_stats();
    failure = fmt::format(
        "no frame showed {:06x} within 5 s: {} frames read ({} keyframes), {} pictures, last centre {:06x}, "
        "{} packets lost, {} frames lost by the reader",
        colour, frames_read, keyframes_read, decoder.pictures(), last_centre, stats.packets_lost, lagged);
    return false;
  }
  std::uint64_t frames_read = 0;
  std::uint64_t keyframes_read = 0;
  std::uint32_t last_centre = 0;
  std::string failure;

  capture::test::Xvfb server;
  capture::test::Painter painter;
  std::filesystem::path log_dir;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  host_session::testing::StateFixture fixture{host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}};
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
  rt::Runtime viewer_rt{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<ConnectedSink> events = std::make_shared<ConnectedSink>();
  std::shared_ptr<viewer_session::ViewerSessions> sessions;
  std::shared_ptr<viewer_session::ViewerSessionHandle> handle;
  std::optional<viewer_session::FrameReceiver> frames;
  std::shared_ptr<viewer_session::ViewerSession> viewer;
  lan::testing::ViewerClient ws;
  Decoder decoder;
  std::mutex mu;
  std::vector<std::string> local_candidates;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
  return values[at];
}

// Change to decoded picture, then decoded frames per second while the
// screen keeps changing, on a warm 60 fps share.
void BM_PeerSessionChangeToDecodedFrame1080p(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("peer-bench-" + std::to_string(getpid()));
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  for (auto _ : state) {
    PeerRig r(dir);
    r.share(int(state.range(0)));
    bool toggle = false;
    // The first seconds of a share run slower than the rest.
    for (const auto end = Clock::now() + 6s; Clock::now() < end;) {
      toggle = !toggle;
      if (!r.change_and_wait(toggle ? 0xd03020 : 0x20c0d0)) {
        state.SkipWithError("no frame during the warm-up");
        return;
      }
    }
    std::vector<double> latencies;
    for (const auto end = Clock::now() + 8s; Clock::now() < end;) {
      toggle = !toggle;
      const auto t0 = Clock::now();
      if (!r.change_and_wait(toggle ? 0xd03020 : 0x20c0d0)) {
        state.SkipWithError(r.failure.c_str());
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::atomic<bool> stop{false};
    std::thread animator([&, name = r.server.name()] {
      capture::test::Painter painter(name);
      std::uint32_t colour = 0x101010;
      while (!stop.load()) {
        colour = (colour + 0x050301) & 0xffffff;
        painter.fill(kChangeX, kChangeY, kChangeW, kChangeH, colour);
        std::this_thread::sleep_for(2ms);
      }
    });
    std::size_t streamed = 0, bytes = 0;
    const double decode_before = r.decoder.decode_cpu();
    const double cpu0 = process_cpu_s();
    const auto s0 = Clock::now();
    while (Clock::now() - s0 < 5s) {
      auto frame = r.next_frame(5s);
      if (!frame) break;
      (void)r.decoder.centre(*frame->data);
      ++streamed;
      bytes += frame->size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - s0).count();
    const double cpu = process_cpu_s() - cpu0 - (r.decoder.decode_cpu() - decode_before);
    stop.store(true);
    animator.join();
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["changes"] = double(latencies.size());
    state.counters["fps"] = seconds > 0 ? double(streamed) / seconds : 0;
    state.counters["frame_kB"] = double(bytes) / double(std::max<std::size_t>(1, streamed)) / 1024;
    state.counters["cpu_ms_per_frame"] = streamed ? cpu * 1000 / double(streamed) : 0;
    state.counters["frames_lost_by_reader"] = double(r.lagged);
    state.counters["decode_ms_per_frame"] =
        streamed ? (r.decoder.decode_cpu() - decode_before) * 1000 / double(streamed) : 0;
  }
}
BENCHMARK(BM_PeerSessionChangeToDecodedFrame1080p)->ArgName("fps")->Arg(60)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
