// A scripted encoder that records what it is asked, for the capture thread's
// tests: each frame's bytes carry the picture's size and its first pixel.
#pragma once

#include "encoder/frame_codec.h"

#include <atomic>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace talvenor::screen_engine::capture_thread::test {

using encoder::EncodedFrame;
using encoder::EncodeResult;
using codec::CodecFamily;

// The three encode calls meet in one private function, which logs the arguments in a shared
// record, takes the next scripted outcome and then builds a frame. Because the record is shared,
// it outlives a codec and can gather the calls of several created one after another. A test steers
// the codec through the same record. Calls are logged under its mutex, but resizable, ratio,
// applied_fps and on_encode are read without it, so set those while no codec call is running.
struct CodecRecord {
  struct Encode {
    std::uint32_t width = 0, height = 0, stride = 0;
    std::uint8_t quality = 0;
    bool repeat = false;
    std::vector<std::uint8_t> first_row;
  };
  mutable std::mutex mutex;
  std::vector<Encode> encodes;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> bitrate_calls;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reconfigures;
  std::uint32_t forced = 0;
  std::uint32_t shutdowns = 0;
  std::deque<bool> fail_script;  // true: the next encode fails
  bool resizable = false;
  bool reconfigure_fails = false;
  bool ignore_force = false;  // like an encoder whose forced keyframe comes out late
  std::optional<double> ratio;
  std::optional<std::uint8_t> applied_fps;  // a controller that cut the rate
  std::function<void()> on_encode;           // runs first in every encode, outside the lock

  std::size_t encode_count() const {
    std::lock_guard lock(mutex);
    return encodes.size();
  }
  // Returns a copy, so the caller can go through it after the lock is released.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> bitrates() const {
    std::lock_guard lock(mutex);
    return bitrate_calls;
  }
};

class FakeCodec final : public encoder::FrameCodec {
 public:
  FakeCodec(CodecFamily family, std::shared_ptr<CodecRecord> record) : family_(family), record_(std::move(record)) {}

  EncodeResult encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                      std::uint8_t quality) override {
    return run(rgb, width, height, width * 3, quality, false);
  }
  EncodeResult encode_bgra(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                           std::uint32_t stride, std::uint8_t quality) override {
    return run(bgra, width, height, stride, quality, false);
  }
  EncodeResult encode_bgra_repeat(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t stride, std::uint8_t quality) override {
    return run(bgra, width, height, stride, quality, true);
  }
  CodecFamily family() const override { return family_; }
  void set_force_keyframe() override {
    // The record counts requests while the codec keeps one flag: two requests before an encode
    // make forced 2 but give a single keyframe.
    std::lock_guard lock(record_->mutex);
    ++record_->forced;
    force_ = true;
  }
  void shutdown() override {
    std::lock_guard lock(record_->mutex);
    ++record_->shutdowns;
  }
  bool can_reconfigure() const override { return record_->resizable; }
  std::expected<void, std::string> reconfigure(std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(record_->mutex);
    // Logged before the scripted refusal, so a refused size is listed too.
    record_->reconfigures.emplace_back(width, height);
    if (record_->reconfigure_fails) return std::unexpected(std::string("olcek yok"));
    return {};
  }
  void adjust_bitrate(std::uint32_t drops, std::uint64_t backlog) override {
    std::lock_guard lock(record_->mutex);
    record_->bitrate_calls.emplace_back(drops, backlog);
  }
  std::optional<double> learned_bitrate_ratio() const override { return record_->ratio; }
  std::optional<encoder::FrameParams> current_frame_params() const override {
    if (!record_->applied_fps) return std::nullopt;
    return encoder::FrameParams{*record_->applied_fps, 90};
  }

 private:
  EncodeResult run(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                   std::uint32_t stride, std::uint8_t quality, bool repeat) {
    // The hook may wait for other encodes or read the record; under this mutex, which is not
    // recursive, a call to encode_count from it would deadlock.
    if (record_->on_encode) record_->on_encode();
    std::lock_guard lock(record_->mutex);
    CodecRecord::Encode e{width, height, stride, quality, repeat, {}};
    // At most width * 4 bytes, one BGRA row without padding: 640 for a width of 160. The min keeps
    // the copy inside a shorter buffer.
    e.first_row.assign(bgra.begin(), bgra.begin() + std::min<std::size_t>(bgra.size(), std::size_t(width) * 4));
    record_->encodes.push_back(std::move(e));
    // Each encode uses up one entry, and an empty script means success: {false, true} passes one
    // encode and fails the next. A failed encode is already logged above, and it returns before
    // the flags below are cleared, so a keyframe that was due stays due.
    if (!record_->fail_script.empty()) {
      const bool fail = record_->fail_script.front();
      record_->fail_script.pop_front();
      if (fail) return std::unexpected(std::string("kodlama basarisiz"));
    }
    EncodedFrame f;
    // Low byte first: a width of 300 is stored as 44, 1. Up to four picture bytes follow.
    f.data = {std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(height), std::uint8_t(height >> 8)};
    if (!bgra.empty()) f.data.insert(f.data.end(), bgra.begin(), bgra.begin() + std::min<std::size_t>(4, bgra.size()));
    // With ignore_force the request is still cleared below, so it yields no keyframe later either;
    // a codec's first frame is one regardless.
    f.keyframe = first_ || (force_ && !record_->ignore_force);
    force_ = first_ = false;
    return f;
  }

  CodecFamily family_;
  std::shared_ptr<CodecRecord> record_;
  bool force_ = false;
  bool first_ = true;
};

}  // namespace talvenor::screen_engine::capture_thread::test
