// A LAN viewer watching a 1920x1080 Xvfb screen through the real engine,
// capture thread, input thread and WebSocket server on loopback: the time
// from a change on the screen to the first frame at the viewer that shows
// it, and the JPEG frames per second the viewer receives while the screen
// keeps changing (arguments: the viewer's quality and frame rate); the same
// for a cold share at 60 fps on a fresh host, with the process's peak RSS;
// and several viewers at mixed rates, each with what it receives. The same
// screen over a WebRTC host peer session is in peer_session_bench.cpp.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client.h"
#include "core/startup/lan_host.h"
#include "fixture.h"
#include "proc_stat.h"
#include "screen_engine/engine.h"
#include "screen_engine/mobile_touch.h"
#include "settings/settings.h"
#include "talvenor/rt/task.h"
#include "xvfb.h"

namespace {

using namespace talvenor;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr unsigned kW = 1920, kH = 1080;
// A window-sized change in the middle of the screen.
constexpr int kChangeX = 560, kChangeY = 240;
constexpr unsigned kChangeW = 800, kChangeH = 600;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The centre pixel of a frame decoded at an eighth of its size, which costs
// the viewer side little next to what is measured.
class CentreProbe {
 public:
  CentreProbe() : tj_(tjInitDecompress()) {}
  ~CentreProbe() { tjDestroy(tj_); }
  CentreProbe(const CentreProbe&) = delete;
  CentreProbe& operator=(const CentreProbe&) = delete;

  std::optional<std::uint32_t> centre(const std::string& jpeg) {
    constexpr int w = kW / 8, h = kH / 8;
    rgb_.resize(std::size_t(w) * h * 3);
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompress2(tj_, data, jpeg.size(), rgb_.data(), w, 0, h, TJPF_RGB, TJFLAG_FASTDCT) != 0) {
      return std::nullopt;
    }
    const std::size_t at = (std::size_t(h / 2) * w + w / 2) * 3;
    return (std::uint32_t(rgb_[at]) << 16) | (std::uint32_t(rgb_[at + 1]) << 8) | rgb_[at + 2];
  }

 private:
  tjhandle tj_;
  std::vector<std::uint8_t> rgb_;
};

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 40) return false;
  }
  return true;
}

struct Rig {
  explicit Rig(const std::filesystem::path& dir) : server(kW, kH), painter(server.name()), log_dir(dir / "logs") {
    // Busy cells outside the changed area, so frames weigh what a desktop's do.
    std::uint32_t seed = 12345;
    for (unsigned y = 0; y < kH; y += 24) {
      for (unsigned x = 0; x < kW; x += 24) {
        seed = seed * 1664525u + 1013904223u;
        painter.fill(int(x), int(y), 24, 24, seed >> 8);
      }
    }
    painter.move_pointer(kW - 1, kH - 1);
    std::filesystem::create_directories(log_dir);
    // The program's host: engine with its capture thread, the real input
    // thread (the session's status pushes ask it), the LAN server.
    core::startup::HostOptions options;
    options.display_name = server.name();
    options.wayland = false;  // the X road wherever the suite runs
    options.state = fixture.state;
    options.server.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.server.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
    options.codecs = screen_engine::HostList{{true, false, codec::CodecFamily::Jpeg}};
    options.capture_log_dir = log_dir;
    options.adjust_engine = [this](screen_engine::EngineEnv& env) {
      env.settings = [s = settings] { return std::shared_ptr<const settings::AppSettings>(s); };
      env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
      env.touch = &touch;
    };
    auto state = fixture.state;
    state->mark_first_registration_done();
    host = core::startup::HostRuntime::start(runtime, std::move(options));
    if (!host->engine()) throw std::runtime_error("no screen engine");

    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
      connected = viewer.connect("127.0.0.1", state->ws_port(), 200ms);
      if (!connected) std::this_thread::sleep_for(10ms);
    }
    if (!connected) throw std::runtime_error("the LAN server never listened");
    viewer.send(Json{{"type", "pair"}, {"deviceName", "Bench"}, {"pin", state->pin()}, {"deviceId", "viewer-bench"}});
    auto paired = viewer.next_of("pairResponse");
    if (!paired || !(*paired)["success"].get<bool>()) throw std::runtime_error("pairing failed");
  }

  // The host ends its tasks and capture threads first: the X server must
  // outlive every client of it.
  ~Rig() {
    host.reset();
    runtime.stop();
    runtime.join();
  }

  // Pairs one more viewer with the PIN in force.
  void pair(lan::testing::ViewerClient& other, const std::string& id) {
    if (!other.connect("127.0.0.1", fixture.state->ws_port(), 2s)) throw std::runtime_error("no connection");
    other.send(Json{{"type", "pair"}, {"deviceName", id}, {"pin", fixture.state->pin()}, {"deviceId", id}});
    auto paired = other.next_of("pairResponse");
    if (!paired || !(*paired)["success"].get<bool>()) throw std::runtime_error("pairing failed");
  }

  // Starts the share, or changes it: the same client gets the new settings.
  void share(int quality, int fps) {
    if (sharing && quality == quality_ && fps == fps_) return;
    viewer.send(Json{{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH}, {"scaleFactor", 1.0},
                     {"quality", quality}, {"fps", fps}});
    auto started = viewer.next_of("screenShareStarted", 20s);
    if (!started) throw std::runtime_error("the screen share did not start");
    sharing = true;
    quality_ = quality;
    fps_ = fps;
    if (!next_frame(10s)) throw std::runtime_error("no first frame");
  }

  // Paints the change and reads until a frame shows it (false: none did
  // within 5 s); counts the frames read and the bytes of the one that did.
  bool change_and_wait(std::uint32_t colour, CentreProbe& probe, std::size_t& frames, std::size_t& bytes) {
    painter.fill(kChangeX, kChangeY, kChangeW, kChangeH, colour);
    for (;;) {
      auto frame = next_frame(5s);
      if (!frame) return false;
      ++frames;
      auto centre = probe.centre(*frame);
      if (centre && near(*centre, colour)) {
        bytes += frame->size();
        return true;
      }
    }
  }

  // The first seconds of a share have been seen to run far slower than the
  // rest (capture and encode cycles of 50-200 ms among ones of a few ms):
  // the figures are of the steady state.
  void warm_up(std::chrono::seconds span) {
    share(80, 60);
    CentreProbe probe;
    std::size_t frames = 0, bytes = 0;
    bool toggle = false;
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
      toggle = !toggle;
      if (!change_and_wait(toggle ? 0xd03020 : 0x20c0d0, probe, frames, bytes)) {
        throw std::runtime_error("no frame during the warm-up");
      }
    }
  }

  // The next binary frame, texts skipped; none at the deadline.
  std::optional<std::string> next_frame(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto m = viewer.next(left);
      if (!m) return std::nullopt;
      if (m->binary) return std::move(m->data);
    }
    return std::nullopt;
  }

  capture::test::Xvfb server;
  capture::test::Painter painter;
  std::filesystem::path log_dir;
  std::shared_ptr<settings::AppSettings> settings = std::make_shared<settings::AppSettings>();
  screen_engine::mobile_touch::Registry touch;
  host_session::testing::StateFixture fixture{host_session::testing::StateFixture::Options{.ws_port = free_port(), .udp_port = free_port()}};
  // After the fixture: its threads end before the ledger goes.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<core::startup::HostRuntime> host;
  lan::testing::ViewerClient viewer;
  bool sharing = false;
  int quality_ = 0;
  int fps_ = 0;
};

std::filesystem::path g_dir;
std::unique_ptr<Rig> g_rig;

Rig& rig() {
  if (!g_rig) {
    g_rig = std::make_unique<Rig>(g_dir);
    g_rig->warm_up(std::chrono::seconds(8));
  }
  return *g_rig;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
  return values[at];
}

void BM_LanChangeToFrame1080p(benchmark::State& state) {
  auto& r = rig();
  r.share(int(state.range(0)), int(state.range(1)));
  CentreProbe probe;
  std::vector<double> latencies;
  std::size_t bytes = 0, frames = 0;
  bool toggle = false;
  const auto began = Clock::now();
  for (auto _ : state) {
    toggle = !toggle;
    const std::uint32_t colour = toggle ? 0xd03020 : 0x20c0d0;
    const auto t0 = Clock::now();
    const bool seen = r.change_and_wait(colour, probe, frames, bytes);
    if (!seen) {
      state.SkipWithError("no frame showed the change within 5 s");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1000);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  const auto n = double(std::max<std::size_t>(1, latencies.size()));
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["max_ms"] = percentile(latencies, 1.0);
  state.counters["changes_per_s"] = wall > 0 ? double(latencies.size()) / wall : 0;
  state.counters["frames_per_change"] = double(frames) / n;
  state.counters["frame_kB"] = double(bytes) / n / 1024;
}
BENCHMARK(BM_LanChangeToFrame1080p)
    ->ArgNames({"q", "fps"})
    ->Args({80, 30})
    ->Args({80, 60})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// Every iteration is one frame at the viewer while a second X client keeps
// repainting the middle of the screen as fast as the server takes it.
void BM_LanFramesPerSecond1080p(benchmark::State& state) {
  auto& r = rig();
  r.share(int(state.range(0)), int(state.range(1)));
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
  std::size_t bytes = 0;
  rusage u0{};
  getrusage(RUSAGE_SELF, &u0);
  // The longest wait for a frame: a stall shorter than the 5 s that fails
  // the run still shows here.
  double max_gap_ms = 0;
  auto last = Clock::now();
  for (auto _ : state) {
    auto frame = r.next_frame(5s);
    const auto now = Clock::now();
    max_gap_ms = std::max(max_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    if (!frame) {
      state.SkipWithError("no frame within 5 s");
      break;
    }
    bytes += frame->size();
  }
  stop.store(true);
  animator.join();
  state.counters["max_gap_ms"] = max_gap_ms;
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["frame_kB"] = double(bytes) / double(std::max<std::int64_t>(1, state.iterations())) / 1024;
  // The process's CPU per frame: host and viewer side, no picture decoded.
  rusage u1{};
  getrusage(RUSAGE_SELF, &u1);
  const auto cpu_s = [](const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  state.counters["cpu_ms_per_frame"] =
      (cpu_s(u1) - cpu_s(u0)) * 1000 / double(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_LanFramesPerSecond1080p)
    ->ArgNames({"q", "fps"})
    ->Args({80, 30})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
// 60 fps once stalled for more than 5 s in one run of three: it runs three
// times, each with its longest wait between frames.
BENCHMARK(BM_LanFramesPerSecond1080p)
    ->ArgNames({"q", "fps"})
    ->Args({80, 60})
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// Repaints the middle of the screen as fast as the server takes it.
class Animator {
 public:
  explicit Animator(const std::string& display)
      : thread_([this, display] {
          capture::test::Painter painter(display);
          std::uint32_t colour = 0x101010;
          while (!stop_.load()) {
            colour = (colour + 0x050301) & 0xffffff;
            painter.fill(kChangeX, kChangeY, kChangeW, kChangeH, colour);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Animator() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// A fresh host and a viewer that asks 60 fps at once: the first frame, the
// change-to-frame latency over the first seconds and then the frames per
// second while the screen keeps changing, with the process's peak RSS.
void BM_LanColdShare60(benchmark::State& state) {
  for (auto _ : state) {
    g_rig.reset();
    const auto t0 = Clock::now();
    Rig r(g_dir);
    r.share(80, 60);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    CentreProbe probe;
    std::vector<double> latencies;
    std::size_t frames = 0, bytes = 0;
    bool toggle = false;
    for (const auto end = Clock::now() + 4s; Clock::now() < end;) {
      toggle = !toggle;
      const auto c0 = Clock::now();
      if (!r.change_and_wait(toggle ? 0xd03020 : 0x20c0d0, probe, frames, bytes)) {
        state.SkipWithError("no frame showed the change within 5 s");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
    }
    std::size_t streamed = 0;
    double seconds = 0;
    {
      Animator animator(r.server.name());
      const auto s0 = Clock::now();
      while (Clock::now() - s0 < 4s) {
        if (!r.next_frame(5s)) break;
        ++streamed;
      }
      seconds = std::chrono::duration<double>(Clock::now() - s0).count();
    }
    state.counters["first_frame_ms"] = first_ms;
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["fps"] = seconds > 0 ? double(streamed) / seconds : 0;
    state.counters["peak_rss_MB"] = peak_rss_mb();
  }
}
BENCHMARK(BM_LanColdShare60)->Iterations(1)->Unit(benchmark::kMillisecond);

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// CPU per second of each thread name (threads of one name summed) between
// two looks, the busiest first; threads that ended meanwhile are left out.
void print_threads(const std::map<pid_t, bench::ProcStat>& before, const std::map<pid_t, bench::ProcStat>& after,
                   double seconds) {
  std::map<std::string, std::pair<double, int>> by_name;
  const double hz = double(sysconf(_SC_CLK_TCK));
  for (const auto& [tid, now] : after) {
    const auto was = before.find(tid);
    const std::uint64_t base = was == before.end() ? 0 : was->second.ticks;
    auto& [ms, count] = by_name[now.comm];
    ms += double(now.ticks - std::min(now.ticks, base)) / hz * 1000 / seconds;
    ++count;
  }
  std::vector<std::pair<std::string, std::pair<double, int>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("    CPU ms per second by thread:");
  for (const auto& [name, figures] : rows) {
    if (figures.first < 5) break;
    std::printf(" %s(x%d) %.0f;", name.c_str(), figures.second, figures.first);
  }
  std::printf("\n");
}

// The capture cycles the pipeline log wrote between two offsets: how many
// sent one group's frame and how many several, how long they took from
// capture to sent (pipe) and how many ran past the fastest group's interval.
void print_cycles(const std::filesystem::path& path, std::uintmax_t from, std::uintmax_t to, double interval_ms) {
  std::ifstream in(path);
  in.seekg(std::streamoff(from));
  std::string line;
  std::map<int, std::vector<double>> pipes;  // by frames sent in the cycle
  std::size_t over = 0, others = 0, timed = 0;
  std::map<std::string, std::size_t> other_kinds;
  double capture_ms = 0, encode_ms = 0;
  std::streamoff at = std::streamoff(from);
  while (at < std::streamoff(to) && std::getline(in, line)) {
    at += std::streamoff(line.size() + 1);
    const auto ok = line.find(" OK ");
    if (ok == std::string::npos) {
      ++others;
      for (const char* kind : {" SKIP ", " EMPTY ", " DISCARD ", " REPEAT "}) {
        if (line.find(kind) != std::string::npos) ++other_kinds[kind + 1];
      }
      continue;
    }
    const auto pipe = line.find("pipe="), n = line.find(" n=");
    if (pipe == std::string::npos || n == std::string::npos) continue;
    const double ms = std::strtod(line.c_str() + pipe + 5, nullptr);
    pipes[std::atoi(line.c_str() + n + 3)].push_back(ms);
    if (const auto cap = line.find("cap="), enc = line.find("enc="); cap != std::string::npos && enc != std::string::npos) {
      capture_ms += std::strtod(line.c_str() + cap + 4, nullptr);
      encode_ms += std::strtod(line.c_str() + enc + 4, nullptr);
      ++timed;
    }
    if (ms > interval_ms) ++over;
  }
  std::printf("    capture cycles:");
  for (auto& [n, ms] : pipes) {
    double sum = 0;
    for (double v : ms) sum += v;
    std::sort(ms.begin(), ms.end());
    std::printf(" %zu sent %d frame(s), capture to sent mean %.1f ms p95 %.0f ms;", ms.size(), n,
                sum / double(ms.size()), ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
  }
  std::printf(" %zu past %.1f ms; %zu other lines (", over, interval_ms, others);
  for (const auto& [kind, n] : other_kinds) std::printf("%s%zu", kind.c_str(), n);
  std::printf("); mean capture %.1f ms, encodes %.1f ms\n", timed ? capture_ms / double(timed) : 0.0,
              timed ? encode_ms / double(timed) : 0.0);
}

// The encoder log's last statistics line: each group's mean encode time.
void print_last_stats(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find("[encoder-stats]") != std::string::npos) last = line;
  if (const auto at = last.find("gruplar="); at != std::string::npos) {
    std::printf("    groups' mean encode: %s\n", last.substr(at).c_str());
  }
}

// Several viewers of one host at mixed rates while the screen keeps
// changing: the frames per second and kbit/s each one receives, and the
// lowest of their rates as a share of the rate asked.
void BM_LanMixedRates(benchmark::State& state) {
  std::vector<int> rates;
  for (std::int64_t v = state.range(0); v > 0; v /= 100) rates.insert(rates.begin(), int(v % 100));
  for (auto _ : state) {
    g_rig.reset();
    Rig r(g_dir);
    std::vector<std::unique_ptr<lan::testing::ViewerClient>> others;
    std::vector<lan::testing::ViewerClient*> viewers{&r.viewer};
    for (std::size_t i = 1; i < rates.size(); ++i) {
      others.push_back(std::make_unique<lan::testing::ViewerClient>());
      r.pair(*others.back(), "viewer-bench-" + std::to_string(i));
      viewers.push_back(others.back().get());
    }
    for (std::size_t i = 0; i < rates.size(); ++i) {
      viewers[i]->send(Json{{"type", "startScreenShare"}, {"touchpadWidth", kW}, {"touchpadHeight", kH},
                            {"scaleFactor", 1.0}, {"quality", 80}, {"fps", rates[i]}});
      if (!viewers[i]->next_of("screenShareStarted", 20s)) {
        state.SkipWithError("a share did not start");
        return;
      }
    }
    // Every viewer reads from the start, so none falls behind; what comes
    // in the first second is not counted.
    Animator animator(r.server.name());
    std::vector<std::size_t> frames(rates.size(), 0), bytes(rates.size(), 0);
    std::vector<std::thread> readers;
    const auto span = 5s;
    const auto from = Clock::now() + 1s;
    const auto end = from + span;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      readers.emplace_back([&, i] {
        while (Clock::now() < end) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
          auto m = viewers[i]->next(std::max(left, std::chrono::milliseconds(1)));
          if (m && m->binary && Clock::now() >= from) {
            ++frames[i];
            bytes[i] += m->data.size();
          }
        }
      });
    }
    std::this_thread::sleep_until(from);
    const auto threads0 = bench::thread_stats(getpid());
    const auto cpu0 = process_cpu_s();
    const auto pipeline0 = size_of(r.log_dir / "talvenor_pipeline.log");
    std::this_thread::sleep_until(end);
    const auto threads1 = bench::thread_stats(getpid());
    const auto cpu1 = process_cpu_s();
    const auto pipeline1 = size_of(r.log_dir / "talvenor_pipeline.log");
    for (auto& t : readers) t.join();
    const double seconds = std::chrono::duration<double>(span).count();
    std::size_t all_frames = 0;
    // The viewer furthest below the rate it asked, as a share of that rate.
    double worst = 1e9;
    for (std::size_t i = 0; i < rates.size(); ++i) {
      const std::string name = "v" + std::to_string(i) + "_" + std::to_string(rates[i]);
      state.counters[name + "_fps"] = double(frames[i]) / seconds;
      state.counters[name + "_kbps"] = double(bytes[i]) * 8 / 1000 / seconds;
      worst = std::min(worst, double(frames[i]) / seconds / rates[i]);
      all_frames += frames[i];
    }
    state.counters["worst_rate_ratio"] = worst;
    // Host and viewer side together, per frame any viewer received.
    state.counters["cpu_ms_per_frame"] = (cpu1 - cpu0) * 1000 / double(std::max<std::size_t>(1, all_frames));
    std::printf("  mixed rates %lld over %.0f s:\n", static_cast<long long>(state.range(0)), seconds);
    print_threads(threads0, threads1, seconds);
    print_cycles(r.log_dir / "talvenor_pipeline.log", pipeline0, pipeline1, 1000.0 / rates.front());
    print_last_stats(r.log_dir / "talvenor_encoder.log");
  }
}
// Rates packed two digits each: 6030 is {60, 30}.
BENCHMARK(BM_LanMixedRates)->Arg(6030)->Arg(60301510)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A private home: the host's limits come from default settings, and no
  // file of the user's is read or written.
  g_dir = std::filesystem::temp_directory_path() / ("lan-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  setenv("HOME", g_dir.c_str(), 1);
  benchmark::RunSpecifiedBenchmarks();
  g_rig.reset();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
