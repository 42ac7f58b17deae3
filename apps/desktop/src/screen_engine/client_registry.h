// The viewers the engine streams to, each with its sink, and every send to
// them: frames by group, texts to all, to cursor subscribers or by id.
//
// The registry lock is the engine's outermost: planning runs inside it
// (`locked`). No sink is called under it: sinks are shared handles, collected
// under the lock and called after it is released.
#pragma once

#include "codec/types.h"
#include "encoder/frame_codec.h"
#include "screen_engine/groups.h"
#include "screen_engine/orchestrator.h"
#include "screen_engine/transport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvenor::screen_engine {

// What "encodeGroupChanged" last told a client.
struct GroupNotice {
  bool merged = false;
  bool over_cap = false;
  codec::QualityMode quality_mode = codec::QualityMode::Balanced;
  std::uint8_t fps = 0;
  bool operator==(const GroupNotice&) const = default;
};

struct EngineClient {
  codec::ClientCapabilities caps;     // as clamped
  std::vector<codec::CodecFamily> codecs;  // candidate codecs
  std::optional<groups::GroupKey> group;
  std::shared_ptr<transport::FrameSink> sink;
  std::uint64_t seq = 0;
  orchestrator::TransportKind transport = orchestrator::TransportKind::DataChannel;
  codec::Mode mode = codec::Mode::Desktop;
  codec::CodecFamily family = codec::CodecFamily::Jpeg;
  orchestrator::TransportReason transport_reason = orchestrator::TransportReason::Rule;
  std::optional<GroupNotice> last_group_notice;
  groups::Viewport viewport;
  bool high_res = false;
  bool low_latency = false;
  bool wants_host_cursor = false;
  codec::QualityMode quality_mode = codec::QualityMode::Balanced;
  std::optional<bool> last_cursor_notice;
  std::optional<codec::CodecFamily> last_codec_notice;
  std::uint8_t quality = 0;
  std::uint8_t fps = 0;
  // Drops the viewer reported through "decoderError", and when it last counted.
  std::uint32_t injected_drops = 0;
  std::optional<std::uint64_t> last_decoder_error_ms;
};

// One client as the capture thread sees it in a snapshot.
struct ClientView {
  std::string id;
  codec::Mode mode = codec::Mode::Desktop;
  std::uint8_t fps = 0;
  std::uint8_t quality = 0;
  codec::QualityMode quality_mode = codec::QualityMode::Balanced;
  groups::Viewport viewport;
  bool high_res = false;
  std::optional<groups::GroupKey> group;
  codec::CodecFamily family = codec::CodecFamily::Jpeg;
  std::shared_ptr<transport::FrameSink> sink;
};

// A client's sink with the client's group, as read under the lock.
struct GroupedSink {
  std::optional<groups::GroupKey> group;
  std::shared_ptr<transport::FrameSink> sink;
  std::uint32_t injected_drops = 0;
};

class ClientRegistry {
 public:
  using ClientMap = std::unordered_map<std::string, EngineClient>;
  // Frames a viewer receives are moved out of the span, not copied.
  using Frames = std::span<std::pair<groups::GroupKey, encoder::EncodedFrame>>;
  // The clients whose sink reported itself dead, with that sink.
  using DeadSinks = std::vector<std::pair<std::string, std::shared_ptr<transport::FrameSink>>>;

  // Runs `f` on the clients under the registry lock; waiters look again
  // once the lock is released.
  template <typename F>
  decltype(auto) locked(F&& f) {
    struct Tell {
      std::condition_variable_any& changed;
      ~Tell() { changed.notify_all(); }
    } tell{changed_};
    std::lock_guard lock(mutex_);
    return f(clients_);
  }
  template <typename F>
  decltype(auto) locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(std::as_const(clients_));
  }

  // Join order: a new client's sequence number.
  std::uint64_t next_seq() { return join_counter_.fetch_add(1); }

  bool empty() const;
  std::size_t size() const;
  bool contains(std::string_view client_id) const;
  bool has_cursor_subscriber() const;
  // Until there is a client (one that wants the cursor position, with
  // `cursor_subscriber`) or `stop`; false on a stop.
  bool wait_for_client(std::stop_token stop, bool cursor_subscriber) const;
  std::optional<EngineClient> find(std::string_view client_id) const;
  std::optional<groups::GroupKey> group_of(std::string_view client_id) const;
  // Every client's group and sink; with `take_drops`, also the injected drops,
  // which then start again from zero.
  std::vector<GroupedSink> grouped_sinks(bool take_drops = false);

  // Each client with a group gets the first frame of its key, when its sink
  // can carry that group's codec.
  DeadSinks send_frames(Frames frames);
  void send_all(std::string_view text);
  void send_to_cursor_subscribers(std::string_view text);
  // To the clients that still exist when delivery runs.
  void send_by_id(std::vector<std::pair<std::string, std::string>> texts);

  void set_cursor_shape_message(std::string text);
  std::optional<std::string> cursor_shape_message() const;

 private:
  struct Outgoing {
    std::shared_ptr<transport::FrameSink> sink;
    std::string text;
  };
  static void deliver(const std::vector<Outgoing>& outgoing);

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  ClientMap clients_;
  std::atomic<std::uint64_t> join_counter_{0};
  mutable std::mutex cursor_shape_mutex_;
  std::optional<std::string> cursor_shape_;
};

}  // namespace talvenor::screen_engine
