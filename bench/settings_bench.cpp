// The settings store's hot paths: the cached read and a per-device look-up
// (what clipboard and file permission checks pay) with 0, 100 and 1000 device
// entries, reading a whole file of that size, and saves from 8 threads (each a
// flushed write and rename).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
namespace settings = talvenor::settings;

fs::path scratch_dir() {
  static const fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "tv-settings-bench-XXXXXX").string();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

settings::AppSettings with_devices(int count) {
  settings::AppSettings doc = settings::AppSettings::defaults();
  for (int i = 0; i < count; ++i) doc.device_settings[fmt::format("device-{:04}", i)].clipboard = i % 2 == 0;
  return doc;
}

void BM_LoadAndLookUp(benchmark::State& state) {
  settings::WriteLock lock;
  settings::Store store([] { return scratch_dir() / "lookup"; }, lock);
  (void)store.save(with_devices(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto doc = store.load();
    benchmark::DoNotOptimize(settings::device_entry(*doc, "device-0042").clipboard);
  }
}
BENCHMARK(BM_LoadAndLookUp)->Arg(0)->Arg(100)->Arg(1000);

void BM_ReadDocument(benchmark::State& state) {
  const std::string text = settings::file_text(with_devices(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(settings::read_document(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadDocument)->Arg(0)->Arg(100)->Arg(1000);

void BM_UpdateFromEightThreads(benchmark::State& state) {
  settings::WriteLock lock;
  settings::Store store([] { return scratch_dir() / "update"; }, lock);
  int round = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        (void)store.update([&](settings::AppSettings& d) { d.modules["bench"][fmt::format("t{}", t)] = round; });
      });
    }
    for (auto& th : threads) th.join();
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_UpdateFromEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch_dir(), ec);
  return 0;
}
