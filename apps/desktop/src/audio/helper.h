// The audio capture child ("--audio-helper [mode]"): its decision table, its
// one writer of standard output and its command loop over a capture provider.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/helper/provider.h"

namespace talvenor::audio::helper {

[[noreturn]] void helper_main(const std::string& override_mode);

struct HelperInput {
  enum class Kind : std::uint8_t { Start, Stop, StdinClosed, OutputChanged, StreamDropped, Mute, Unknown };
  Kind kind = Kind::Unknown;
  bool mute = false;
  friend bool operator==(const HelperInput&, const HelperInput&) = default;
};

struct HelperAction {
  enum class Kind : std::uint8_t { StartProvider, StopProvider, Reopen, ReplyStopped, ReplyNoProvider, Exit, SetLocalMute };
  Kind kind = Kind::Exit;
  bool mute = false;
  friend bool operator==(const HelperAction&, const HelperAction&) = default;
};

std::vector<HelperAction> plan(bool running, bool has_provider, HelperInput input);

// Which provider a mode asks for, given whether an audio server answers.
enum class ProviderChoice : std::uint8_t { Tap, Monitor, None };
ProviderChoice choose_provider(std::string_view override_mode, bool server_available);

// The one writer of the child's output: whole lines and whole frames under
// one lock. A failed write calls `on_broken` (the child exits there).
class Out {
 public:
  Out(int fd, std::function<void()> on_broken) : fd_(fd), on_broken_(std::move(on_broken)) {}
  void write(std::string_view bytes);

 private:
  std::mutex mutex_;
  int fd_;
  std::function<void()> on_broken_;
};

// The unbounded input channel of the command loop.
class InputQueue {
 public:
  void push(HelperInput input);
  HelperInput pop();
  // Without waiting: the head when it is an output change or a dropped
  // stream, which is removed.
  bool pop_if_reopen_cause();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<HelperInput> queue_;
};

// Start, stop, start; three attempts 200 ms apart. Returns the attempt that worked.
struct Reopened {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t attempt = 0;
};
std::expected<Reopened, std::string> reopen(HelperProvider& provider, const OnEvent& on_event, const OnPcm& on_pcm,
                                            const std::function<void()>& pause);

class CommandLoop {
 public:
  // `pause` waits between reopen attempts (200 ms in the child).
  CommandLoop(std::unique_ptr<HelperProvider> provider, std::shared_ptr<Out> out,
              std::shared_ptr<InputQueue> inputs, std::function<void()> pause);
  // Until an Exit action.
  void run();
  const OnEvent& on_event() const { return on_event_; }

 private:
  void carry_out(const HelperAction& action, bool& exit);
  void write_event(const helper_protocol::HelperEvent& event);

  std::unique_ptr<HelperProvider> provider_;
  std::shared_ptr<Out> out_;
  std::shared_ptr<InputQueue> inputs_;
  std::function<void()> pause_;
  OnEvent on_event_;
  OnPcm on_pcm_;
  bool running_ = false;
};

// The stdin reader's body: one input per line, StdinClosed at the end.
void read_commands(int fd, InputQueue& inputs);

}  // namespace talvenor::audio::helper
