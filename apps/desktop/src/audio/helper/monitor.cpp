/*
 * Captures whatever the default sink plays: start() connects to the sound server, opens one record
 * stream on that sink's monitor and passes its samples to on_pcm until stop().
 */
#include "audio/helper/monitor.h"

#include <chrono>
#include <fmt/format.h>

namespace talvenor::audio::helper::monitor {

namespace hp = helper_protocol;

StartResult MonitorProvider::start(OnEvent on_event, OnPcm on_pcm) {
  on_event(hp::Listing{});
  const auto began = std::chrono::steady_clock::now();
  client_ = platform::pulse::Client::connect("Talvenor audio capture");
  if (!client_) return std::unexpected(std::string("ses sunucusuna baglanilamadi"));
  auto sink = client_->default_sink();
  const auto listing_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  if (!sink || sink->monitor_source.empty()) return std::unexpected(std::string("varsayilan cikis cihazi bulunamadi"));
  // A fresh flag for each start: the callbacks hold their own reference to it, so one left over
  // from an earlier capture still sees false and stays silent.
  active_ = std::make_shared<std::atomic<bool>>(true);
  on_event(hp::Starting{});
  auto active = active_;
  auto stream = RecordStream::open(
      *client_, sink->monitor_source, std::nullopt,
      [active, on_pcm](std::span<const float> samples) {
        if (active->load()) on_pcm(kCaptureRate, kCaptureChannels, samples);
      },
      [active, on_event] {
        if (active->load()) on_event(hp::Err{"izleme akisi kapandi"});
      },
      true);
  if (!stream) return std::unexpected(fmt::format("ses kaydi baslatilamadi: {}", stream.error()));
  stream_ = std::move(*stream);
  on_event(hp::Log{fmt::format("pulse izleme akisi basladi (kaynak={}, liste {}ms)", sink->monitor_source, listing_ms)});
  return std::pair{kCaptureRate, kCaptureChannels};
}

void MonitorProvider::stop() {
  active_->store(false);
  // The stream goes before the client, because it keeps a reference to the client and takes its
  // loop lock when destroyed.
  stream_.reset();
  client_.reset();
}

}  // namespace talvenor::audio::helper::monitor
