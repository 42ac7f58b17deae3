// The media pipeline of one native viewer: the decode thread takes the
// session's encoded frames, decodes them and leaves the newest picture in a
// one-picture mailbox; the convert thread scales it into the shared ring and
// tells the viewer program which slot to show.
#pragma once

#include "viewer_engine/control.h"
#include "viewer_engine/frame.h"
#include "viewer_engine/rendezvous.h"

#include "codec/types.h"
#include "viewer_session/frame_bus.h"

#include "talvenor/rt/clock.h"
#include "talvenor/rt/thread_set.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace talvenor::viewer_engine::pipeline {

struct InitContext {
  std::string theme, accent, lang, target_name, os;
};

struct HostCodecCell {
  std::mutex mutex;
  std::optional<codec::CodecFamily> value;
};

struct PipelineConfig {
  InitContext init;
  std::shared_ptr<RendezvousServer> rendezvous;  // none: no name in "init"
  std::shared_ptr<control::ControlWriter> writer;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HostCodecCell> host_codec = std::make_shared<HostCodecCell>();
  std::function<void()> request_keyframe;
  std::shared_ptr<std::atomic<std::uint8_t>> quality_mode = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> requested_fps = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> viewport = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::function<void(std::uint8_t)> request_fps;
  std::function<void(std::uint8_t, bool)> notify;
  std::function<void()> ended;
  // Whether frame-rate adaptation is on; asked on every use.
  std::function<bool()> adaptive_enabled;
  std::uint32_t fps = 60;
  rt::Clock* clock = &rt::default_clock();
};

class Mailbox {
 public:
  // True when a picture the convert thread had not taken was replaced.
  bool put(FrameData frame);
  // Waits at most `wait` for a picture.
  std::optional<FrameData> take(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<FrameData> slot_;
};

// The ring's size for a picture and the viewer's viewport (width in the upper
// 32 bits, height in the lower; a zero half: unknown).
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t source_width, std::uint32_t source_height,
                                                    std::uint64_t viewport);

// Starts "viewer-convert" and "viewer-decode" in `threads`; both end with
// the config's stop flag, which the set's stop raises.
std::expected<void, std::string> spawn(rt::ThreadSet& threads, viewer_session::FrameReceiver frames,
                                       PipelineConfig config);

void run_decode(viewer_session::FrameReceiver& frames, Mailbox& mailbox, const PipelineConfig& config);
void run_convert(Mailbox& mailbox, const PipelineConfig& config);

}  // namespace talvenor::viewer_engine::pipeline
