// Data-channel throughput on loopback: our stack against GStreamer's
// webrtcbin and against scp to a private sshd, in the same run, printed as
// MB/s and as ratios.
#define GST_USE_UNSTABLE_API
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scp_loopback.h"
#include "talvenor/webrtc/peer_connection.h"

namespace {

using namespace std::chrono_literals;
using talvenor::webrtc::PeerConnection;

// The send loops stop at the first multiple of kMessage at or above kTotal. 268,435,456 / 60,000
// is just under 4,474, so 4,474 messages go out, 268,440,000 bytes. After 4,473 messages the
// receiver holds 268,380,000 bytes, still short of kTotal, so done is raised by the very last
// message.
constexpr std::size_t kMessage = 60000;
constexpr std::size_t kTotal = 256u << 20;
// Both send loops compare the buffered amount with this before a send, so the backlog can pass 4
// MiB by at most one message before the loop sleeps.
constexpr std::size_t kHighWater = 4u << 20;

// Results outlive the benchmark functions because main prints the ratios after all of them have
// run. Zero doubles as "not finished" and as "not run".
double g_ours = 0;
double g_gst = 0;
talvenor::bench::ScpRate g_scp;

// A one-way latch: once raised it stays set, so a wait that starts after the event returns at
// once. The data channel may well open before the main thread gets round to waiting for it.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard lock(mu);
    set = true;
    // Notifying under the lock keeps a waiter from returning, and then destroying the flag, while
    // notify_all is still using the condition variable.
    cv.notify_all();
  }
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return set; });
  }
};

talvenor::webrtc::Configuration loopback() {
  talvenor::webrtc::Configuration c;
  c.ipv4_only = true;
  c.include_loopback = true;
  c.address_filter = [](const talvenor::webrtc::LocalAddress& a) { return a.address == "127.0.0.1"; };
  return c;
}

// Returns MB/s, or 0 when the transfer did not finish.
double run_ours() {
  boost::asio::io_context ctx;
  // Without the guard, ctx.run() could find no work and return before the first connection has
  // posted anything.
  auto guard = boost::asio::make_work_guard(ctx);
  std::thread worker([&] { ctx.run(); });
  double result = 0;
  {
    auto a = PeerConnection::create(ctx.get_executor(), loopback()).value();
    auto b = PeerConnection::create(ctx.get_executor(), loopback()).value();
    // Guards ready and both candidate lists together. A candidate is either queued before the
    // flush further down or sees ready and goes straight to the peer, so none is left behind in a
    // list.
    std::mutex mu;
    std::vector<talvenor::webrtc::IceCandidateInit> to_a, to_b;
    bool ready = false;
    // Candidates found by a are meant for b, hence to_b. The argument can be empty, and then there
    // is nothing to pass on.
    a->on_ice_candidate([&](auto c) {
      std::lock_guard lock(mu);
      if (c) ready ? (void)b->add_ice_candidate(*c) : to_b.push_back(*c);
    });
    b->on_ice_candidate([&](auto c) {
      std::lock_guard lock(mu);
      if (c) ready ? (void)a->add_ice_candidate(*c) : to_a.push_back(*c);
    });
    // The channel has to exist before create_offer, since the offer carries a data section only
    // when there is a channel to negotiate.
    auto channel = a->create_data_channel("bench").value();
    Flag open, done;
    std::atomic<std::size_t> received{0};
    channel->on_open([&] { open.raise(); });
    b->on_data_channel([&](std::shared_ptr<talvenor::webrtc::DataChannel> c) {
      c->on_message([&, c](talvenor::webrtc::DataChannelMessage m) {
        // The atomic addition yields the new total, so the test sees exactly the sum that includes
        // this message, whichever thread delivers it.
        if ((received += m.data.size()) >= kTotal) done.raise();
      });
    });
    auto offer = a->create_offer().value();
    (void)a->set_local_description(offer);
    (void)b->set_remote_description(offer);
    auto answer = b->create_answer().value();
    (void)b->set_local_description(answer);
    (void)a->set_remote_description(answer);
    {
      // Both descriptions are set by now on both sides, which is what add_ice_candidate needs.
      // Setting ready and emptying the lists under one lock makes the switch from queueing to
      // direct delivery a single step.
      std::lock_guard lock(mu);
      ready = true;
      for (auto& c : to_b) (void)b->add_ice_candidate(c);
      for (auto& c : to_a) (void)a->add_ice_candidate(c);
    }
    if (open.wait(20s)) {
      std::vector<std::uint8_t> payload(kMessage, 0x42);
      // The clock starts once the channel is open, so ICE, the handshakes and negotiation are not
      // part of the rate.
      auto start = std::chrono::steady_clock::now();
      for (std::size_t sent = 0; sent < kTotal;) {
        if (channel->buffered_amount() > kHighWater) {
          std::this_thread::sleep_for(100us);
          continue;
        }
        if (channel->send(std::span<const std::uint8_t>(payload))) sent += kMessage;
      }
      if (done.wait(120s)) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Decimal megabytes: 268,440,000 bytes in 2 s give 134.22 MB/s. The clock stops when the
        // receiver has the data, not when the sender has queued it.
        result = static_cast<double>(received.load()) / seconds / 1e6;
      }
    }
    a->close();
    b->close();
  }
  // The connections are closed first, then the guard goes, so that ctx.run() can run out of work
  // and the join can return.
  guard.reset();
  worker.join();
  return result;
}

// webrtcbin to webrtcbin, both in this process. Negotiation is driven step
// by step with waited promises: webrtcbin's negotiation-needed signal races
// the second element's state change and may land before it accepts work.
struct GstSide {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::mutex mu;
  bool remote_set = false;
  // remote_set and early change together under mu. The text is copied into a std::string because
  // the signal's gchar* is only valid during the callback.
  std::vector<std::pair<guint, std::string>> early;  // candidates before the remote description
};

struct GstRun {
  GstSide a, b;
  Flag open, done;
  std::atomic<std::size_t> received{0};
};

GstSide* other_side(GstRun& run, GstSide* side) { return side == &run.a ? &run.b : &run.a; }

// Lets the C callbacks reach the current run. run_gst sets it before any element exists and clears
// it after the pipelines are gone.
GstRun* g_run = nullptr;

// The user pointer is the side that found the candidate, and the candidate goes to the opposite
// side, either at once or through its early list.
void gst_add_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
  auto* to = other_side(*g_run, static_cast<GstSide*>(user));
  std::unique_lock lock(to->mu);
  if (!to->remote_set) {
    to->early.emplace_back(mline, candidate);
    return;
  }
  // Released before the emission, so webrtcbin is never entered with the mutex held and other
  // candidate callbacks are not blocked meanwhile.
  lock.unlock();
  g_signal_emit_by_name(to->webrtc, "add-ice-candidate", mline, candidate);
}

// Emits `signal` with a promise and waits for its reply; false on failure.
// `reply` may be null on success (set-*-description replies with nothing).
bool gst_call(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* desc, GstPromise*& promise,
              const GstStructure*& reply) {
  promise = gst_promise_new();
  reply = nullptr;
  if (desc) g_signal_emit_by_name(webrtc, signal, desc, promise);
  else g_signal_emit_by_name(webrtc, signal, nullptr, promise);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    std::fprintf(stderr, "webrtcbin: %s got no reply\n", signal);
    return false;
  }
  reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply && gst_structure_has_field(reply, "error") &&
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr)) {
    std::fprintf(stderr, "webrtcbin: %s failed: %s\n", signal, error ? error->message : "?");
    g_clear_error(&error);
    return false;
  }
  return true;
}

bool gst_set(GstElement* webrtc, const char* signal, GstWebRTCSessionDescription* desc) {
  GstPromise* promise = nullptr;
  const GstStructure* reply = nullptr;
  bool ok = gst_call(webrtc, signal, desc, promise, reply);
  gst_promise_unref(promise);
  return ok;
}

// gst_structure_get returns a copy of the description, which therefore survives the unref of the
// promise and has to be freed by the caller. Null means failure.
GstWebRTCSessionDescription* gst_create(GstElement* webrtc, const char* signal, const char* field) {
  GstPromise* promise = nullptr;
  const GstStructure* reply = nullptr;
  GstWebRTCSessionDescription* desc = nullptr;
  if (gst_call(webrtc, signal, nullptr, promise, reply) && reply) {
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  }
  gst_promise_unref(promise);
  if (!desc) std::fprintf(stderr, "webrtcbin: %s gave no description\n", signal);
  return desc;
}

// Called once the side has its remote description. The list is swapped out under the lock and
// emitted without it; a candidate arriving meanwhile may overtake the queued ones, which is
// harmless as each stands alone.
void gst_remote_ready(GstSide& side) {
  std::vector<std::pair<guint, std::string>> early;
  {
    std::lock_guard lock(side.mu);
    side.remote_set = true;
    early.swap(side.early);
  }
  for (auto& [mline, candidate] : early) g_signal_emit_by_name(side.webrtc, "add-ice-candidate", mline, candidate.c_str());
}

// Each step waits for the previous one's promise. Side b may take candidates as soon as it has the
// offer, side a only after the answer. The && chains stop at the first failure, so a peer never
// gets a description its creator refused.
bool gst_negotiate(GstRun& run) {
  GstWebRTCSessionDescription* offer = gst_create(run.a.webrtc, "create-offer", "offer");
  if (!offer) return false;
  bool ok = gst_set(run.a.webrtc, "set-local-description", offer) &&
            gst_set(run.b.webrtc, "set-remote-description", offer);
  gst_webrtc_session_description_free(offer);
  if (!ok) return false;
  gst_remote_ready(run.b);
  GstWebRTCSessionDescription* answer = gst_create(run.b.webrtc, "create-answer", "answer");
  if (!answer) return false;
  ok = gst_set(run.b.webrtc, "set-local-description", answer) &&
       gst_set(run.a.webrtc, "set-remote-description", answer);
  gst_webrtc_session_description_free(answer);
  if (ok) gst_remote_ready(run.a);
  return ok;
}

void gst_on_data(GstWebRTCDataChannel*, GBytes* data, gpointer) {
  if ((g_run->received += g_bytes_get_size(data)) >= kTotal) g_run->done.raise();
}

void gst_incoming(GstElement*, GstWebRTCDataChannel* channel, gpointer) {
  g_signal_connect(channel, "on-message-data", G_CALLBACK(gst_on_data), nullptr);
}

bool make_side(GstSide& side) {
  // Stored before webrtcbin is looked up, so that run_gst can release the pipeline even when the
  // element is missing. After gst_bin_add the pipeline owns webrtcbin as well.
  side.pipeline = gst_pipeline_new(nullptr);
  side.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!side.webrtc) return false;
  g_object_set(side.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(side.pipeline), side.webrtc);
  GObject* ice = nullptr;
  g_object_get(side.webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  // Loopback only, as our stack uses in this benchmark.
  if (ice) {
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(ice);
  }
  g_signal_connect(side.webrtc, "on-ice-candidate", G_CALLBACK(gst_add_candidate), &side);
  // PLAYING can be reached asynchronously, so the state is polled for up to 5 s, and anything but
  // success by then counts as a side that did not start.
  return gst_element_set_state(side.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
         gst_element_get_state(side.pipeline, nullptr, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
}

double run_gst_transfer(GstRun& run) {
  // Connected before negotiation, so that the channel's arrival on b cannot be missed.
  g_signal_connect(run.b.webrtc, "on-data-channel", G_CALLBACK(gst_incoming), nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(run.a.webrtc, "create-data-channel", "bench", nullptr, &channel);
  if (!channel) {
    std::fprintf(stderr, "webrtcbin: no data channel\n");
    return 0;
  }
  // The swapped form passes &run.open as the first argument, which is why the lambda takes only a
  // Flag.
  g_signal_connect_swapped(channel, "on-open", G_CALLBACK(+[](Flag* f) { f->raise(); }), &run.open);
  double result = 0;
  if (!gst_negotiate(run)) {
    std::fprintf(stderr, "webrtcbin: negotiation failed\n");
  } else if (!run.open.wait(20s)) {
    std::fprintf(stderr, "webrtcbin: the data channel did not open\n");
  } else {
    GBytes* payload = g_bytes_new_take(g_malloc0(kMessage), kMessage);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < kTotal;) {
      guint64 buffered = 0;
      g_object_get(channel, "buffered-amount", &buffered, nullptr);
      if (buffered > kHighWater) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      GError* error = nullptr;
      if (!gst_webrtc_data_channel_send_data_full(channel, payload, &error)) {
        std::fprintf(stderr, "webrtcbin: send failed: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        break;
      }
      sent += kMessage;
    }
    if (run.done.wait(120s)) {
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      result = static_cast<double>(run.received.load()) / seconds / 1e6;
    } else {
      std::fprintf(stderr, "webrtcbin: %zu of %zu bytes arrived\n", run.received.load(), kTotal);
    }
    g_bytes_unref(payload);
  }
  g_object_unref(channel);
  return result;
}

double run_gst() {
  GstRun run;
  g_run = &run;
  // webrtcbin's own threads do the work; this loop serves whatever it
  // attaches to the default context.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread loop_thread([&] { g_main_loop_run(loop); });
  double result = 0;
  if (make_side(run.a) && make_side(run.b)) {
    result = run_gst_transfer(run);
  } else {
    std::fprintf(stderr, "webrtcbin: not available or would not start\n");
  }
  // Also reached when a side failed to start. If the first make_side fails, the second is never
  // called and its pipeline is still null. The pipelines stop before the loop and before g_run is
  // cleared, since their callbacks use it.
  for (GstSide* side : {&run.a, &run.b}) {
    if (!side->pipeline) continue;
    gst_element_set_state(side->pipeline, GST_STATE_NULL);
    gst_object_unref(side->pipeline);
  }
  g_main_loop_quit(loop);
  loop_thread.join();
  g_main_loop_unref(loop);
  g_run = nullptr;
  return result;
}

// CPU seconds of the whole process: the CPU column counts only the calling
// thread, while the work happens on the stacks' own threads.
double process_cpu_seconds() {
  rusage usage{};
  // User and system time of all threads of this process, without child processes. A tv_sec of 3
  // and a tv_usec of 250,000 come out as 3.25.
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_OurStack(benchmark::State& state) {
  double cpu = process_cpu_seconds();
  // Registered with one iteration, so the figure is that of a single transfer. The CPU difference
  // covers setup and teardown too, unlike the rate.
  for (auto _ : state) g_ours = run_ours();
  state.counters["process_cpu_s"] = process_cpu_seconds() - cpu;
  state.counters["MB/s"] = g_ours;
  if (g_ours == 0) state.SkipWithError("transfer did not finish");
}

void BM_Webrtcbin(benchmark::State& state) {
  double cpu = process_cpu_seconds();
  for (auto _ : state) g_gst = run_gst();
  state.counters["process_cpu_s"] = process_cpu_seconds() - cpu;
  state.counters["MB/s"] = g_gst;
  if (g_gst == 0) state.SkipWithError("transfer did not finish");
}

void BM_Scp(benchmark::State& state) {
  for (auto _ : state) g_scp = talvenor::bench::scp_loopback(kTotal);
  state.counters["MB/s"] = g_scp.mb_per_s;
  if (!g_scp.ran) state.SkipWithError(g_scp.why.c_str());
}

BENCHMARK(BM_OurStack)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Webrtcbin)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // gst_init runs first and removes the GStreamer options it knows from argv, leaving the rest to
  // the benchmark library.
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("data channel, %zu-byte messages, %zu MiB: ours %.1f MB/s, webrtcbin %.1f MB/s, ratio %.2f\n",
              kMessage, kTotal >> 20, g_ours, g_gst, g_gst > 0 ? g_ours / g_gst : 0.0);
  if (g_scp.ran) {
    std::printf("scp download from a private sshd on loopback: %.1f MB/s (a login, %.0f ms, left out); "
                "data channel / scp %.2f\n",
                g_scp.mb_per_s, g_scp.login_ms, g_ours / g_scp.mb_per_s);
  } else if (!g_scp.why.empty()) {
    // An empty reason with ran unset means the scp benchmark was not run at all, for instance
    // because of a filter, and then nothing is printed.
    std::printf("scp: not measured (%s)\n", g_scp.why.c_str());
  }
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
