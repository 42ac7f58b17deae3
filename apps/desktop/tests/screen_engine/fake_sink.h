// A frame sink that records what the engine hands it.
#pragma once

#include "codec/registry.h"
#include "screen_engine/transport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvenor::screen_engine::testing {

struct SinkLog {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::string> messages;
  std::vector<codec::CodecFamily> switches;
  std::atomic<bool> alive{true};
  std::atomic<bool> redecide{true};
  std::atomic<int> redecisions{0};
  std::atomic<bool> wants_keyframe{false};
  std::atomic<std::uint32_t> drops{0};
  std::atomic<std::uint64_t> backlog{0};
  bool refuse_switch = false;

  std::vector<std::string> take_messages() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

class FakeSink final : public transport::FrameSink {
 public:
  FakeSink(std::string id, codec::CodecFamily family, std::shared_ptr<SinkLog> log)
      : id_(std::move(id)), descriptor_(&talvenor::codec::registry::for_family(family)), log_(std::move(log)) {}

  bool send_frame(const encoder::EncodedFrame& frame) override {
    if (!log_->alive) return false;
    std::lock_guard lock(log_->mutex);
    log_->frames.push_back(frame.data);
    return true;
  }
  void send_message(std::string_view json) override {
    std::lock_guard lock(log_->mutex);
    log_->messages.emplace_back(json);
  }
  const std::string& id() const override { return id_; }
  const transport::CodecDescriptor& descriptor() const override {
    std::lock_guard lock(log_->mutex);
    return *descriptor_;
  }
  bool switch_codec(codec::CodecFamily family) override {
    std::lock_guard lock(log_->mutex);
    log_->switches.push_back(family);
    if (log_->refuse_switch) return false;
    descriptor_ = &talvenor::codec::registry::for_family(family);
    return true;
  }
  bool request_redecision() override {
    ++log_->redecisions;
    return log_->redecide;
  }
  bool needs_keyframe() override { return log_->wants_keyframe.exchange(false); }
  std::uint32_t get_drop_count() override { return log_->drops.exchange(0); }
  std::uint64_t get_dc_buffered_bytes() const override { return log_->backlog; }
  std::uint32_t get_text_drop_count() override { return 0; }

 private:
  std::string id_;
  const transport::CodecDescriptor* descriptor_;
  std::shared_ptr<SinkLog> log_;
};

}  // namespace talvenor::screen_engine::testing
