#include "commands/ipc_benchmark.h"

#include "talvenor/log/log.h"

#include <chrono>
#include <new>

TLOG_TARGET("talvenor_desktop::commands");

namespace talvenor::commands {

IpcBenchmarkFigures ipc_benchmark_figures(std::uint32_t size_kb, std::uint32_t count, std::uint64_t elapsed_us) {
  // At most 2^32 packets of 2^26 bytes: 2^58, well inside 64 bits.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * size_kb * 1024;
  IpcBenchmarkFigures f;
  f.total_mb = static_cast<double>(bytes) / 1048576.0;
  f.elapsed_ms = elapsed_us / 1000;
  if (elapsed_us > 0) f.rate_mb_s = f.total_mb / (static_cast<double>(elapsed_us) / 1e6);
  return f;
}

std::expected<void, std::string> run_ipc_benchmark(const PacketSender& send, std::uint32_t size_kb, std::uint32_t count) {
  if (size_kb > kIpcBenchmarkMaxKb) return std::unexpected(std::string("packet_too_large"));
  std::vector<std::uint8_t> payload;
  try {
    payload.assign(static_cast<std::size_t>(size_kb) * 1024, 0x2A);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("payload_alloc_failed"));
  }
  LOG_INFO("[Benchmark] basliyor: {} KB x {} paket", size_kb, count);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t> packet;
    try {
      packet = payload;
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("payload_alloc_failed"));
    }
    if (auto sent = send(std::move(packet)); !sent) {
      return std::unexpected("gonderim hatasi #" + std::to_string(i) + ": " + sent.error());
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  const auto f = ipc_benchmark_figures(size_kb, count, us);
  LOG_INFO("[Benchmark] tamamlandi: {:.1f}MB, {}ms, {:.1f}MB/s", f.total_mb, f.elapsed_ms, f.rate_mb_s);
  return {};
}

}  // namespace talvenor::commands
