// Data-channel throughput on loopback: our stack against GStreamer's
// webrtcbin, in the same run, printed as MB/s and as a ratio.
#define GST_USE_UNSTABLE_API
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "talvenor/webrtc/peer_connection.h"

namespace {

using namespace std::chrono_literals;
using talvenor::webrtc::PeerConnection;

constexpr std::size_t kMessage = 60000;
constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kHighWater = 4u << 20;

double g_ours = 0;
double g_gst = 0;

struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard lock(mu);
    set = true;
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
  auto guard = boost::asio::make_work_guard(ctx);
  std::thread worker([&] { ctx.run(); });
  double result = 0;
  {
    auto a = PeerConnection::create(ctx.get_executor(), loopback()).value();
    auto b = PeerConnection::create(ctx.get_executor(), loopback()).value();
    std::mutex mu;
    std::vector<talvenor::webrtc::IceCandidateInit> to_a, to_b;
    bool ready = false;
    a->on_ice_candidate([&](auto c) {
      std::lock_guard lock(mu);
      if (c) ready ? (void)b->add_ice_candidate(*c) : to_b.push_back(*c);
    });
    b->on_ice_candidate([&](auto c) {
      std::lock_guard lock(mu);
      if (c) ready ? (void)a->add_ice_candidate(*c) : to_a.push_back(*c);
    });
    auto channel = a->create_data_channel("bench").value();
    Flag open, done;
    std::atomic<std::size_t> received{0};
    channel->on_open([&] { open.raise(); });
    b->on_data_channel([&](std::shared_ptr<talvenor::webrtc::DataChannel> c) {
      c->on_message([&, c](talvenor::webrtc::DataChannelMessage m) {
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
      std::lock_guard lock(mu);
      ready = true;
      for (auto& c : to_b) (void)b->add_ice_candidate(c);
      for (auto& c : to_a) (void)a->add_ice_candidate(c);
    }
    if (open.wait(20s)) {
      std::vector<std::uint8_t> payload(kMessage, 0x42);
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
        result = static_cast<double>(received.load()) / seconds / 1e6;
      }
    }
    a->close();
    b->close();
  }
  guard.reset();
  worker.join();
  return result;
}

// webrtcbin to webrtcbin, both in this process on their own main loop.
struct GstSide {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstSide* other = nullptr;
};

struct GstRun {
  GstSide a, b;
  GstWebRTCDataChannel* channel = nullptr;
  Flag open, done, low;
  std::atomic<std::size_t> received{0};
  GMainLoop* loop = nullptr;
};

GstRun* g_run = nullptr;

void gst_add_candidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer user) {
  auto* side = static_cast<GstSide*>(user);
  (void)webrtc;
  g_signal_emit_by_name(side->other->webrtc, "add-ice-candidate", mline, candidate);
}

void gst_answer_created(GstPromise* promise, gpointer user) {
  auto* side = static_cast<GstSide*>(user);
  GstWebRTCSessionDescription* answer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(promise);
  if (!answer) return;
  g_signal_emit_by_name(side->webrtc, "set-local-description", answer, nullptr);
  g_signal_emit_by_name(side->other->webrtc, "set-remote-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
}

void gst_remote_offer_set(GstPromise* promise, gpointer user) {
  gst_promise_unref(promise);
  auto* side = static_cast<GstSide*>(user);
  g_signal_emit_by_name(side->webrtc, "create-answer", nullptr,
                        gst_promise_new_with_change_func(gst_answer_created, side, nullptr));
}

void gst_offer_created(GstPromise* promise, gpointer user) {
  auto* side = static_cast<GstSide*>(user);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (!offer) return;
  g_signal_emit_by_name(side->webrtc, "set-local-description", offer, nullptr);
  g_signal_emit_by_name(side->other->webrtc, "set-remote-description", offer,
                        gst_promise_new_with_change_func(gst_remote_offer_set, side->other, nullptr));
  gst_webrtc_session_description_free(offer);
}

void gst_negotiation_needed(GstElement* webrtc, gpointer user) {
  // One offer/answer round is all the benchmark needs.
  static std::atomic<bool> offered{false};
  if (offered.exchange(true)) return;
  g_signal_emit_by_name(webrtc, "create-offer", nullptr,
                        gst_promise_new_with_change_func(gst_offer_created, user, nullptr));
}

void gst_on_data(GstWebRTCDataChannel*, GBytes* data, gpointer) {
  if ((g_run->received += g_bytes_get_size(data)) >= kTotal) g_run->done.raise();
}

void gst_incoming(GstElement*, GstWebRTCDataChannel* channel, gpointer) {
  g_signal_connect(channel, "on-message-data", G_CALLBACK(gst_on_data), nullptr);
}

GstSide make_side() {
  GstSide side;
  side.pipeline = gst_pipeline_new(nullptr);
  side.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(side.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(side.pipeline), side.webrtc);
  GObject* ice = nullptr;
  g_object_get(side.webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  if (ice) {
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(ice);
  }
  return side;
}

double run_gst() {
  GstRun run;
  g_run = &run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  std::thread loop_thread([&] { g_main_loop_run(run.loop); });
  run.a = make_side();
  run.b = make_side();
  if (!run.a.webrtc || !run.b.webrtc) return 0;
  run.a.other = &run.b;
  run.b.other = &run.a;
  g_signal_connect(run.a.webrtc, "on-ice-candidate", G_CALLBACK(gst_add_candidate), &run.a);
  g_signal_connect(run.b.webrtc, "on-ice-candidate", G_CALLBACK(gst_add_candidate), &run.b);
  g_signal_connect(run.a.webrtc, "on-negotiation-needed", G_CALLBACK(gst_negotiation_needed), &run.a);
  g_signal_connect(run.b.webrtc, "on-data-channel", G_CALLBACK(gst_incoming), nullptr);
  gst_element_set_state(run.a.pipeline, GST_STATE_PLAYING);
  gst_element_set_state(run.b.pipeline, GST_STATE_PLAYING);
  g_signal_emit_by_name(run.a.webrtc, "create-data-channel", "bench", nullptr, &run.channel);
  double result = 0;
  if (!run.channel) std::fprintf(stderr, "webrtcbin: no data channel\n");
  if (run.channel) {
    g_signal_connect_swapped(run.channel, "on-open", G_CALLBACK(+[](Flag* f) { f->raise(); }), &run.open);
    if (!run.open.wait(20s)) std::fprintf(stderr, "webrtcbin: the data channel did not open\n");
    else {
      GBytes* payload = g_bytes_new_take(g_malloc0(kMessage), kMessage);
      auto start = std::chrono::steady_clock::now();
      for (std::size_t sent = 0; sent < kTotal;) {
        guint64 buffered = 0;
        g_object_get(run.channel, "buffered-amount", &buffered, nullptr);
        if (buffered > kHighWater) {
          std::this_thread::sleep_for(100us);
          continue;
        }
        gst_webrtc_data_channel_send_data(run.channel, payload);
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
    g_object_unref(run.channel);
  }
  gst_element_set_state(run.a.pipeline, GST_STATE_NULL);
  gst_element_set_state(run.b.pipeline, GST_STATE_NULL);
  gst_object_unref(run.a.pipeline);
  gst_object_unref(run.b.pipeline);
  g_main_loop_quit(run.loop);
  loop_thread.join();
  g_main_loop_unref(run.loop);
  return result;
}

void BM_OurStack(benchmark::State& state) {
  for (auto _ : state) g_ours = run_ours();
  state.counters["MB/s"] = g_ours;
  if (g_ours == 0) state.SkipWithError("transfer did not finish");
}

void BM_Webrtcbin(benchmark::State& state) {
  for (auto _ : state) g_gst = run_gst();
  state.counters["MB/s"] = g_gst;
  if (g_gst == 0) state.SkipWithError("transfer did not finish");
}

BENCHMARK(BM_OurStack)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Webrtcbin)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("data channel, %zu-byte messages, %zu MiB: ours %.1f MB/s, webrtcbin %.1f MB/s, ratio %.2f\n",
              kMessage, kTotal >> 20, g_ours, g_gst, g_gst > 0 ? g_ours / g_gst : 0.0);
  return 0;
}
