// The viewer's frames through the web view's binary channel into a real page
// under Xvfb: frames per second and latency from the frame bus to the page's
// onmessage at 1920x1080 (H.264 access units from the encoder), paced at
// 60 fps and flat out; then the page channel's throughput in MB/s as the
// channel benchmark command measures it (send side) and as the page sees it.
#include "commands/ipc_benchmark.h"
#include "encoded_stream.h"
#include "support/display.h"
#include "support/harness.h"
#include "viewer_session/pump.h"
#include "viewer_session/registry.h"

#include "talvenor/webview/app.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace tv = talvenor::viewer_session;
namespace wv = talvenor::webview;
namespace wt = talvenor::webview::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><script src="/js/page.js"></script>)HTML";
// Runs in the page and keeps the counters the C++ side reads back through eval. With frames set,
// bytes 8 to 15 of each message are read as a little-endian 64-bit microsecond time, in two 32-bit
// halves because DataView's getUint32 covers only four bytes: low 5 and high 1 give 4294967301 us,
// or 4294967.301 ms. Adding timeOrigin to performance.now() yields Unix milliseconds, so the two
// clocks can be subtracted.
constexpr const char* kScript = R"JS(
window.lat = []; window.bytes = 0; window.count = 0; window.lastAt = 0;
window.makeChannel = function (frames) {
  return new window.__TALVENOR__.core.Channel((buf) => {
    const now = performance.timeOrigin + performance.now();
    window.count++;
    window.bytes += buf.byteLength;
    window.lastAt = now;
    if (frames) {
      const v = new DataView(buf);
      const recvMs = (v.getUint32(8, true) + v.getUint32(12, true) * 4294967296) / 1000;
      window.lat.push(now - recvMs);
    }
  });
};
)JS";

// Adapts a page channel to the interface the frame pump writes to. It shares ownership, so the
// channel outlives a later reset of Bench::opened.
class PageFrameChannel final : public tv::FrameChannel {
 public:
  explicit PageFrameChannel(std::shared_ptr<wv::PageChannel> c) : c_(std::move(c)) {}
  std::expected<void, std::string> send(std::vector<std::uint8_t> m) override { return c_->send(std::move(m)); }

 private:
  std::shared_ptr<wv::PageChannel> c_;
};

// Members are destroyed in reverse order, so the channel reference goes before the app, and the
// app before the temporary directory its config was built on. The command handler captures this,
// so a started Bench must stay at its address.
struct Bench {
  wt::TempDir tmp;
  std::unique_ptr<wv::App> app;
  // Not owned here; stays null until start() succeeds.
  wv::Window* window = nullptr;
  std::shared_ptr<wv::PageChannel> opened;

  bool start() {
    auto config = wt::test_config(tmp.path(), {{"/index.html", {kPage, "text/html", {}}},
                                                {"/js/page.js", {kScript, "text/javascript", {}}}});
    auto made = wv::App::create(std::move(config), {"bench"});
    if (!made) return false;
    app = std::move(*made);
    // Every command is treated as a request to open the channel passed as "ch", whatever its name.
    // opened is set before the reply, and a failed open leaves it unchanged.
    app->on_command([this](const wv::CommandRequest& req, wv::Reply& reply) {
      auto args = json::parse(req.args_json);
      auto c = app->open_channel(req.window_label, args["ch"]["__channel__"].get<std::uint64_t>());
      if (c) opened = *c;
      reply.resolve(nullptr);
      return true;
    });
    wv::WindowOptions o;
    o.label = "main";
    auto w = app->create_window(o);
    if (!w || !wt::wait_loaded(**w)) return false;
    window = *w;
    return true;
  }

  // Clears the page's counters and makes a fresh channel, so each measurement counts from zero.
  // The invoke call reaches the handler set in start(), which fills opened; resetting it first
  // keeps the wait from ending on the previous channel. The closing null makes the script's value
  // null instead of invoke's promise.
  std::shared_ptr<wv::PageChannel> channel(bool frames) {
    opened.reset();
    wt::eval(*window, "window.lat = []; window.bytes = 0; window.count = 0; window.ch = window.makeChannel(" +
                          std::string(frames ? "true" : "false") +
                          "); window.__TALVENOR__.core.invoke('open', {ch: window.ch}); null");
    wt::spin_until([&] { return opened != nullptr; });
    return opened;
  }

  long page_count() {
    auto n = wt::eval(*window, "window.count");
    // A failed eval gives -1, below the counts the callers wait for, so they poll again.
    return n ? std::stol(*n) : -1;
  }
};

void frames_to_page(Bench& b, const std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& frames,
                    std::chrono::microseconds pace, int count, const char* name) {
  boost::asio::io_context io;
  auto sessions = tv::ViewerSessions::create(io.get_executor());
  auto handle = sessions->open("bench", {"general"});
  auto sub = tv::subscribe_frames(sessions, "bench", std::make_shared<PageFrameChannel>(b.channel(true)));
  if (!sub) {
    fmt::print("{}: {}\n", name, sub.error());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // Sending has its own thread because this one must keep polling the page meanwhile.
  std::thread driver([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
      // The stamp is taken at the send, so latency includes time spent queued on the bus. With the
      // 60-frame list main asks for, i % 60 == 0 marks the list's first frame on each pass.
      handle->frame_bus().send(tv::AnnexBFrame{f, tv::now_unix_us(), i % 60 == 0});
      if (pace.count() > 0) {
        // Deadlines advance from the previous deadline, not from the wake-up time, so sleep
        // overshoot does not add up.
        next += pace;
        std::this_thread::sleep_until(next);
      } else {
        // Flat out, but never more than the bus holds ahead of the pump.
        while (sub->status->written.load() + sub->status->withheld.load() + 48 < static_cast<std::uint64_t>(i)) {
          std::this_thread::sleep_for(100us);
        }
      }
    }
  });
  // Frames withheld or lagged never reach the page, so they come off the target: 600 sent with 3
  // withheld and 2 lagged waits for 595. The counters are reread on each poll as they can still
  // grow.
  wt::spin_until([&] { return b.page_count() >= count - static_cast<long>(sub->status->withheld.load() + sub->status->lagged.load()); }, 120s);
  driver.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto lat = json::parse(*wt::eval(*b.window, "window.lat")).get<std::vector<double>>();
  std::sort(lat.begin(), lat.end());
  const double mb = std::stod(*wt::eval(*b.window, "window.bytes")) / 1048576.0;
  if (lat.empty()) lat.push_back(0);
  // Percentiles are plain indexes into the sorted list: 600 samples give 300, 540 and 594.
  fmt::print("{}: {} frames at the page in {:.2f} s = {:.1f} fps, {:.1f} MB/s; latency p50 {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms; withheld {}, lagged {}\n",
             name, lat.size(), secs, static_cast<double>(lat.size()) / secs, mb / secs, lat[lat.size() / 2],
             lat[lat.size() * 9 / 10], lat[lat.size() * 99 / 100], lat.back(), sub->status->withheld.load(),
             sub->status->lagged.load());
  (void)sessions->unsubscribe("bench", sub->id);
  sessions->teardown("bench");
}

// Times one run at both ends: send_time stops when the benchmark command returns, all when the
// page has counted every message or the wait gives up.
void ipc(Bench& b, std::uint32_t size_kb, std::uint32_t count) {
  auto channel = b.channel(false);
  const auto start = std::chrono::steady_clock::now();
  std::expected<void, std::string> result;
  std::chrono::steady_clock::duration send_time{};
  std::thread sender([&] {
    result = talvenor::commands::run_ipc_benchmark(
        [&](std::vector<std::uint8_t> p) { return channel->send(std::move(p)); }, size_kb, count);
    send_time = std::chrono::steady_clock::now() - start;
  });
  wt::spin_until([&] { return b.page_count() >= count; }, 120s);
  const auto all = std::chrono::steady_clock::now() - start;
  // result and send_time are written by the sender thread, so they are read only after this join.
  sender.join();
  // Volume comes from the requested sizes, not the page's byte count: 100 KB x 1000 is about 97.7
  // MB.
  const double mb = static_cast<double>(size_kb) * count / 1024.0;
  fmt::print("channel {} KB x {}: {} ; send side {:.1f} MB/s, at the page {:.1f} MB/s ({} of {} arrived)\n", size_kb,
             count, result ? "ok" : result.error(), mb / std::chrono::duration<double>(send_time).count(),
             mb / std::chrono::duration<double>(all).count(), b.page_count(), count);
}

}  // namespace

int main() {
  wt::display(false);
  Bench b;
  if (!b.start()) {
    fmt::print("the page did not start\n");
    return 1;
  }
  const auto encoded = talvenor::bench::encoded_1080p(60);
  if (encoded.empty()) {
    fmt::print("no H.264 encoder\n");
    return 1;
  }
  std::size_t total = 0;
  // Shared buffers let the runs loop over the same encoded frames, each send passing a pointer.
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
  for (const auto& e : encoded) {
    total += e.size();
    frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(e));
  }
  fmt::print("1920x1080 H.264: {} frames, mean {} bytes, keyframe {} bytes\n", encoded.size(), total / encoded.size(),
             encoded.front().size());
  // 16667 us is about a sixtieth of a second, so 600 frames take roughly ten seconds.
  frames_to_page(b, frames, std::chrono::microseconds(16667), 600, "paced 60 fps");
  frames_to_page(b, frames, std::chrono::microseconds(0), 1200, "flat out");
  ipc(b, 100, 1000);
  ipc(b, 1024, 200);
  ipc(b, 8192, 25);
  return 0;
}
