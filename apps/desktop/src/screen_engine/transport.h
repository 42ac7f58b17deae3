// Frame sinks: how the engine hands one viewer its encoded frames and its
// JSON messages. No sink ever waits on the network: every send goes into a
// bounded queue that the owning session drains, and a full queue drops and
// counts.
#pragma once

#include "codec/descriptor.h"
#include "encoder/frame_codec.h"
#include "screen_engine/chunking.h"
#include "screen_engine/frame_queue.h"
#include "talvenor/rt/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace talvenor::screen_engine::transport {

using encoder::EncodedFrame;
using talvenor::codec::descriptor::CodecDescriptor;
using talvenor::codec::descriptor::CodecFamily;

// JSON texts on their way to the viewer; the session sends them (cutting long
// ones with chunking::chunk_text where the channel needs it).
using TextQueue = BoundedQueue<std::string>;
inline constexpr std::size_t kTextQueueCapacity = 256;
// One encoded picture handed to every viewer of its group without a copy.
using SharedFrame = std::shared_ptr<const EncodedFrame>;
// Frames of a LAN viewer.
using FrameQueue = BoundedQueue<SharedFrame>;
inline constexpr std::size_t kLanFrameQueueCapacity = 4;
// Data-channel chunks; capacity is the descriptor's dc_queue_chunks.
using ChunkQueue = BoundedQueue<std::shared_ptr<const chunking::Chunk>>;

// A sink never reports more than 256 KiB of data-channel backlog as room for
// a recovery keyframe.
inline constexpr std::uint64_t kKeyframeBacklogLimit = 262144;
inline constexpr std::uint64_t kKeyframeSpacingMs = 500;

// Called from the capture thread and from engine operations on other threads.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // False once the sink is dead; true otherwise, also when the frame was dropped.
  virtual bool send_frame(const EncodedFrame& frame) = 0;
  // For sinks that keep the frame queued rather than cutting or packetizing it.
  virtual bool send_shared(const SharedFrame& frame) { return send_frame(*frame); }
  virtual void send_message(std::string_view json) = 0;
  virtual const std::string& id() const = 0;
  virtual const CodecDescriptor& descriptor() const = 0;
  // False when this sink cannot carry the family.
  virtual bool switch_codec(CodecFamily family) = 0;
  virtual bool request_redecision() { return false; }
  virtual bool needs_keyframe() { return false; }
  // Frames (or chunks) dropped since the previous call.
  virtual std::uint32_t get_drop_count() = 0;
  virtual std::uint64_t get_dc_buffered_bytes() const { return 0; }
  // JSON texts dropped because the text queue was full, since the previous call.
  virtual std::uint32_t get_text_drop_count() = 0;
};

// The session's side of a WebRTC video track.
class VideoTrackWriter {
 public:
  virtual ~VideoTrackWriter() = default;
  // True when the frame was accepted or dropped by the writer's own rule.
  virtual bool write_sample(std::span<const std::uint8_t> data, std::uint32_t timestamp, bool keyframe) = 0;
  // Reading clears the writer's flag.
  virtual bool was_dropped() = 0;
  virtual std::uint32_t get_and_reset_drop_count() = 0;
  virtual bool is_congested() = 0;
  virtual bool switch_codec(CodecFamily family) = 0;
};

using Redecide = std::function<bool()>;

// Shared by the WebRTC sinks: the text path, the codec and the keyframe pacing.
class SessionSinkBase : public FrameSink {
 public:
  void send_message(std::string_view json) override;
  const std::string& id() const override { return client_id_; }
  const CodecDescriptor& descriptor() const override;
  bool request_redecision() override { return redecide_ ? redecide_() : false; }
  std::uint32_t get_text_drop_count() override { return text_drops_.exchange(0); }

 protected:
  SessionSinkBase(std::string client_id, std::shared_ptr<TextQueue> text, std::shared_ptr<std::atomic<bool>> alive,
                  const CodecDescriptor& first, Redecide redecide, rt::Clock& clock);
  void set_descriptor(const CodecDescriptor& descriptor);
  // Wall-clock ms since the epoch, 0 before it.
  std::uint64_t now_ms() const;
  // True, stamping the time, when a forced keyframe is due after a loss.
  bool keyframe_due(std::uint64_t now);

  std::string client_id_;
  std::shared_ptr<TextQueue> text_;
  std::shared_ptr<std::atomic<bool>> alive_;
  Redecide redecide_;
  rt::Clock& clock_;
  mutable std::mutex descriptor_mutex_;
  const CodecDescriptor* descriptor_;
  std::atomic<std::uint64_t> last_forced_ms_{0};
  std::atomic<bool> dropped_{false};
  std::atomic<std::uint32_t> text_drops_{0};
};

class VideoTrackSink final : public SessionSinkBase {
 public:
  VideoTrackSink(std::string client_id, std::shared_ptr<VideoTrackWriter> writer, std::shared_ptr<TextQueue> text,
                 std::shared_ptr<std::atomic<bool>> alive, const CodecDescriptor& first, Redecide redecide,
                 rt::Clock& clock = rt::default_clock());

  bool send_frame(const EncodedFrame& frame) override;
  // Only to a codec with an RTP form that the writer can switch to.
  bool switch_codec(CodecFamily family) override;
  bool needs_keyframe() override;
  std::uint32_t get_drop_count() override { return writer_->get_and_reset_drop_count(); }

 private:
  std::shared_ptr<VideoTrackWriter> writer_;
};

// Frames are cut into chunks and queued whole or not at all: a frame with a
// missing middle cannot be told from a complete one by the viewer. After a
// drop of a predicted-codec frame, the following inter frames are dropped
// too until a keyframe gets through, and a keyframe is requested.
class DcSink final : public SessionSinkBase {
 public:
  DcSink(std::string client_id, std::shared_ptr<ChunkQueue> chunks, std::shared_ptr<TextQueue> text,
         std::shared_ptr<std::atomic<bool>> alive, const CodecDescriptor& first,
         std::shared_ptr<std::atomic<std::uint64_t>> buffered_bytes, Redecide redecide,
         rt::Clock& clock = rt::default_clock());

  bool send_frame(const EncodedFrame& frame) override;
  bool switch_codec(CodecFamily family) override;
  bool needs_keyframe() override;
  // Chunks that found no room since the previous call.
  std::uint32_t get_drop_count() override { return drop_count_.exchange(0); }
  std::uint64_t get_dc_buffered_bytes() const override { return buffered_bytes_->load(); }

 private:
  std::shared_ptr<ChunkQueue> chunks_;
  std::shared_ptr<std::atomic<std::uint64_t>> buffered_bytes_;
  std::atomic<std::uint32_t> drop_count_{0};
  std::atomic<bool> awaiting_keyframe_{false};
};

// A LAN viewer's WebSocket; JPEG only.
class WsSink final : public FrameSink {
 public:
  WsSink(std::string client_id, std::shared_ptr<FrameQueue> frames, std::shared_ptr<TextQueue> texts,
         std::shared_ptr<std::atomic<bool>> alive);

  bool send_frame(const EncodedFrame& frame) override;
  bool send_shared(const SharedFrame& frame) override;
  void send_message(std::string_view json) override;
  const std::string& id() const override { return client_id_; }
  const CodecDescriptor& descriptor() const override;
  bool switch_codec(CodecFamily family) override { return family == CodecFamily::Jpeg; }
  std::uint32_t get_drop_count() override { return drop_count_.exchange(0); }
  std::uint32_t get_text_drop_count() override { return text_drops_.exchange(0); }

 private:
  std::string client_id_;
  std::shared_ptr<FrameQueue> frames_;
  std::shared_ptr<TextQueue> texts_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::atomic<std::uint32_t> drop_count_{0};
  std::atomic<std::uint32_t> text_drops_{0};
};

}  // namespace talvenor::screen_engine::transport
