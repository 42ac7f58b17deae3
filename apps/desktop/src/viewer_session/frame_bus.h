// The frame bus of one viewer session: every whole encoded frame received from
// the host, fanned out to any number of consumers (page frame pumps, native
// decoders) from a ring of 64, without copying the picture bytes.
#pragma once

#include "talvenor/rt/broadcast.h"
#include "talvenor/rt/clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace talvenor::viewer_session {

// Wall-clock time since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_ms(const rt::Clock& clock = rt::default_clock());
std::uint64_t now_unix_us(const rt::Clock& clock = rt::default_clock());
std::uint64_t unix_ms(rt::SystemTimePoint time);
std::uint64_t unix_us(rt::SystemTimePoint time);

using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One received encoded picture: an Annex-B access unit or one JPEG image.
struct AnnexBFrame {
  FrameBytes data;
  std::uint64_t recv_us = 0;
  bool keyframe = false;

  std::size_t size() const { return data ? data->size() : 0; }
};

using FrameReceiver = rt::BroadcastReceiver<AnnexBFrame>;

// Cheap to copy; copies share the ring and the byte count. The ring closes
// for its receivers once the last copy is gone.
class FrameBus {
 public:
  static constexpr std::size_t kCapacity = 64;

  FrameBus();

  // Counts the bytes even when nobody listens; never blocks.
  void send(AnnexBFrame frame);
  // Bit rate since the last call, in units of 1024 bits per second; resets the count.
  std::uint32_t take_kbps(std::chrono::nanoseconds elapsed);
  // Receives every frame sent from now on.
  FrameReceiver subscribe() const { return sender_.subscribe(); }
  std::size_t receiver_count() const { return sender_.receiver_count(); }

 private:
  rt::BroadcastSender<AnnexBFrame> sender_;
  std::shared_ptr<std::atomic<std::uint64_t>> byte_count_;
};

// The kbps figure of `bytes` over `elapsed`: 0 under one millisecond.
std::uint32_t kbps_of(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

}  // namespace talvenor::viewer_session
