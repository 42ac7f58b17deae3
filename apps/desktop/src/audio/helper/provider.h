// What the audio capture child asks of a capture provider.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "audio/helper_protocol.h"

namespace talvenor::audio::helper {

using OnEvent = std::function<void(const helper_protocol::HelperEvent&)>;
using OnPcm = std::function<void(std::uint32_t rate, std::uint16_t channels, std::span<const float> samples)>;
using StartResult = std::expected<std::pair<std::uint32_t, std::uint16_t>, std::string>;

class HelperProvider {
 public:
  virtual ~HelperProvider() = default;
  virtual std::string_view name() const = 0;
  // The callbacks may run on the provider's own threads until stop().
  virtual StartResult start(OnEvent on_event, OnPcm on_pcm) = 0;
  // Releases what start built; harmless when nothing runs.
  virtual void stop() = 0;
  // The provider silences the host's own output itself while capturing.
  virtual bool self_mute() const { return false; }
  // Records the wish; true when a running capture must be reopened for it.
  virtual bool set_local_mute(bool) { return false; }
};

}  // namespace talvenor::audio::helper
