// The viewer's frame path up to the page channel: the cost of one send on the
// 64-frame bus with 0, 1 and 4 consumers, and frames per second and latency
// from the bus through a page subscription's pump at 1920x1080 (H.264 access
// units from the encoder). The channel here is in memory: the figures stop
// where the web view's channel would take the message.
#include "encoded_stream.h"
#include "viewer_session/pump.h"
#include "viewer_session/registry.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace tv = talvenor::viewer_session;
using namespace std::chrono_literals;

namespace {

const std::vector<std::vector<std::uint8_t>>& frames() {
  static const auto f = talvenor::bench::encoded_1080p(30);
  return f;
}

void BM_FrameBusSend(benchmark::State& state) {
  tv::FrameBus bus;
  std::vector<tv::FrameReceiver> consumers;
  for (int i = 0; i < state.range(0); ++i) consumers.push_back(bus.subscribe());
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(frames().empty() ? std::vector<std::uint8_t>(40000) : frames()[1]);
  for (auto _ : state) {
    bus.send(tv::AnnexBFrame{bytes, 1, false});
    for (auto& c : consumers) benchmark::DoNotOptimize(c.try_recv());
  }
  state.counters["consumers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FrameBusSend)->Arg(0)->Arg(1)->Arg(4);

class TimedChannel : public tv::FrameChannel {
 public:
  std::expected<void, std::string> send(std::vector<std::uint8_t> message) override {
    const auto now = tv::now_unix_us();
    std::uint64_t recv = 0;
    for (int i = 7; i >= 0; --i) recv = (recv << 8) | message[8 + static_cast<std::size_t>(i)];
    std::lock_guard lock(mu);
    latencies.push_back(now - recv);
    bytes += message.size();
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> latencies;
  std::uint64_t bytes = 0;
};

// Frames are sent back to back, as fast as the pump takes them.
void BM_PumpToPage1080p(benchmark::State& state) {
  boost::asio::io_context io;
  auto sessions = tv::ViewerSessions::create(io.get_executor());
  auto handle = sessions->open("bench", {"general"});
  const auto& f = frames();
  if (f.empty()) {
    state.SkipWithError("no encoder");
    return;
  }
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> shared;
  for (const auto& b : f) shared.push_back(std::make_shared<const std::vector<std::uint8_t>>(b));
  auto channel = std::make_shared<TimedChannel>();
  auto sub = tv::subscribe_frames(sessions, "bench", channel);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const std::size_t i = sent % shared.size();
    handle->frame_bus().send(tv::AnnexBFrame{shared[i], tv::now_unix_us(), i % 30 == 0});
    ++sent;
    std::unique_lock lock(channel->mu);
    channel->cv.wait_for(lock, 1s, [&] { return channel->latencies.size() >= sent; });
  }
  std::vector<std::uint64_t> lat;
  {
    std::lock_guard lock(channel->mu);
    lat = channel->latencies;
    state.SetBytesProcessed(static_cast<std::int64_t>(channel->bytes));
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["lat_p50_us"] = static_cast<double>(lat[lat.size() / 2]);
    state.counters["lat_p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(lat.size()), benchmark::Counter::kIsRate);
  (void)sessions->unsubscribe("bench", sub->id);
  sessions->teardown("bench");
}
BENCHMARK(BM_PumpToPage1080p)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
