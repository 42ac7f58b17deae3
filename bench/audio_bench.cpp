// The audio road on a private PulseAudio daemon: a click train that another
// program plays on the host's sink ("tv_host") is taken by the real capture
// child, encoded by the Opus pipeline and played by the viewer's playback on
// "tv_view". Both sinks' monitors are recorded on one clock; the latency is
// the lag that best lines up their envelopes (cross-correlation). The
// network between host and viewer is left out. Also: CPU of the child and
// of the pipeline per second of audio.
#include <signal.h>
#include "talvenor/built_path.h"
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/helper/record_stream.h"
#include "audio/pipeline.h"
#include "audio/playback.h"
#include "audio/supervisor.h"
#include "platform/pulse_client.h"
#include "process.h"
#include "proc_stat.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace talvenor;

// Brings up a throwaway sound server, starts recording both monitors, and only then plays the
// click file, so no click can be missed. Captured audio arrives in the supervisor's callback,
// which queues it under a mutex; an encoder thread takes the queue, runs the pipeline and pushes
// the packets straight into the playback. Once the player has finished and the encoder thread is
// joined, main copies both envelopes, searches for their best lag and prints it with the CPU
// figures. The exit code is 1 when setup fails or no lag is found.
constexpr std::uint32_t kRate = 48000;
constexpr int kSeconds = 20;

// Clicks 1 ms long at uneven spacing, so that only one lag lines them up.
void write_clicks(const std::filesystem::path& path) {
  const std::uint32_t frames = kRate * kSeconds;
  std::vector<std::int16_t> left(frames, 0);
  std::uint32_t at = kRate / 2;
  // The bound keeps a whole 48-frame click inside the buffer, so the inner loop needs no check of
  // its own.
  for (int k = 0; at + 48 < frames; ++k) {
    for (std::uint32_t i = 0; i < 48; ++i) left[at + i] = (i % 2 ? 20000 : -20000);
    // The gap runs from 300 to 699 ms: k = 0, 1, 2, 3 give 300, 437, 574 and 311 ms, the last
    // because 411 wraps at 400. At 48 kHz, 300 ms is 14400 frames.
    at += kRate * (300 + (k * 137) % 400) / 1000;
  }
  std::ofstream out(path, std::ios::binary);
  // The integers go out in the machine's own byte order, and WAV wants little-endian, so this
  // holds on little-endian hosts only.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  // A RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
  // the data header make 36. The samples add 4 bytes a frame, 3840000 for 20 s.
  u32(36 + frames * 4);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(2), u32(kRate), u32(kRate * 4), u16(4), u16(16);
  out << "data";
  u32(frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) u16(static_cast<std::uint16_t>(left[i])), u16(static_cast<std::uint16_t>(left[i]));
}

// A monitor's loudness per millisecond, placed by when its samples arrived.
struct Envelope {
  std::mutex mutex;
  // Both envelopes must be given the same origin, or equal slot numbers would not mean the same
  // moment and the lag would be off by the difference.
  Clock::time_point origin;
  std::vector<double> ms;
  void add(std::span<const float> samples) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    const std::size_t frames = samples.size() / 2;
    // The chunk's last frame arrived now; the first one frames/48 ms before.
    const double end_ms = std::chrono::duration<double, std::milli>(now - origin).count();
    for (std::size_t i = 0; i < frames; ++i) {
      // 48 frames last one millisecond. In a 480-frame chunk that arrives at 1000 ms, frame 0
      // lands at 990 ms and so in slot 990.
      const double t = end_ms - static_cast<double>(frames - i) / 48.0;
      // Sound from before the origin is dropped; a negative time must not reach the cast to an
      // unsigned slot.
      if (t < 0) continue;
      const auto slot = static_cast<std::size_t>(t);
      if (slot >= ms.size()) ms.resize(slot + 1, 0.0);
      // Samples are interleaved stereo and only the left one is summed, which is enough because
      // the click file carries the same signal on both sides.
      ms[slot] += std::fabs(samples[2 * i]);
    }
  }
};

double cpu_seconds_of(pid_t pid) { return talvenor::bench::cpu_seconds(pid); }

// Counts the calling thread alone, so both readings of a difference have to be taken on the same
// thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  using namespace talvenor;
  // Declared before the daemon, so the directory with its socket is removed only after the daemon
  // object is gone.
  test::TempDir dir;
  const auto socket = (dir.path() / "native").string();
  const std::map<std::string, std::string> env{{"HOME", dir.path().string()},
                                               {"XDG_RUNTIME_DIR", dir.path().string()},
                                               {"PATH", "/usr/bin:/bin"}};
  // With -n the daemon loads no default script, so these two null sinks are its only ones. The
  // negative idle time keeps it from quitting while nobody is connected.
  test::Child daemon("/usr/bin/pulseaudio",
                     {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                      "--load=module-null-sink sink_name=tv_view", "--load=module-null-sink sink_name=tv_host"},
                     env);
  const std::string server = "unix:" + socket;
  // libpulse clients that name no server follow this variable, so it has to be set before the
  // first connection below.
  setenv("PULSE_SERVER", server.c_str(), 1);
  std::unique_ptr<platform::pulse::Client> client;
  for (int i = 0; i < 400 && !client; ++i) {
    client = platform::pulse::Client::connect("bench", 1s);
    if (!client) std::this_thread::sleep_for(50ms);
  }
  if (!client) {
    std::fprintf(stderr, "pulseaudio did not come up\n");
    return 1;
  }
  auto view = client->default_sink();
  // The viewer's side is recorded from the default sink's monitor, so the run stops here if that
  // is some other sink.
  if (!view || view->name != "tv_view") {
    std::fprintf(stderr, "the viewer's sink is not the default\n");
    return 1;
  }
  write_clicks(dir.path() / "clicks.wav");

  Envelope host_env, view_env;
  host_env.origin = view_env.origin = Clock::now();
  auto host_rec = audio::helper::RecordStream::open(*client, "tv_host.monitor", std::nullopt,
                                                    [&](std::span<const float> s) { host_env.add(s); }, {}, true);
  auto view_rec = audio::helper::RecordStream::open(*client, view->monitor_source, std::nullopt,
                                                    [&](std::span<const float> s) { view_env.add(s); }, {}, true);
  if (!host_rec || !view_rec) {
    std::fprintf(stderr, "monitors could not be recorded\n");
    return 1;
  }

  // The host: capture child, then the pipeline on its own thread; the viewer: playback.
  auto playback = audio::playback::AudioPlayback::create(false);
  auto pipeline = audio::pipeline::Pipeline::create();
  std::mutex chunks_mutex;
  std::vector<audio::PcmChunk> chunks;
  std::atomic<double> pcm_seconds{0};
  audio::supervisor::Options options;
  options.program = TALVENOR_BIN;
  options.on_pcm = [&](audio::PcmChunk chunk) {
    // The sample count covers all channels: 960 samples in stereo at 48 kHz are 0.01 s. Load and
    // store are separate steps, so this relies on one writer.
    pcm_seconds = pcm_seconds + static_cast<double>(chunk.samples.size()) / chunk.channels / chunk.rate;
    std::lock_guard lock(chunks_mutex);
    chunks.push_back(std::move(chunk));
  };
  std::atomic<bool> done{false};
  // A plain double: only the encoder thread writes it, and main reads it after the join.
  double pipeline_cpu = 0;
  std::thread encoder([&] {
    std::vector<std::vector<std::uint8_t>> packets;
    while (!done) {
      std::vector<audio::PcmChunk> now;
      {
        std::lock_guard lock(chunks_mutex);
        // Swapping empties the queue in one short step, so the capture callback never waits for
        // encoding.
        now.swap(chunks);
      }
      for (const auto& chunk : now) {
        const double start = thread_cpu_seconds();
        pipeline->on_chunk(chunk, true, "normal", rt::real_clock().now(),
                           [&](std::span<const std::uint8_t> packet, auto, auto) { packets.emplace_back(packet.begin(), packet.end()); });
        pipeline_cpu += thread_cpu_seconds() - start;
        // Packets are pushed after the second clock reading, which keeps the playback's cost out
        // of the pipeline's figure.
        for (const auto& packet : packets) playback->push_opus(packet);
        packets.clear();
      }
      if (now.empty()) std::this_thread::sleep_for(1ms);
    }
  });
  auto supervisor = audio::supervisor::Supervisor::spawn("", {}, options);
  supervisor->send(audio::supervisor::Start{});
  // Waits up to about 30 s, in 50 ms steps, for the capture to run before anything is played.
  for (int i = 0; i < 600 && supervisor->state().kind != audio::supervisor::CaptureState::Kind::Running; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (supervisor->state().kind != audio::supervisor::CaptureState::Kind::Running) {
    std::fprintf(stderr, "capture did not start\n");
    return 1;
  }
  const pid_t child = supervisor->child_pid();
  // Baselines taken once capture is running keep the child's start-up out of its CPU per second of
  // audio.
  const double child_cpu_before = cpu_seconds_of(child);
  const double pcm_before = pcm_seconds;
  {
    std::map<std::string, std::string> player_env = env;
    player_env["PULSE_SERVER"] = server;
    test::Child player("/usr/bin/paplay", {"-d", "tv_host", (dir.path() / "clicks.wav").string()}, player_env);
    (void)player.wait(std::chrono::seconds(kSeconds + 30));
  }
  std::this_thread::sleep_for(1s);  // the last clicks' way to the viewer
  const double child_cpu = cpu_seconds_of(child) - child_cpu_before;
  const double audio_seconds = pcm_seconds - pcm_before;
  done = true;
  encoder.join();
  supervisor->send(audio::supervisor::Stop{});
  host_rec->reset();
  view_rec->reset();

  std::vector<double> a, b;
  {
    std::scoped_lock lock(host_env.mutex, view_env.mutex);
    a = host_env.ms;
    b = view_env.ms;
  }
  // Only a sum above zero replaces this, so silence on either side leaves -1 and the program exits
  // with 1.
  int best_lag = -1;
  double best = 0;
  for (int lag = 0; lag <= 1000; ++lag) {
    double sum = 0;
    // A click in host slot 500 and viewer slot 560 multiplies up at lag 60. Lags are whole
    // milliseconds from 0 to 1000, and on a tie the smaller one stays.
    for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < b.size() && i < a.size(); ++i) sum += a[i] * b[i + lag];
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  std::printf("click train, host sink to viewer sink (capture child, Opus, playback; no network): %d ms\n", best_lag);
  if (audio_seconds > 0) {
    std::printf("capture child CPU: %.1f ms per second of audio (%.1f s captured)\n", 1000 * child_cpu / audio_seconds,
                audio_seconds);
    // Divides by the total and not by audio_seconds, because pipeline_cpu has been summed since
    // the first chunk.
    std::printf("Opus pipeline CPU: %.2f ms per second of audio\n", 1000 * pipeline_cpu / pcm_seconds);
  }
  // The users of the sound server are let go before the daemon is told to stop.
  supervisor.reset();
  playback->release();
  client.reset();
  daemon.signal(SIGTERM);
  (void)daemon.wait(10s);
  return best_lag < 0 ? 1 : 0;
}
