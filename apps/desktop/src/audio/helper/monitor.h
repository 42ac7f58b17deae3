// The screen-capture audio provider's Linux form: the default sink's monitor,
// recorded as 48 kHz stereo floats. It cannot leave our own sound out and
// does not silence the host's output itself.
#pragma once

#include <atomic>
#include <memory>

#include "audio/helper/provider.h"
#include "audio/helper/record_stream.h"

namespace talvenor::audio::helper::monitor {

class MonitorProvider final : public HelperProvider {
 public:
  ~MonitorProvider() override { stop(); }
  std::string_view name() const override { return "pulse-monitor"; }
  StartResult start(OnEvent on_event, OnPcm on_pcm) override;
  void stop() override;

 private:
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RecordStream> stream_;
  std::unique_ptr<platform::pulse::Client> client_;
};

}  // namespace talvenor::audio::helper::monitor
