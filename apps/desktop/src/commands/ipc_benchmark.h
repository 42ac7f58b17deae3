// How fast binary messages go into a page's channel: a developer's measure,
// started from the main page's console.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace talvenor::commands {

// One packet may be at most this many KiB (64 MiB).
inline constexpr std::uint32_t kIpcBenchmarkMaxKb = 64 * 1024;

struct IpcBenchmarkFigures {
  double total_mb = 0;
  std::uint64_t elapsed_ms = 0;
  double rate_mb_s = 0;  // 0 when no time could be measured
};
// Over `elapsed_us` of sending: total in MiB, whole milliseconds, MiB/s.
IpcBenchmarkFigures ipc_benchmark_figures(std::uint32_t size_kb, std::uint32_t count, std::uint64_t elapsed_us);

using PacketSender = std::function<std::expected<void, std::string>(std::vector<std::uint8_t>)>;
// Sends `count` fresh copies of a packet of `size_kb` KiB of '*'. Fails with
// "gonderim hatasi #<index>: <reason>" at the first refused packet, with
// "packet_too_large" above the cap and "payload_alloc_failed" without memory.
std::expected<void, std::string> run_ipc_benchmark(const PacketSender& send, std::uint32_t size_kb, std::uint32_t count);

}  // namespace talvenor::commands
