// The audio capture child's supervisor: a pure state machine (Core) that
// turns each input into actions, and the "audio-supervisor" thread that
// carries them out on the child process, enforces the start and stop
// deadlines and publishes the capture state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/helper_protocol.h"
#include "audio/mute_guard.h"
#include "audio/pcm.h"
#include "talvenor/rt/broadcast.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/thread_set.h"

namespace talvenor::audio::supervisor {

struct CaptureState {
  enum class Kind : std::uint8_t { Idle, Preparing, Starting, Running, Stopping, Failed };
  Kind kind = Kind::Idle;
  const char* reason = nullptr;  // Failed only
  friend bool operator==(const CaptureState& a, const CaptureState& b) {
    return a.kind == b.kind && (a.kind != Kind::Failed || std::string_view(a.reason) == std::string_view(b.reason));
  }
  std::string name() const;
};

struct CaptureEvent {
  bool available = false;
  std::optional<std::string> reason;
  friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
};

inline constexpr const char* kCaptureFailed = "audio_capture_failed";
inline constexpr const char* kCaptureUnavailable = "audio_capture_unavailable";

struct Start {};
struct Stop {};
struct SetMute {
  bool mute = false;
};
// From the reader of child `generation`.
struct Helper {
  helper_protocol::HelperEvent event;
  std::uint64_t generation = 0;
};
struct HelperGone {
  std::uint64_t generation = 0;
};
struct Deadline {};
using Input = std::variant<Start, Stop, SetMute, Helper, HelperGone, Deadline>;

struct Action {
  enum class Kind : std::uint8_t { Spawn, SendStart, SendStop, SendMute, Kill, Broadcast };
  Kind kind = Kind::Spawn;
  bool mute = false;
  CaptureEvent event;
  friend bool operator==(const Action&, const Action&) = default;
};

struct Core {
  CaptureState state;
  bool child_alive = false;
  bool wanted = false;
  bool mute = false;
  bool self_mute = false;
  // The child now served; inputs of an earlier one are ignored.
  std::uint64_t generation = 0;

  static std::vector<Action> handle(Core& core, const Input& input);
};

struct Options {
  // The program run as the child, with "--audio-helper" and the override.
  std::string program = "/proc/self/exe";
  // Extra arguments in front of "--audio-helper" (tests run a script).
  std::vector<std::string> prefix;
  rt::Clock* clock = nullptr;  // none: rt::default_clock()
  std::chrono::milliseconds start_limit{5000};
  std::chrono::milliseconds stop_limit{3000};
  // Every PCM frame the child sends, on its reader thread.
  std::function<void(PcmChunk)> on_pcm;
  // The child's own mute guard (empty: the one in the configuration
  // directory), put back through `set_output_muted` (none: Pulse) once a
  // child is gone.
  std::filesystem::path mute_guard;
  SetOutputMuted set_output_muted;
  // Where the availability events go; none: a broadcast of the supervisor's
  // own. The engine passes its own so that sessions can listen before the
  // supervisor exists.
  std::optional<rt::BroadcastSender<CaptureEvent>> events;
};

class Supervisor {
 public:
  static std::unique_ptr<Supervisor> spawn(std::string override_mode, std::function<void()> on_change,
                                           Options options = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  CaptureState state() const;
  bool self_mute() const;
  void send(Input input);
  rt::BroadcastReceiver<CaptureEvent> subscribe() const { return events_.subscribe(); }
  // Tells the subscribers whether capture can be had now (the share setting
  // changed); the capture state stays as it is.
  void announce(CaptureEvent event) { (void)events_.send(std::move(event)); }
  // The current child's pid, 0 without one (tests).
  pid_t child_pid() const;

 private:
  Supervisor(std::string override_mode, std::function<void()> on_change, Options options);
  void run();
  void carry_out(const Action& action);
  bool spawn_child();
  void kill_child();
  void join_reader(std::uint64_t generation);
  void restore_child_mute();
  void write_command(std::string_view command);

  std::string override_;
  std::function<void()> on_change_;
  Options options_;
  rt::Clock& clock_;

  mutable std::mutex state_mutex_;
  CaptureState state_;
  bool self_mute_ = false;
  mutable std::mutex pid_mutex_;
  pid_t pid_ = 0;

  std::mutex input_mutex_;
  std::condition_variable input_cv_;
  std::deque<Input> inputs_;
  bool closing_ = false;

  rt::BroadcastSender<CaptureEvent> events_;
  Core core_;
  int stdin_fd_ = -1;
  // By the generation of the child each reads; joined once it reports the child gone.
  std::map<std::uint64_t, std::thread> readers_;
  std::thread thread_;
  rt::ThreadSet reapers_;  // earlier children that end by themselves
};

// The body of the "audio-helper-read" thread over the child's output.
void reader_loop(int fd, std::uint64_t generation, const std::function<bool(Input)>& send,
                 const std::function<void(PcmChunk)>& on_pcm);

}  // namespace talvenor::audio::supervisor
