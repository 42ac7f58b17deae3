// Depacketizing throughput of the viewer's RTP reassemblers, in packets and
// bytes per second, on a 1080p60-like stream: 12.5 KB delta frames and a
// 100 KB keyframe every 120 frames, fragmented at a 1200-byte MTU.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtp/h264.h"
#include "rtp/h265.h"

namespace {

using talvenor::rtp::reassembler::NalReassembler;

struct Packet {
  std::uint16_t seq;
  std::vector<std::uint8_t> payload;
};

constexpr std::size_t kMtuPayload = 1188;

// One group of pictures in packetization order, with sequence numbers from 0.
std::vector<Packet> make_gop(bool h264, bool reorder) {
  std::vector<Packet> packets;
  std::uint16_t seq = 0;
  auto single = [&](std::vector<std::uint8_t> unit) { packets.push_back({seq++, std::move(unit)}); };
  auto fragmented = [&](std::uint8_t type, std::size_t size) {
    const std::size_t head = h264 ? 2 : 3;
    const std::size_t body = kMtuPayload - head;
    const std::size_t first = packets.size();
    for (std::size_t off = 0; off < size; off += body) {
      std::vector<std::uint8_t> p(head + std::min(body, size - off), 0x3C);
      std::uint8_t fu = type;
      if (off == 0) fu |= 0x80;
      if (off + body >= size) fu |= 0x40;
      if (h264) {
        p[0] = 0x7C;
        p[1] = fu;
      } else {
        p[0] = 49 << 1;
        p[1] = 0x01;
        p[2] = fu;
      }
      packets.push_back({seq++, std::move(p)});
    }
    // Swap neighbouring fragments after the start, as a jittery network would.
    for (std::size_t i = first + 1; reorder && i + 1 < packets.size(); i += 2) std::swap(packets[i], packets[i + 1]);
  };
  for (int frame = 0; frame < 120; ++frame) {
    if (frame == 0) {
      if (h264) {
        single({0x67, 0x64, 0x00, 0x33, 0xAC, 0x2B, 0x40});
        single({0x68, 0xEE, 0x3C, 0xB0});
        fragmented(5, 100'000);
      } else {
        single({0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF});
        single({0x42, 0x01, 0x01, 0x01, 0x60, 0x00});
        single({0x44, 0x01, 0xC1, 0x72, 0xB4});
        fragmented(19, 100'000);
      }
    } else {
      fragmented(1, 12'500);
    }
  }
  return packets;
}

void run(benchmark::State& state, bool h264, bool reorder) {
  const auto gop = make_gop(h264, reorder);
  std::unique_ptr<NalReassembler> r;
  if (h264) {
    r = std::make_unique<talvenor::rtp::h264::H264Reassembler>();
  } else {
    r = std::make_unique<talvenor::rtp::h265::H265Reassembler>();
  }
  std::uint16_t base = 0;
  std::size_t packets = 0, bytes = 0, frames = 0;
  for (auto _ : state) {
    for (const auto& p : gop) {
      auto out = r->push_packet({static_cast<std::uint16_t>(base + p.seq), p.payload});
      frames += out.size();
      benchmark::DoNotOptimize(out.data());
      bytes += p.payload.size();
    }
    packets += gop.size();
    base = static_cast<std::uint16_t>(base + gop.size());
    benchmark::DoNotOptimize(r->needs_keyframe());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void h264_in_order(benchmark::State& state) { run(state, true, false); }
void h264_reordered(benchmark::State& state) { run(state, true, true); }
void h265_in_order(benchmark::State& state) { run(state, false, false); }
void h265_reordered(benchmark::State& state) { run(state, false, true); }

}  // namespace

BENCHMARK(h264_in_order)->Unit(benchmark::kMicrosecond);
BENCHMARK(h264_reordered)->Unit(benchmark::kMicrosecond);
BENCHMARK(h265_in_order)->Unit(benchmark::kMicrosecond);
BENCHMARK(h265_reordered)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
