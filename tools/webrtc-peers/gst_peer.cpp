// GStreamer webrtcbin as a WebRTC peer for interoperability tests.
// Usage: gst_peer <ws-url> <offer|answer>
// Speaks the tests' JSON signaling over the loopback WebSocket, echoes
// data-channel messages, decodes the tracks it receives and reports the
// decoded frames per track, and gathers ICE candidates on 127.0.0.1 only.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// State shared by the GLib callbacks, the GStreamer threads and the reader thread. It is one
// global because the callbacks are plain C functions whose user data carries at most a track index
// or a flag.
struct Peer {
  GMainLoop* loop = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  bool offerer = false;
  boost::asio::io_context io;
  // Built from io, so io has to stay declared before it: members are initialised in declaration
  // order.
  beast::websocket::stream<tcp::socket> ws{io};
  std::mutex write_mu;
  // Holds one reference per channel, taken in wire and dropped by main after the pipeline has
  // stopped.
  std::vector<GstWebRTCDataChannel*> channels;
  // One entry per received track: its encoding and the frames its decoder gave.
  struct Track {
    std::string encoding;
    // Factory name of the decoder, empty until on_decoded_pad has found one.
    std::string decoder;
    guint64 frames = 0;
  };
  // Guards tracks: streaming threads add entries and count frames while the report timer reads
  // them. Entries are never removed, so an index stays valid where a pointer would dangle after a
  // push_back.
  std::mutex tracks_mu;
  std::vector<Track> tracks;
  guint report_source = 0;
};

Peer peer;

// Blocks until the message is written. The lock keeps messages from different threads from mixing
// on the socket; the reader does not take it, so a pending read never holds up a send. A write
// error is dropped here, and a lost connection shows up as a failed read in reader instead.
void send_json(const nlohmann::json& message) {
  std::lock_guard lock(peer.write_mu);
  boost::system::error_code ec;
  peer.ws.text(true);
  peer.ws.write(boost::asio::buffer(message.dump()), ec);
}

// Answers "hi" with "echo:hi" on the same channel. "bye" gets no echo: it is reported as done over
// the signaling socket. Null text counts as an empty string and is answered with "echo:".
void on_message_string(GstWebRTCDataChannel* channel, gchar* text, gpointer) {
  std::string s = text ? text : "";
  if (s == "bye") {
    send_json({{"type", "done"}});
    return;
  }
  gst_webrtc_data_channel_send_string(channel, ("echo:" + s).c_str());
}

// Returns the bytes with every bit flipped, so 0x0f comes back as 0xf0 and a test can tell the
// reply from its own data. An empty message gives an empty reply.
void on_message_data(GstWebRTCDataChannel* channel, GBytes* data, gpointer) {
  gsize size = 0;
  auto* bytes = static_cast<const guint8*>(g_bytes_get_data(data, &size));
  auto* out = static_cast<guint8*>(g_malloc(size ? size : 1));
  for (gsize i = 0; i < size; ++i) out[i] = bytes[i] ^ 0xff;
  // Takes over out, which is freed with the last reference to reply and must not be freed here.
  GBytes* reply = g_bytes_new_take(out, size);
  gst_webrtc_data_channel_send_data(channel, reply);
  g_bytes_unref(reply);
}

void on_open(GstWebRTCDataChannel* channel, gpointer) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::string text = std::string("hello from webrtcbin on ") + (label ? label : "");
  send_json({{"type", "log"}, {"text", std::string("open ") + (label ? label : "")}});
  gst_webrtc_data_channel_send_string(channel, text.c_str());
  g_free(label);
}

// Used for the channel the offerer creates and for those the remote side opens. The handlers are
// connected before the state is read, so a channel that opens in between is not missed, and one
// already open gets its greeting from the direct call.
void wire(GstWebRTCDataChannel* channel) {
  g_object_ref(channel);
  peer.channels.push_back(channel);
  g_signal_connect(channel, "on-open", G_CALLBACK(on_open), nullptr);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_message_string), nullptr);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(on_message_data), nullptr);
  GstWebRTCDataChannelState state;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) on_open(channel, nullptr);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer) { wire(channel); }

// Runs once per decoded buffer; the track index travels inside the user data pointer itself.
void on_decoded(GstElement*, GstBuffer*, GstPad*, gpointer index) {
  std::lock_guard lock(peer.tracks_mu);
  ++peer.tracks[GPOINTER_TO_SIZE(index)].frames;
}

void on_decoded_pad(GstElement* decodebin, GstPad* pad, gpointer index) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad may not have negotiated yet; the caps it could produce then decide.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const bool raw = caps && g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/x-raw");
  if (caps) gst_caps_unref(caps);
  // Anything but raw video stays unlinked, so such a track keeps a frame count of 0.
  if (!raw) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without sync the sink does not wait for the clock and counts frames as fast as they are
  // decoded; the handoff signal is emitted only when signal-handoffs is on.
  g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(on_decoded), index);
  gst_bin_add(GST_BIN(peer.pipeline), sink);
  // An element added to a running pipeline does not follow its state by itself.
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  // The decoder decodebin picked, for the report.
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(decodebin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
    // Matches a class such as "Codec/Decoder/Video" but not "Codec/Parser/Video". If several
    // children match, the last one visited is kept.
    if (klass && std::string(klass).find("Decoder") != std::string::npos) {
      std::lock_guard lock(peer.tracks_mu);
      peer.tracks[GPOINTER_TO_SIZE(index)].decoder = GST_OBJECT_NAME(factory);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// A received RTP stream: depayloaded, parsed and decoded by whatever decodebin finds.
void on_incoming_pad(GstElement*, GstPad* pad, gpointer) {
  // webrtcbin announces its sink pads through the same signal; only source pads carry received
  // media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  std::string encoding;
  if (caps) {
    const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
    encoding = name ? name : "";
    gst_caps_unref(caps);
  }
  std::size_t index;
  {
    std::lock_guard lock(peer.tracks_mu);
    index = peer.tracks.size();
    // The entry exists before decodebin is created, so the index is valid by the time
    // on_decoded_pad or on_decoded uses it.
    peer.tracks.push_back({encoding, "", 0});
  }
  GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
  g_signal_connect(decodebin, "pad-added", G_CALLBACK(on_decoded_pad), GSIZE_TO_POINTER(index));
  gst_bin_add(GST_BIN(peer.pipeline), decodebin);
  gst_element_sync_state_with_parent(decodebin);
  GstPad* sink_pad = gst_element_get_static_pad(decodebin, "sink");
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

// Timer callback. It copies the tracks under the lock and sends after releasing it, so a slow
// socket write does not stall frame counting. Counts are totals since the track began, and nothing
// is sent before the first track.
gboolean report_tracks(gpointer) {
  nlohmann::json tracks = nlohmann::json::array();
  {
    std::lock_guard lock(peer.tracks_mu);
    for (const auto& t : peer.tracks) {
      tracks.push_back({{"encoding", t.encoding}, {"decoder", t.decoder}, {"frames", t.frames}});
    }
  }
  if (!tracks.empty()) send_json({{"type", "media"}, {"tracks", tracks}});
  return G_SOURCE_CONTINUE;
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer) {
  nlohmann::json c{{"candidate", candidate}, {"sdpMid", nullptr}, {"sdpMLineIndex", mline}, {"usernameFragment", nullptr}};
  send_json({{"type", "candidate"}, {"candidate", c}});
}

void send_description(GstWebRTCSessionDescription* desc) {
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  send_json({{"type", desc->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer"}, {"sdp", text}});
  g_free(text);
}

// Finishes both create-offer (user data 1) and create-answer (user data 0); the flag picks the
// field to read from the reply.
void on_description_created(GstPromise* promise, gpointer user_data) {
  bool offer = GPOINTER_TO_INT(user_data) != 0;
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* desc = nullptr;
  // The description is copied out of the reply, so it outlives the promise released next and has
  // to be freed below.
  gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  gst_promise_unref(promise);
  if (!desc) {
    send_json({{"type", "error"}, {"text", "webrtcbin made no description"}});
    return;
  }
  g_signal_emit_by_name(peer.webrtc, "set-local-description", desc, nullptr);
  send_description(desc);
  gst_webrtc_session_description_free(desc);
}

void on_negotiation_needed(GstElement* webrtc, gpointer) {
  // The answering side can get this signal too, for instance after adding transceivers, but must
  // wait for the remote offer.
  if (!peer.offerer) return;
  GstPromise* promise = gst_promise_new_with_change_func(on_description_created, GINT_TO_POINTER(1), nullptr);
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
}

// Runs once webrtcbin has dealt with the remote offer, since an answer can only be made against
// it.
void on_remote_set(GstPromise* promise, gpointer) {
  gst_promise_unref(promise);
  GstPromise* answer = gst_promise_new_with_change_func(on_description_created, GINT_TO_POINTER(0), nullptr);
  g_signal_emit_by_name(peer.webrtc, "create-answer", nullptr, answer);
}

// Left alone, webrtcbin answers a video m-line with its first format only;
// a receiving transceiver per video m-line that prefers the H.264
// (packetization-mode 1) or the H.265 formats of the offer makes it take
// one of those: H.264 for the first video m-line, H.265 for the second, and
// so on alternately, each falling back to the other.
void prefer_decodable_video(const GstSDPMessage* sdp) {
  int video_index = 0;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (std::string(gst_sdp_media_get_media(media)) != "video") continue;
    // Counts video m-lines only: with audio, video, video the choices are H264, then H265. A video
    // m-line with no usable format still uses up its turn.
    const std::string first_choice = video_index++ % 2 == 0 ? "H264" : "H265";
    GstCaps* preferred = gst_caps_new_empty();
    GstCaps* others = gst_caps_new_empty();
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (!caps) continue;
      GstStructure* st = gst_caps_get_structure(caps, 0);
      const gchar* name = gst_structure_get_string(st, "encoding-name");
      const gchar* mode = gst_structure_get_string(st, "packetization-mode");
      const bool wanted = name && (std::string(name) == "H265" ||
                                   (std::string(name) == "H264" && mode && std::string(mode) == "1"));
      if (wanted) {
        gst_structure_set_name(st, "application/x-rtp");
        gst_structure_set(st, "media", G_TYPE_STRING, "video", nullptr);
        // If the first video m-line offers VP8, H264 mode 1, H264 mode 0 and H265, preferred gets
        // the mode 1 H264, others gets H265, and the remaining two are left out.
        gst_caps_append(name == first_choice ? preferred : others, gst_caps_copy(caps));
      }
      gst_caps_unref(caps);
    }
    // webrtcbin takes the first offered format that the preferences allow,
    // so the other codec is a fallback only for an offer without the first.
    if (gst_caps_is_empty(preferred)) {
      gst_caps_unref(preferred);
      // Moves the reference, so the single unref at the end of the loop body covers either case.
      preferred = others;
    } else {
      gst_caps_unref(others);
    }
    if (!gst_caps_is_empty(preferred)) {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_signal_emit_by_name(peer.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, preferred,
                            &transceiver);
      if (transceiver) gst_object_unref(transceiver);
    }
    gst_caps_unref(preferred);
  }
}

// Handles one signaling message and owns the string passed in. Text that is not JSON is ignored,
// as are unknown types. It returns G_SOURCE_REMOVE on every path, so it runs once per message.
gboolean handle_message(gpointer data) {
  auto* text = static_cast<std::string*>(data);
  auto m = nlohmann::json::parse(*text, nullptr, false);
  delete text;
  if (m.is_discarded()) return G_SOURCE_REMOVE;
  std::string type = m.value("type", "");
  if (type == "offer" || type == "answer") {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(m["sdp"].get<std::string>().c_str(), &sdp);
    // Has to come before set-remote-description, so that the transceivers are there when webrtcbin
    // matches the offer's m-lines.
    if (type == "offer") prefer_decodable_video(sdp);
    // The description takes ownership of sdp, so freeing desc below frees both.
    auto* desc = gst_webrtc_session_description_new(
        type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    GstPromise* promise = type == "offer" ? gst_promise_new_with_change_func(on_remote_set, nullptr, nullptr)
                                          : gst_promise_new();
    g_signal_emit_by_name(peer.webrtc, "set-remote-description", desc, promise);
    // The offer's promise is released in on_remote_set instead; releasing it here as well would
    // drop it twice.
    if (type == "answer") gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
  } else if (type == "candidate") {
    if (m["candidate"].is_null()) return G_SOURCE_REMOVE;
    auto c = m["candidate"];
    guint mline = c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number() ? c["sdpMLineIndex"].get<guint>() : 0;
    std::string line = c.value("candidate", "");
    if (line.find(" 127.0.0.1 ") == std::string::npos) return G_SOURCE_REMOVE;
    g_signal_emit_by_name(peer.webrtc, "add-ice-candidate", mline, line.c_str());
  } else if (type == "quit") {
    g_main_loop_quit(peer.loop);
  }
  return G_SOURCE_REMOVE;
}

// Body of the read thread: blocks on the socket and hands each message to the default main context
// as a heap string that handle_message deletes. A closed or failed connection ends the loop and
// quits the main loop, so the process does not outlive its signaling.
void reader() {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    peer.ws.read(buffer, ec);
    if (ec) break;
    g_main_context_invoke(nullptr, handle_message, new std::string(beast::buffers_to_string(buffer.data())));
  }
  g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
    g_main_loop_quit(peer.loop);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gst_peer <ws://127.0.0.1:port> <offer|answer>\n");
    return 2;
  }
  std::string url = argv[1];
  peer.offerer = std::string(argv[2]) == "offer";
  auto rest = url.substr(url.find("//") + 2);
  auto host = rest.substr(0, rest.find(':'));
  auto port = rest.substr(rest.find(':') + 1);
  try {
    tcp::resolver resolver(peer.io);
    boost::asio::connect(peer.ws.next_layer(), resolver.resolve(host, port));
    peer.ws.handshake(host, "/");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gst_peer: cannot reach %s: %s\n", url.c_str(), e.what());
    return 1;
  }

  gst_init(&argc, &argv);
  peer.loop = g_main_loop_new(nullptr, FALSE);
  peer.pipeline = gst_pipeline_new("peer");
  peer.webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!peer.webrtc) {
    std::fprintf(stderr, "gst_peer: webrtcbin is not available\n");
    return 1;
  }
  g_object_set(peer.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(peer.pipeline), peer.webrtc);
  GObject* ice = nullptr;
  g_object_get(peer.webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  // Loopback only: the agent gathers nowhere else once an address is given.
  if (ice) g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  if (ice) g_object_unref(ice);
  g_signal_connect(peer.webrtc, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), nullptr);
  g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), nullptr);
  g_signal_connect(peer.webrtc, "on-data-channel", G_CALLBACK(on_data_channel), nullptr);
  g_signal_connect(peer.webrtc, "pad-added", G_CALLBACK(on_incoming_pad), nullptr);
  peer.report_source = g_timeout_add(250, report_tracks, nullptr);
  // The handlers above are connected first so that no early signal is lost. The data channel is
  // created after this, since webrtcbin makes none while in the NULL state.
  gst_element_set_state(peer.pipeline, GST_STATE_PLAYING);
  if (peer.offerer) {
    GstWebRTCDataChannel* channel = nullptr;
    // Creating the channel is what makes webrtcbin ask for negotiation, which leads to the offer.
    g_signal_emit_by_name(peer.webrtc, "create-data-channel", "chat", nullptr, &channel);
    if (channel) {
      wire(channel);
      // Drops the reference from create-data-channel; the one wire took remains.
      g_object_unref(channel);
    }
  }
  // Started last, because incoming messages use the loop and webrtcbin set up above.
  std::thread read_thread(reader);
  g_main_loop_run(peer.loop);
  g_source_remove(peer.report_source);
  gst_element_set_state(peer.pipeline, GST_STATE_NULL);
  for (auto* c : peer.channels) g_object_unref(c);
  boost::system::error_code ec;
  // Wakes a read that is still blocked, for instance after "quit"; without it the join could wait
  // forever. The error is ignored because the socket may already be closed.
  peer.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  // Must precede the unref of the loop, which the reader's final callback still uses.
  read_thread.join();
  gst_object_unref(peer.pipeline);
  g_main_loop_unref(peer.loop);
  return 0;
}
