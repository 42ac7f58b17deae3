// Media path of the WebRTC stack without the network: packetize one frame,
// SRTP-protect each packet, unprotect it and hand it to the viewer's H.264
// depacketizer. Stream shape of 1080p60: 12.5 KB delta frames and a 100 KB
// keyframe every 120 frames. Figures: packets and frames per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "rtp/h264.h"
#include "rtp_packet.h"
#include "srtp_transport.h"

namespace {

using namespace talvenor::webrtc::detail;

std::vector<std::uint8_t> frame_of(bool keyframe, std::size_t size) {
  static constexpr std::uint8_t kParameterSets[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f,
                                                    0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  std::vector<std::uint8_t> f;
  f.reserve(sizeof kParameterSets + 5 + size);
  if (keyframe) f.assign(std::begin(kParameterSets), std::end(kParameterSets));
  for (std::uint8_t b : {0, 0, 0, 1}) f.push_back(b);
  f.push_back(keyframe ? 0x65 : 0x41);
  for (std::size_t i = 0; i < size; ++i) f.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  return f;
}

void run_pipeline(benchmark::State& state, SrtpProfile profile) {
  std::vector<std::uint8_t> material(srtp_keying_material_length(profile));
  std::iota(material.begin(), material.end(), std::uint8_t{7});
  auto sender = SrtpTransport::create(profile, material, true).value();
  auto receiver = SrtpTransport::create(profile, material, false).value();
  talvenor::rtp::h264::H264Reassembler reassembler;
  const auto key = frame_of(true, 100'000);
  const auto delta = frame_of(false, 12'500);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;
  std::uint64_t out_frames = 0;
  for (auto _ : state) {
    const auto& frame = frames % 120 == 0 ? key : delta;
    auto payloads = packetize(Packetization::h264, frame, 1180).value();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto packet = build_rtp(102, i + 1 == payloads.size(), seq++, ts, 0x1234, payloads[i]);
      auto sealed = sender->protect_rtp(packet).value();
      auto opened = receiver->unprotect_rtp(sealed).value();
      auto parsed = parse_rtp_packet(opened).value();
      out_frames += reassembler.push_packet({parsed.sequence_number, parsed.payload}).size();
      ++packets;
    }
    ts += 1500;
    ++frames;
  }
  benchmark::DoNotOptimize(out_frames);
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_PacketizeProtectUnprotectDepacketize_AesCm(benchmark::State& state) {
  run_pipeline(state, SrtpProfile::aes128_cm_sha1_80);
}
void BM_PacketizeProtectUnprotectDepacketize_AesGcm(benchmark::State& state) {
  run_pipeline(state, SrtpProfile::aead_aes_128_gcm);
}
BENCHMARK(BM_PacketizeProtectUnprotectDepacketize_AesCm);
BENCHMARK(BM_PacketizeProtectUnprotectDepacketize_AesGcm);

}  // namespace

BENCHMARK_MAIN();
