// The process-tap provider's Linux form: every other program's sink input is
// recorded in place (a monitor narrowed to that input), the desktop program's
// own and this child's are left out, and the inputs are mixed. No stream is
// moved, so local playback is untouched; with the local-mute wish it mutes
// the default sink itself while it runs, which leaves the per-input monitors
// unaffected.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/helper/provider.h"
#include "audio/helper/record_stream.h"

namespace talvenor::audio::helper::tap {

// Mixes the inputs' 48 kHz stereo streams into 20 ms blocks: a block is cut
// when every input holding samples has a whole one, or when one input holds
// two (another has stalled); inputs short of a block add what they have.
class Mixer {
 public:
  static constexpr std::size_t kBlock = 960 * 2;
  void add(std::uint32_t input, std::span<const float> samples);
  void remove(std::uint32_t input);
  // The blocks now due.
  std::vector<std::vector<float>> take_blocks();

 private:
  std::map<std::uint32_t, std::deque<float>> fifos_;
};

class TapProvider final : public HelperProvider {
 public:
  // `exclude_pid`: the desktop program (the child's parent). `mute_guard`:
  // written before the sink is muted, deleted once it is unmuted.
  TapProvider(pid_t exclude_pid, std::filesystem::path mute_guard)
      : exclude_pid_(exclude_pid), mute_guard_(std::move(mute_guard)) {}
  ~TapProvider() override { stop(); }
  std::string_view name() const override { return "pulse-tap"; }
  StartResult start(OnEvent on_event, OnPcm on_pcm) override;
  void stop() override;
  bool self_mute() const override { return true; }
  bool set_local_mute(bool mute) override;

 private:
  struct Shared;
  void follow_locked(std::uint32_t input);
  bool excluded(const std::optional<long>& pid) const;

  pid_t exclude_pid_;
  std::filesystem::path mute_guard_;
  bool local_mute_ = false;
  std::unique_ptr<platform::pulse::Client> client_;
  std::shared_ptr<Shared> shared_;
  // The sink this provider muted, to be unmuted at stop.
  std::optional<std::uint32_t> muted_sink_;
};

}  // namespace talvenor::audio::helper::tap
