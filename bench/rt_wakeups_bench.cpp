// The runtime's worker wake-ups: how many times its workers go to sleep per
// timer tick of one task on an otherwise idle runtime, beside a task on a
// plain Asio strand over the same io_context (the peer); and that work spread
// over several tasks still runs in parallel: eight tasks fed by channels,
// each message 200 us of CPU, as wall time against the serial sum.
//
//   rt_wakeups_bench
#include "talvenor/rt/rt.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using talvenor::rt::Runtime;

constexpr std::size_t kWorkers = 8;
constexpr int kTicks = 100;

// Context switches of this process's "rt-worker-N" threads so far.
long worker_switches() {
  long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("rt-worker")) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  ::closedir(dir);
  return total;
}

asio::awaitable<void> ticking(std::atomic<int>& ticks) {
  for (int i = 0; i < kTicks; ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++ticks;
  }
}

// Sleeps per tick while one task started by `start` waits `kTicks` times for 20 ms.
template <typename Start>
double switches_per_tick(Start start) {
  std::atomic<int> ticks{0};
  std::this_thread::sleep_for(200ms);  // the workers are asleep
  const long before = worker_switches();
  start(ticking(ticks));
  while (ticks.load() < kTicks) std::this_thread::sleep_for(20ms);
  return double(worker_switches() - before) / kTicks;
}

void burn(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Eight producer and consumer pairs; returns the wall time over the serial sum.
double parallel_share(Runtime& rt) {
  constexpr int kPairs = 8, kMessages = 300;
  constexpr auto kWork = 200us;
  std::atomic<int> done{0};
  std::vector<talvenor::rt::JoinHandle<void>> handles;
  const auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < kPairs; ++p) {
    auto [tx, rx] = talvenor::rt::unbounded<int>();
    handles.push_back(rt.spawn([](talvenor::rt::Receiver<int> rx, std::atomic<int>& done,
                                  std::chrono::microseconds work) -> asio::awaitable<void> {
      while (auto m = co_await rx.recv()) burn(work);
      ++done;
    }(std::move(rx), done, kWork)));
    handles.push_back(rt.spawn([](talvenor::rt::Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        (void)tx.try_send(i);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }(std::move(tx))));
  }
  while (done.load() < kPairs) std::this_thread::sleep_for(1ms);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double serial = std::chrono::duration<double>(kWork).count() * kPairs * kMessages;
  return wall / serial;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Runtime rt(talvenor::rt::RuntimeOptions{kWorkers, 2});
  const double ours = switches_per_tick([&rt](asio::awaitable<void> task) { rt.spawn(std::move(task)).detach(); });
  const auto strand = asio::make_strand(asio::require(rt.context().get_executor(), asio::execution::blocking.never));
  const double plain =
      switches_per_tick([&strand](asio::awaitable<void> task) { asio::co_spawn(strand, std::move(task), asio::detached); });
  std::printf("%zu workers, idle: worker sleeps per timer tick: runtime task %.2f, plain strand %.2f, ratio %.2f\n",
              kWorkers, ours, plain, plain > 0 ? ours / plain : 0.0);
  std::printf("8 task pairs, 200 us per message: wall time / serial sum %.3f (1/%zu would be all workers busy)\n",
              parallel_share(rt), kWorkers);
  return 0;
}
