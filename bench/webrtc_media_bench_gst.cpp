// The GStreamer half of the end-to-end latency benchmark: appsrc ! h264parse !
// rtph264pay ! webrtcbin to webrtcbin ! rtph264depay ! avdec_h264 ! appsink,
// both pipelines in this process.
#ifdef TALVENOR_BENCH_GST
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#endif

#include <utility>

#include "webrtc_media_latency.h"

namespace talvenor::bench {

#ifndef TALVENOR_BENCH_GST
// The non-empty failure is what marks the run as not measured; the figures stay at their zero
// defaults.
LatencyResult run_gst(const EncodedStream&) {
  return {{}, "webrtcbin not measured: the GStreamer WebRTC, app and video development files were not found "
              "when this benchmark was built", ""};
}
#else
namespace {

// Every element the two pipelines need, with the package that brings it.
std::string missing_gst_elements() {
  // nicesrc, dtlssrtpenc, srtpenc and rtpbin stand in neither pipeline description: webrtcbin
  // creates them itself, so without this check a missing one would show only once the pipelines
  // run.
  static constexpr std::pair<const char*, const char*> kElements[] = {
      {"webrtcbin", "gstreamer1.0-plugins-bad"},   {"nicesrc", "gstreamer1.0-nice"},
      {"dtlssrtpenc", "gstreamer1.0-plugins-bad"}, {"srtpenc", "gstreamer1.0-plugins-bad"},
      {"rtpbin", "gstreamer1.0-plugins-good"},     {"rtph264pay", "gstreamer1.0-plugins-good"},
      {"rtph264depay", "gstreamer1.0-plugins-good"}, {"h264parse", "gstreamer1.0-plugins-bad"},
      {"avdec_h264", "gstreamer1.0-libav"},        {"appsrc", "gstreamer1.0-plugins-base"},
      {"appsink", "gstreamer1.0-plugins-base"}};
  std::string missing;
  for (const auto& [name, package] : kElements) {
    // The lookup returns a reference that has to be dropped; only the presence of the factory
    // matters here.
    if (GstElementFactory* f = gst_element_factory_find(name)) {
      gst_object_unref(f);
    } else {
      // Two missing elements read "nicesrc (gstreamer1.0-nice), avdec_h264 (gstreamer1.0-libav)";
      // an empty string means that all were found.
      missing += fmt::format("{}{} ({})", missing.empty() ? "" : ", ", name, package);
    }
  }
  return missing;
}

// One end of the connection. `pipeline` and `webrtc` are owned references that run_gst drops;
// `other` is borrowed and must be set before the pipelines play, because gst_on_candidate follows
// it.
struct GstPeer {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstPeer* other = nullptr;
};

// What the GStreamer callbacks share with the benchmark's thread. They hold raw pointers to it and
// its peers, so it must stay at one address until both pipelines are stopped.
struct GstRun {
  GstPeer sender, receiver;
  Tracker* tracker = nullptr;
  std::mutex mu;
  std::string error;  // the first failure seen on a GStreamer thread

  // Keeps the first text and drops later ones; `mu` guards `error` alone.
  void fail(std::string text) {
    std::lock_guard lock(mu);
    if (error.empty()) error = std::move(text);
  }
};

// Trickles each ICE candidate straight to the other peer; being in one process, the two need no
// signalling channel.
void gst_on_candidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
  auto* peer = static_cast<GstPeer*>(user);
  g_signal_emit_by_name(peer->other->webrtc, "add-ice-candidate", mline, candidate);
}

// Takes over the caller's reference to the promise and returns a description the caller must free,
// or null when the promise was not answered or the reply has no such field. gst_structure_get
// hands out a copy, so it outlives the promise.
GstWebRTCSessionDescription* gst_take_description(GstPromise* promise, const char* field) {
  GstWebRTCSessionDescription* desc = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise)) {
    gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  }
  gst_promise_unref(promise);
  return desc;
}

void gst_on_answer(GstPromise* promise, gpointer user) {
  auto* run = static_cast<GstRun*>(user);
  auto* answer = gst_take_description(promise, "answer");
  if (!answer) return run->fail("webrtcbin made no answer");
  // The answer is the receiver's local description and the sender's remote one. Emitting a signal
  // does not take ownership, so it is freed once after both.
  g_signal_emit_by_name(run->receiver.webrtc, "set-local-description", answer, nullptr);
  g_signal_emit_by_name(run->sender.webrtc, "set-remote-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
}

// An answer can only be made from a remote offer, so it is requested from the completion of
// set-remote-description rather than right after that call.
void gst_on_remote_offer_set(GstPromise* promise, gpointer user) {
  gst_promise_unref(promise);
  auto* run = static_cast<GstRun*>(user);
  g_signal_emit_by_name(run->receiver.webrtc, "create-answer", nullptr,
                        gst_promise_new_with_change_func(gst_on_answer, run, nullptr));
}

// First step of a chain run by promise callbacks: the offer is set on both ends, then
// gst_on_remote_offer_set asks for an answer and gst_on_answer sets that on both ends. A failure
// to get either description goes to run->fail, as there is no caller to return it to.
void gst_on_offer(GstPromise* promise, gpointer user) {
  auto* run = static_cast<GstRun*>(user);
  auto* offer = gst_take_description(promise, "offer");
  if (!offer) return run->fail("webrtcbin made no offer");
  g_signal_emit_by_name(run->sender.webrtc, "set-local-description", offer, nullptr);
  g_signal_emit_by_name(run->receiver.webrtc, "set-remote-description", offer,
                        gst_promise_new_with_change_func(gst_on_remote_offer_set, run, nullptr));
  gst_webrtc_session_description_free(offer);
}

// Called for each decoded picture. It reads the frame number from the luma plane and lets the
// tracker take the arrival time; a picture that cannot be mapped or read leaves `index` empty and
// counts as unreadable.
GstFlowReturn gst_on_sample(GstAppSink* sink, gpointer user) {
  auto* run = static_cast<GstRun*>(user);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // There is no sample once the sink is at end of stream or stopped.
  if (!sample) return GST_FLOW_EOS;
  std::optional<int> index;
  GstVideoInfo info;
  GstVideoFrame frame;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && GST_VIDEO_INFO_IS_YUV(&info) &&
      gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
    // The row stride comes from the mapped frame because it may be larger than the width.
    index = read_frame_number(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                              GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                              GST_VIDEO_FRAME_HEIGHT(&frame));
    gst_video_frame_unmap(&frame);
  }
  run->tracker->decoded(index);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The received stream: depayloaded and decoded like ours, on one decoder thread.
void gst_on_incoming_pad(GstElement*, GstPad* pad, gpointer user) {
  auto* run = static_cast<GstRun*>(user);
  // webrtcbin has sink pads too; only a source pad carries received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GError* err = nullptr;
  // TRUE exposes the unlinked input of rtph264depay as a ghost pad of the bin, fetched below as
  // "sink". With sync=false the appsink hands over pictures as they come instead of holding them
  // until their timestamps, which would add to the latency.
  GstElement* bin = gst_parse_bin_from_description(
      "rtph264depay ! avdec_h264 max-threads=1 ! appsink name=sink sync=false", TRUE, &err);
  if (!bin) {
    run->fail(fmt::format("receiving bin: {}", err ? err->message : "?"));
    if (err) g_error_free(err);
    return;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = gst_on_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, run, nullptr);
  gst_object_unref(sink);
  gst_bin_add(GST_BIN(run->receiver.pipeline), bin);
  // The pipeline is already playing, and a bin added to it does not follow by itself; its state is
  // raised before the link so that it can accept the first packets.
  gst_element_sync_state_with_parent(bin);
  GstPad* sink_pad = gst_element_get_static_pad(bin, "sink");
  if (gst_pad_link(pad, sink_pad) != GST_PAD_LINK_OK) run->fail("webrtcbin's stream does not link to rtph264depay");
  gst_object_unref(sink_pad);
}

// Builds one end and returns the error text, or nothing on success. On failure whatever was
// already made stays in `peer` for run_gst to release.
std::optional<std::string> gst_make_peer(GstPeer& peer, const char* description) {
  GError* err = nullptr;
  peer.pipeline = gst_parse_launch(description, &err);
  // gst_parse_launch can return a pipeline and still report an error, so both are checked.
  if (!peer.pipeline || err) {
    std::string text = err ? err->message : "gst_parse_launch failed";
    if (err) g_error_free(err);
    return text;
  }
  if (!GST_IS_PIPELINE(peer.pipeline)) {
    // A description of one element gives that element, not a pipeline.
    GstElement* element = peer.pipeline;
    peer.pipeline = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(peer.pipeline), element);
  }
  peer.webrtc = gst_bin_get_by_name(GST_BIN(peer.pipeline), "webrtc");
  if (!peer.webrtc) return std::string("no webrtcbin in the pipeline");
  GObject* ice = nullptr;
  g_object_get(peer.webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  // Loopback only: the agent gathers nowhere else once an address is given.
  if (ice) {
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(ice);
  }
  // The peer's address is handed to the signal, so the peer must not move afterwards.
  g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(gst_on_candidate), &peer);
  return std::nullopt;
}

bool gst_connected(GstElement* webrtc) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  return state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

// The first error either pipeline posted, if any.
std::string gst_bus_error(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  std::string text;
  // Does not wait: it pops messages up to the first error, discarding other kinds, and returns an
  // empty string when there is none.
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    text = fmt::format("{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(m)), err ? err->message : "?");
    if (err) g_error_free(err);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return text;
}

LatencyResult gst_stream(GstRun& run, const EncodedStream& s) {
  LatencyResult result;
  // do-timestamp stamps each buffer on arrival, as the pushed buffers carry no times. The payload
  // type is given twice, to the payloader and to the caps webrtcbin negotiates from, and the two
  // must agree.
  const auto sender = fmt::format(
      "appsrc name=src is-live=true format=time do-timestamp=true "
      "caps=video/x-h264,stream-format=byte-stream,alignment=au,width={},height={},framerate=60/1 "
      "! h264parse ! rtph264pay pt={} mtu={} "
      "! application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000 "
      "! webrtcbin name=webrtc bundle-policy=max-bundle",
      kWidth, kHeight, kPayloadType, kMtu, kPayloadType);
  if (auto e = gst_make_peer(run.sender, sender.c_str())) return {{}, "sending pipeline: " + *e, ""};
  if (auto e = gst_make_peer(run.receiver, "webrtcbin name=webrtc bundle-policy=max-bundle")) {
    return {{}, "receiving pipeline: " + *e, ""};
  }
  run.sender.other = &run.receiver;
  run.receiver.other = &run.sender;
  // Connected before the state changes below so that no incoming pad is missed.
  g_signal_connect(run.receiver.webrtc, "pad-added", G_CALLBACK(gst_on_incoming_pad), &run);
  gst_element_set_state(run.receiver.pipeline, GST_STATE_PLAYING);
  gst_element_set_state(run.sender.pipeline, GST_STATE_PLAYING);
  // One offer/answer round, offered as soon as the sender plays.
  g_signal_emit_by_name(run.sender.webrtc, "create-offer", nullptr,
                        gst_promise_new_with_change_func(gst_on_offer, &run, nullptr));
  const auto deadline = Clock::now() + 20s;
  // Negotiation runs in callbacks, so this thread only polls both ends every 10 ms.
  while (!(gst_connected(run.sender.webrtc) && gst_connected(run.receiver.webrtc)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (!gst_connected(run.sender.webrtc) || !gst_connected(run.receiver.webrtc)) {
    result.failure = "the two webrtcbin did not connect within 20 s";
  } else {
    GstElement* src = gst_bin_get_by_name(GST_BIN(run.sender.pipeline), "src");
    int send_errors = 0;
    pace(*run.tracker, s, [&](const std::vector<std::uint8_t>& f) {
      // The bytes are copied into a new buffer whose ownership passes to appsrc. `s` must hold at
      // least kFrames access units; the last, 599, is sent about 9.98 s after the first.
      return gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(f.data(), f.size())) == GST_FLOW_OK;
    }, send_errors);
    gst_object_unref(src);
    // Returns early once all 600 frames are decoded. A timeout needs no handling here, because
    // missing_frames reports it from the figures.
    run.tracker->wait_all(Clock::now() + 3s);
    result.figures = run.tracker->figures();
    result.failure = missing_frames(result.figures, send_errors);
  }
  // Read while the pipelines still exist in a running state, since going to NULL flushes the bus.
  // Texts are joined with "; " to any earlier failure.
  for (auto* p : {run.sender.pipeline, run.receiver.pipeline}) {
    if (auto e = gst_bus_error(p); !e.empty()) result.failure += (result.failure.empty() ? "" : "; ") + e;
  }
  // The lock is held through the body, as GStreamer threads may still call fail.
  if (std::lock_guard lock(run.mu); !run.error.empty()) {
    result.failure += (result.failure.empty() ? "" : "; ") + run.error;
  }
  // webrtcbin keeps its default jitter-buffer latency: in-order packets pass it at once.
  guint latency_ms = 0;
  g_object_get(run.receiver.webrtc, "latency", &latency_ms, nullptr);
  result.note = fmt::format("webrtcbin defaults (jitter-buffer latency {} ms), rtph264pay mtu={}, avdec_h264 "
                            "max-threads=1", latency_ms, kMtu);
  return result;
}

}  // namespace

// GStreamer must be initialised before this call.
LatencyResult run_gst(const EncodedStream& s) {
  if (auto missing = missing_gst_elements(); !missing.empty()) {
    return {{}, "webrtcbin not measured: GStreamer elements missing: " + missing, ""};
  }
  Tracker tracker;
  GstRun run;
  run.tracker = &tracker;
  auto result = gst_stream(run, s);
  for (auto* peer : {&run.sender, &run.receiver}) {
    // NULL stops the streaming threads before `run` and `tracker` go out of scope. The checks
    // cover a gst_stream that returned before both peers were made.
    if (peer->pipeline) gst_element_set_state(peer->pipeline, GST_STATE_NULL);
    if (peer->webrtc) gst_object_unref(peer->webrtc);
    if (peer->pipeline) gst_object_unref(peer->pipeline);
  }
  return result;
}
#endif


}  // namespace talvenor::bench
