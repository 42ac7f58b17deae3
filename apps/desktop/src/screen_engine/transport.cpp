#include "screen_engine/transport.h"

#include "codec/registry.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/clock.h"

TLOG_TARGET("talvenor_desktop::screen_engine");

namespace talvenor::screen_engine::transport {

namespace registry = talvenor::codec::registry;

SessionSinkBase::SessionSinkBase(std::string client_id, std::shared_ptr<TextQueue> text,
                                 std::shared_ptr<std::atomic<bool>> alive, const CodecDescriptor& first,
                                 Redecide redecide, rt::Clock& clock)
    : client_id_(std::move(client_id)),
      text_(std::move(text)),
      alive_(std::move(alive)),
      redecide_(std::move(redecide)),
      clock_(clock),
      descriptor_(&first) {}

void SessionSinkBase::send_message(std::string_view json) {
  if (text_->try_push(std::string(json)) == Push::full) text_drops_.fetch_add(1);
}

const CodecDescriptor& SessionSinkBase::descriptor() const {
  std::lock_guard lock(descriptor_mutex_);
  return *descriptor_;
}

void SessionSinkBase::set_descriptor(const CodecDescriptor& descriptor) {
  std::lock_guard lock(descriptor_mutex_);
  descriptor_ = &descriptor;
}

std::uint64_t SessionSinkBase::now_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool SessionSinkBase::keyframe_due(std::uint64_t now) {
  if (!dropped_.load(std::memory_order_relaxed)) return false;
  const std::uint64_t last = last_forced_ms_.load(std::memory_order_relaxed);
  if (last != 0 && (now > last ? now - last : 0) < kKeyframeSpacingMs) return false;
  dropped_.store(false, std::memory_order_relaxed);
  last_forced_ms_.store(now, std::memory_order_relaxed);
  return true;
}

VideoTrackSink::VideoTrackSink(std::string client_id, std::shared_ptr<VideoTrackWriter> writer,
                               std::shared_ptr<TextQueue> text, std::shared_ptr<std::atomic<bool>> alive,
                               const CodecDescriptor& first, Redecide redecide, rt::Clock& clock)
    : SessionSinkBase(std::move(client_id), std::move(text), std::move(alive), first, std::move(redecide), clock),
      writer_(std::move(writer)) {}

bool VideoTrackSink::send_frame(const EncodedFrame& frame) {
  if (!alive_->load()) return false;
  return writer_->write_sample(frame.data, frame.timestamp, frame.keyframe);
}

bool VideoTrackSink::switch_codec(CodecFamily family) {
  const CodecDescriptor& next = registry::for_family(family);
  if (!next.rtp_mime()) return false;
  if (!writer_->switch_codec(family)) return false;
  set_descriptor(next);
  return true;
}

bool VideoTrackSink::needs_keyframe() {
  // A frame the writer dropped leaves the viewer's decoder referring to a
  // picture it never got: every later inter frame shows a stale or broken
  // picture until a keyframe, which a still screen's repeats never bring by
  // themselves. So every codec on a track (they all predict) asks for one,
  // whatever its descriptor says about sinks in general.
  if (descriptor().family() == CodecFamily::Jpeg) return false;
  if (writer_->was_dropped()) dropped_.store(true, std::memory_order_relaxed);
  const std::uint64_t now = now_ms();
  if (writer_->is_congested()) return false;
  if (!keyframe_due(now)) return false;
  LOG_INFO("[KF-RECOVER] TrackSink sample atimi sonrasi IDR zorlaniyor ({})", client_id_);
  return true;
}

DcSink::DcSink(std::string client_id, std::shared_ptr<ChunkQueue> chunks, std::shared_ptr<TextQueue> text,
               std::shared_ptr<std::atomic<bool>> alive, const CodecDescriptor& first,
               std::shared_ptr<std::atomic<std::uint64_t>> buffered_bytes, Redecide redecide, rt::Clock& clock)
    : SessionSinkBase(std::move(client_id), std::move(text), std::move(alive), first, std::move(redecide), clock),
      chunks_(std::move(chunks)),
      buffered_bytes_(std::move(buffered_bytes)) {}

bool DcSink::send_frame(const EncodedFrame& frame) {
  if (!alive_->load()) return false;
  // JPEG pictures stand alone; H.264 and H.265 inter frames need what came before.
  const bool predicted = descriptor().family() != CodecFamily::Jpeg;
  if (predicted && !frame.keyframe && awaiting_keyframe_.load()) return true;

  auto pieces = chunking::chunk_frame(frame.data);
  const std::size_t count = pieces.size();
  std::vector<std::shared_ptr<const chunking::Chunk>> shared;
  shared.reserve(count);
  for (auto& piece : pieces) shared.push_back(std::make_shared<const chunking::Chunk>(std::move(piece)));

  const Push result = chunks_->try_push_all(shared);
  if (result == Push::closed) return true;
  const bool lost = result == Push::full;
  if (lost) {
    drop_count_.fetch_add(static_cast<std::uint32_t>(count));
    dropped_.store(true, std::memory_order_relaxed);
    if (predicted) awaiting_keyframe_.store(true);
  } else if (frame.keyframe) {
    awaiting_keyframe_.store(false);
  }
  if (lost || frame.keyframe) {
    LOG_INFO("[DcSink] frame={}B chunks={} sent={} dropped={} kf={} cap_left={}", frame.data.size(), count,
             lost ? 0 : count, lost ? count : 0, frame.keyframe, chunks_->free_capacity());
  }
  return true;
}

bool DcSink::switch_codec(CodecFamily family) {
  set_descriptor(registry::for_family(family));
  return true;
}

bool DcSink::needs_keyframe() {
  if (descriptor().family() == CodecFamily::Jpeg) return false;
  const std::uint64_t buffered = buffered_bytes_->load();
  const std::uint64_t now = now_ms();
  if (buffered > kKeyframeBacklogLimit) return false;
  if (!keyframe_due(now)) return false;
  LOG_INFO("[KF-RECOVER] DcSink chunk atimi sonrasi IDR zorlaniyor ({})", client_id_);
  return true;
}

WsSink::WsSink(std::string client_id, std::shared_ptr<FrameQueue> frames, std::shared_ptr<TextQueue> texts,
               std::shared_ptr<std::atomic<bool>> alive)
    : client_id_(std::move(client_id)), frames_(std::move(frames)), texts_(std::move(texts)), alive_(std::move(alive)) {}

bool WsSink::send_frame(const EncodedFrame& frame) {
  if (!alive_->load()) return false;
  return send_shared(std::make_shared<const EncodedFrame>(frame));
}

bool WsSink::send_shared(const SharedFrame& frame) {
  if (!alive_->load()) return false;
  if (frames_->try_push(frame) == Push::full) drop_count_.fetch_add(1);
  return true;
}

void WsSink::send_message(std::string_view json) {
  if (texts_->try_push(std::string(json)) == Push::full) text_drops_.fetch_add(1);
}

const CodecDescriptor& WsSink::descriptor() const { return registry::JPEG; }

}  // namespace talvenor::screen_engine::transport
