// Media path of the WebRTC stack.
//
// Without the network: packetize one frame, SRTP-protect each packet,
// unprotect it and hand it to the viewer's H.264 depacketizer. Stream shape of
// 1080p60: 12.5 KB delta frames and a 100 KB keyframe every 120 frames.
// Figures: packets and frames per second.
//
// End to end on loopback: the same libx264 frames of a 1920x1080 moving
// picture, encoded before the clock starts, sent at 60 fps from one peer
// connection to another in this process, reassembled and decoded, once through
// our stack and once through two GStreamer webrtcbin. Latency of a frame is the
// time from handing it to the sender to its decoded picture, on one steady
// clock; each picture carries its frame number as blocks in its top row.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtp/h264.h"
#include "rtp_packet.h"
#include "srtp_transport.h"
#include "talvenor/webrtc/peer_connection.h"
#include "webrtc_media_latency.h"

#ifdef TALVENOR_BENCH_GST
#include <gst/gst.h>
#endif

namespace {

using namespace talvenor::webrtc::detail;

// Builds a synthetic Annex B frame: optional parameter sets, a start code, one slice header byte
// and filler. A keyframe of size 100,000 comes to 16 + 5 + 100,000 = 100,021 bytes, a delta frame
// of 12,500 to 12,505.
std::vector<std::uint8_t> frame_of(bool keyframe, std::size_t size) {
  static constexpr std::uint8_t kParameterSets[] = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f,
                                                    0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  std::vector<std::uint8_t> f;
  f.reserve(sizeof kParameterSets + 5 + size);
  if (keyframe) f.assign(std::begin(kParameterSets), std::end(kParameterSets));
  for (std::uint8_t b : {0, 0, 0, 1}) f.push_back(b);
  f.push_back(keyframe ? 0x65 : 0x41);
  // The filler runs from 16 to 215 and is never zero, so it cannot contain a start code that would
  // split the slice in two.
  for (std::size_t i = 0; i < size; ++i) f.push_back(static_cast<std::uint8_t>(0x10 + i % 200));
  return f;
}

void run_pipeline(benchmark::State& state, SrtpProfile profile) {
  std::vector<std::uint8_t> material(srtp_keying_material_length(profile));
  std::iota(material.begin(), material.end(), std::uint8_t{7});
  // Both ends get the same keying material and differ only in the last argument, which gives them
  // opposite roles, so what one protects the other can open.
  auto sender = SrtpTransport::create(profile, material, true).value();
  auto receiver = SrtpTransport::create(profile, material, false).value();
  talvenor::rtp::h264::H264Reassembler reassembler;
  const auto key = frame_of(true, 100'000);
  const auto delta = frame_of(false, 12'500);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint64_t packets = 0;
  std::uint64_t frames = 0;
  std::uint64_t out_frames = 0;
  for (auto _ : state) {
    // Frames 0, 120, 240 and so on are keyframes, so a short run weighs the large first frame more
    // heavily than a long one.
    const auto& frame = frames % 120 == 0 ? key : delta;
    auto payloads = packetize(Packetization::h264, frame, 1180).value();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // The second argument is true only for the last packet of the frame. seq is 16 bits wide and
      // wraps from 65535 to 0, as RTP sequence numbers do.
      auto packet = build_rtp(102, i + 1 == payloads.size(), seq++, ts, 0x1234, payloads[i]);
      auto sealed = sender->protect_rtp(packet).value();
      auto opened = receiver->unprotect_rtp(sealed).value();
      auto parsed = parse_rtp_packet(opened).value();
      out_frames += reassembler.push_packet({parsed.sequence_number, parsed.payload}).size();
      ++packets;
    }
    // One frame at 60 fps on the 90 kHz video clock: 90,000 / 60 = 1,500 ticks. All packets of a
    // frame share one timestamp.
    ts += 1500;
    ++frames;
  }
  // Keeps the reassembler's output observable, so the compiler cannot drop the work that leads to
  // it.
  benchmark::DoNotOptimize(out_frames);
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_PacketizeProtectUnprotectDepacketize_AesCm(benchmark::State& state) {
  run_pipeline(state, SrtpProfile::aes128_cm_sha1_80);
}
void BM_PacketizeProtectUnprotectDepacketize_AesGcm(benchmark::State& state) {
  run_pipeline(state, SrtpProfile::aead_aes_128_gcm);
}
BENCHMARK(BM_PacketizeProtectUnprotectDepacketize_AesCm);
BENCHMARK(BM_PacketizeProtectUnprotectDepacketize_AesGcm);

// ---------------------------------------------------------------------------
// End-to-end latency.

using namespace talvenor::bench;

std::string av_error(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// FFmpeg's free functions take the address of the pointer and null it. Here that is the by-value
// parameter, which is fine because unique_ptr is giving the pointer up anyway.
struct AvDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  void operator()(AVFrame* f) const { av_frame_free(&f); }
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
template <typename T>
using AvPtr = std::unique_ptr<T, AvDeleter>;

// A diagonal gradient scrolling 4 pixels a frame, a textured box crossing the
// screen and a band of fine detail moving down: every frame has fresh content.
void paint(AVFrame* f, int index) {
  // The modulo keeps the 320-pixel box inside the picture. At height 1080, box_y is at most 200 +
  // 559 = 759, so the box's last row is 1078.
  const int box_x = (index * 12) % (kWidth - 320);
  const int box_y = 200 + (index * 5) % (kHeight - 520);
  const int band_y = (index * 6) % (kHeight - 40);
  for (int y = 0; y < kHeight; ++y) {
    // Rows are stepped by linesize, not by width, because FFmpeg may pad each row for alignment.
    std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
    for (int x = 0; x < kWidth; ++x) {
      int v = ((x + y) / 2 + index * 4) & 0xFF;
      if (x >= box_x && x < box_x + 320 && y >= box_y && y < box_y + 320) v = ((x ^ y) & 16) ? 220 : 40;
      if (y >= band_y && y < band_y + 40) {
        // Unsigned arithmetic makes the multiplication wrap instead of overflowing, and the top
        // byte of the product gives a noise-like value from 0 to 255 that changes with every
        // frame.
        v = static_cast<int>((static_cast<unsigned>(x * 7 + y * 13 + index) * 2654435761u) >> 24);
      }
      row[x] = static_cast<std::uint8_t>(v);
    }
  }
  // The two chroma planes are half size each way in 4:2:0. Their values stay between 128 and 159,
  // and the second plane varies twice as fast as the first.
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < kHeight / 2; ++y) {
      std::uint8_t* row = f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane];
      for (int x = 0; x < kWidth / 2; ++x) row[x] = static_cast<std::uint8_t>(128 + (((x + index) * plane / 8) & 31));
    }
  }
  // Painted last, because the band starts at row 0 and would otherwise cover the code. Bit 0 is
  // the leftmost block: index 5, binary 101, gives bright, dark, bright and then dark blocks. The
  // two levels are far apart so that they survive lossy coding, and chroma is set to neutral 128.
  for (int bit = 0; bit < kCodeBits; ++bit) {
    const std::uint8_t v = (index >> bit) & 1 ? 235 : 16;
    for (int y = 0; y < kCodeBlock; ++y) {
      std::fill_n(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0] + bit * kCodeBlock, kCodeBlock, v);
    }
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < kCodeBlock / 2; ++y) {
        std::fill_n(f->data[plane] + static_cast<std::ptrdiff_t>(y) * f->linesize[plane] + bit * kCodeBlock / 2,
                    kCodeBlock / 2, std::uint8_t{128});
      }
    }
  }
}

// Encodes all pictures ahead of time and reports trouble through stream.error instead of throwing.
// A stream with an error may hold some access units, so callers must look at error first.
EncodedStream encode_stream() {
  EncodedStream stream;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    stream.error = "this FFmpeg has no libx264 encoder";
    return stream;
  }
  AvPtr<AVCodecContext> ctx(avcodec_alloc_context3(codec));
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 60};
  ctx->framerate = AVRational{60, 1};
  ctx->gop_size = kKeyframeInterval;
  // Without B-frames the encoder puts out pictures in input order, so access unit i holds the
  // picture numbered i.
  ctx->max_b_frames = 0;
  ctx->bit_rate = 6'000'000;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // One slice per picture (the depacketizer gives one frame per slice), a
  // keyframe on the grid only, and 6 Mbit/s at most. One encoder thread, so
  // that its cost per frame is plain.
  const auto params = fmt::format(
      "keyint={0}:min-keyint={0}:scenecut=0:sliced-threads=0:vbv-maxrate=6000:vbv-bufsize=800", kKeyframeInterval);
  av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
  if (const int err = avcodec_open2(ctx.get(), codec, nullptr); err < 0) {
    stream.error = "avcodec_open2(libx264): " + av_error(err);
    return stream;
  }
  AvPtr<AVFrame> frame(av_frame_alloc());
  frame->format = ctx->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  AvPtr<AVPacket> pkt(av_packet_alloc());
  if (av_frame_get_buffer(frame.get(), 0) < 0 || !pkt) {
    stream.error = "out of memory";
    return stream;
  }
  // Takes packets until the encoder wants more input or is at its end. The bytes are copied out
  // because the packet's buffer is released right after.
  auto drain = [&] {
    while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
      stream.access_units.emplace_back(pkt->data, pkt->data + pkt->size);
      stream.bytes += static_cast<std::size_t>(pkt->size);
      av_packet_unref(pkt.get());
    }
  };
  Clock::duration encoding{};
  for (int i = 0; i < kFrames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer. This gives the
    // frame a buffer of its own in that case, so that painting does not alter a picture in use.
    if (av_frame_make_writable(frame.get()) < 0) {
      stream.error = "av_frame_make_writable";
      return stream;
    }
    paint(frame.get(), i);
    frame->pts = i;
    // Started after the painting, so encode_ms_per_frame covers only the encoder and the copying
    // of its packets.
    const auto start = Clock::now();
    if (const int err = avcodec_send_frame(ctx.get(), frame.get()); err < 0) {
      stream.error = "avcodec_send_frame: " + av_error(err);
      return stream;
    }
    drain();
    encoding += Clock::now() - start;
  }
  const auto start = Clock::now();
  // A null frame tells the encoder that the input has ended, so the drain after it also collects
  // pictures it was still holding.
  avcodec_send_frame(ctx.get(), nullptr);
  drain();
  encoding += Clock::now() - start;
  stream.encode_ms_per_frame = std::chrono::duration<double, std::milli>(encoding).count() / kFrames;
  // A missing or extra access unit would shift positions against the painted frame numbers, so a
  // count that differs is an error.
  if (stream.access_units.size() != static_cast<std::size_t>(kFrames)) {
    stream.error = fmt::format("libx264 gave {} pictures for {}", stream.access_units.size(), kFrames);
  }
  return stream;
}

// Encoded on the first call and shared by both end-to-end benchmarks, so the two stacks send
// identical bytes. A failure is kept as well and not tried again.
const EncodedStream& stream() {
  static const EncodedStream s = encode_stream();
  return s;
}

// FFmpeg's H.264 decoder on one thread with low delay: a picture comes out of
// the access unit that carries it.
class Decoder {
 public:
  // Must succeed before decode is called. An empty result means success, otherwise it holds the
  // reason.
  std::optional<std::string> open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return "this FFmpeg has no H.264 decoder";
    ctx_.reset(avcodec_alloc_context3(codec));
    // Frame threading would hold pictures back until later access units arrive, and that delay
    // would be counted as latency.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (const int err = avcodec_open2(ctx_.get(), codec, nullptr); err < 0) return "avcodec_open2: " + av_error(err);
    pkt_.reset(av_packet_alloc());
    picture_.reset(av_frame_alloc());
    return std::nullopt;
  }
  // Errors are not reported here: a unit that cannot be decoded yields no picture, and the frame
  // then shows up as lost. The picture is identified by the number painted into it, not by any
  // timestamp.
  void decode(std::span<const std::uint8_t> unit, Tracker& tracker) {
    // The decoder reads a little past the end of its input. av_new_packet allocates the padding
    // this needs, which the caller's span does not promise.
    if (av_new_packet(pkt_.get(), static_cast<int>(unit.size())) < 0) return;
    std::copy(unit.begin(), unit.end(), pkt_->data);
    const int sent = avcodec_send_packet(ctx_.get(), pkt_.get());
    av_packet_unref(pkt_.get());
    if (sent < 0) return;
    while (avcodec_receive_frame(ctx_.get(), picture_.get()) == 0) {
      tracker.decoded(read_frame_number(picture_->data[0], picture_->linesize[0], picture_->width, picture_->height));
      av_frame_unref(picture_.get());
    }
  }

 private:
  AvPtr<AVCodecContext> ctx_;
  AvPtr<AVPacket> pkt_;
  AvPtr<AVFrame> picture_;
};

// The counters are set even when there is a failure text, so a run that lost a few frames still
// shows its figures along with the error.
void report(benchmark::State& state, const LatencyResult& r) {
  state.counters["median_ms"] = r.figures.median_ms;
  state.counters["p99_ms"] = r.figures.p99_ms;
  state.counters["fps"] = r.figures.fps;
  state.counters["frames"] = r.figures.measured;
  state.counters["lost"] = kFrames - r.figures.decoded;
  if (!r.failure.empty()) state.SkipWithError(r.failure.c_str());
}

std::optional<std::string> stream_failure() {
  if (!stream().error.empty()) return "no stream to send: " + stream().error;
  return std::nullopt;
}

LatencyResult g_ours;
LatencyResult g_gst;
// The flags tell a benchmark that ran and failed from one that a filter left out; the summary
// prints a line only for those that ran.
bool g_ours_ran = false;
bool g_gst_ran = false;

// ---- our stack ----

using talvenor::webrtc::PeerConnection;
using talvenor::webrtc::PeerConnectionState;

talvenor::webrtc::Configuration our_config() {
  talvenor::webrtc::Configuration c;
  c.ipv4_only = true;
  c.include_loopback = true;
  c.address_filter = [](const talvenor::webrtc::LocalAddress& a) { return a.address == "127.0.0.1"; };
  // Both peers offer this one codec, so negotiation can only settle on it. packetization-mode=1
  // allows a NAL unit to be split over several packets, which frames larger than a packet need.
  c.video_codecs = {{kPayloadType, "H264", 90000, 0,
                     "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e02a",
                     {"nack", "nack pli", "ccm fir", "goog-remb"}}};
  return c;
}

// Received packets, from the connection's executor to the decoding thread,
// as the viewer's track reader takes them.
class PacketQueue {
 public:
  void push(talvenor::webrtc::RtpPacket p) {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(p));
    cv_.notify_one();
  }
  // Blocks until there is a packet or the queue is closed. Packets queued before close are still
  // handed out, and an empty result comes only when the queue is both closed and drained, which
  // ends the reader's loop.
  std::optional<talvenor::webrtc::RtpPacket> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    if (packets_.empty()) return std::nullopt;
    auto p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<talvenor::webrtc::RtpPacket> packets_;
  bool closed_ = false;
};

// One object serves both connections: up counts their connected events together, so waiting for 2
// means waiting for both. A failure ends the wait at once with false instead of using up the
// timeout.
struct Connected {
  std::mutex mu;
  std::condition_variable cv;
  int up = 0;
  bool failed = false;
  void on(PeerConnectionState s) {
    std::lock_guard lock(mu);
    if (s == PeerConnectionState::connected) ++up;
    if (s == PeerConnectionState::failed) failed = true;
    cv.notify_all();
  }
  bool wait(int count, std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return failed || up >= count; }) && !failed;
  }
};

// What the connections' handlers touch; it outlives the executor's threads.
struct Signaling {
  std::mutex mu;
  std::vector<talvenor::webrtc::IceCandidateInit> to_a, to_b;
  bool ready = false;
  Connected connected;
};

// Candidates go to `to` once both descriptions are set, and wait until then.
void forward_candidates(PeerConnection& from, const std::shared_ptr<PeerConnection>& to, Signaling& sig,
                        std::vector<talvenor::webrtc::IceCandidateInit>& pending) {
  // A weak pointer, because each connection's handler refers to the other, and two strong ones
  // would keep both alive for good.
  from.on_ice_candidate([&sig, &pending, weak = std::weak_ptr(to)](auto c) {
    std::lock_guard lock(sig.mu);
    auto pc = weak.lock();
    if (!c || !pc) return;
    if (sig.ready) {
      (void)pc->add_ice_candidate(*c);
    } else {
      pending.push_back(*c);
    }
  });
  from.on_connection_state_change([&sig](PeerConnectionState st) { sig.connected.on(st); });
}

// Connects a to b, streams the frames and takes the figures. The first error is kept in `error`
// and the later steps are skipped, so control still reaches the close calls at the end.
LatencyResult connect_and_stream(boost::asio::io_context& ctx, const EncodedStream& s, Tracker& tracker,
                                 PacketQueue& queue, Signaling& sig) {
  LatencyResult result;
  auto a = PeerConnection::create(ctx.get_executor(), our_config());
  auto b = PeerConnection::create(ctx.get_executor(), our_config());
  if (!a || !b) {
    result.failure = "cannot create a peer connection: " + (a ? b.error() : a.error()).to_string();
    return result;
  }
  forward_candidates(**a, *b, sig, sig.to_b);
  forward_candidates(**b, *a, sig, sig.to_a);
  talvenor::webrtc::TransceiverInit init;
  init.direction = talvenor::webrtc::Direction::sendonly;
  init.stream_id = "screen";
  // Added before create_offer, so that the offer has the video section from which b gets its
  // transceiver.
  auto sender = (*a)->add_transceiver(talvenor::webrtc::MediaKind::video, init);
  std::optional<std::string> error;
  if (!sender) error = sender.error().to_string();
  auto offer = (*a)->create_offer();
  if (!error && !offer) error = offer.error().to_string();
  // Turns a failed result into text naming the step, unless an earlier error is already recorded.
  auto step = [&](const std::expected<void, talvenor::webrtc::Error>& r, const char* what) {
    if (!error && !r) error = fmt::format("{}: {}", what, r.error().to_string());
  };
  if (!error) step((*a)->set_local_description(*offer), "offer, sender");
  if (!error) step((*b)->set_remote_description(*offer), "offer, receiver");
  // This runs even after an earlier error, but its result is then ignored.
  auto answer = (*b)->create_answer();
  if (!error && !answer) error = "answer: " + answer.error().to_string();
  if (!error) step((*b)->set_local_description(*answer), "answer, receiver");
  if (!error) step((*a)->set_remote_description(*answer), "answer, sender");
  if (!error && (*b)->transceivers().size() != 1) error = "the answerer has no video m-line";
  if (!error) {
    (*b)->transceivers()[0]->on_rtp([&queue](talvenor::webrtc::RtpPacket p) { queue.push(std::move(p)); });
    // The packet handler is in place before ready is set and the candidates are released, so it is
    // there before any media can flow. The lock ends with this block, ahead of the wait for the
    // connections.
    std::lock_guard lock(sig.mu);
    sig.ready = true;
    for (auto& c : sig.to_b) (void)(*b)->add_ice_candidate(c);
    for (auto& c : sig.to_a) (void)(*a)->add_ice_candidate(c);
  }
  if (!error && !sig.connected.wait(2, 20s)) error = "the two connections did not connect within 20 s";
  if (error) {
    result.failure = *error;
  } else {
    int send_errors = 0;
    pace(tracker, s, [&](const std::vector<std::uint8_t>& f) {
      return (*sender)->send_sample(f, kFrameInterval).has_value();
    }, send_errors);
    // Gives frames still in flight up to 3 s to come out of the decoder before the figures are
    // taken.
    tracker.wait_all(Clock::now() + 3s);
    result.figures = tracker.figures();
    result.failure = missing_frames(result.figures, send_errors);
    const auto stats = (*b)->transceivers()[0]->stats();
    result.note = fmt::format("{} RTP packets received, {} lost, {} resent", stats.packets_received,
                              stats.packets_lost, (*sender)->stats().packets_resent);
  }
  (*a)->close();
  (*b)->close();
  return result;
}

// Owns everything the threads share. Tracker, queue and signaling are declared before the
// io_context, so they are destroyed after it and after any handler it still holds.
LatencyResult run_ours(const EncodedStream& s) {
  Tracker tracker;
  PacketQueue queue;
  Signaling signaling;
  Decoder decoder;
  // The decoder is opened before any thread starts, so this early return leaves no thread to join.
  if (auto error = decoder.open()) return {{}, *error, ""};
  // The depacketizer and the decoder run on their own thread, off the
  // connection's executor, as the viewer's track reader does.
  std::thread reader([&] {
    talvenor::rtp::h264::H264Reassembler reassembler;
    while (auto p = queue.pop()) {
      for (auto& frame : reassembler.push_packet({p->sequence_number, p->payload})) decoder.decode(frame.data, tracker);
    }
  });
  boost::asio::io_context ctx;
  auto guard = boost::asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ctx.run(); });
  auto result = connect_and_stream(ctx, s, tracker, queue, signaling);
  // The order matters. The connections are already closed, so dropping the guard lets run()
  // return. Joining the workers ends all pushes, closing the queue then lets the reader drain it
  // and stop, and only then may the locals it uses go away.
  guard.reset();
  for (auto& w : workers) w.join();
  queue.close();
  reader.join();
  return result;
}

void BM_EndToEndLatency_OurStack(benchmark::State& state) {
  // This first use of stream() encodes the pictures before the timed loop begins, so encoding is
  // not in the benchmark's time.
  auto failure = stream_failure();
  for (auto _ : state) {
    if (failure) {
      g_ours.failure = *failure;
    } else {
      g_ours = run_ours(stream());
    }
  }
  g_ours_ran = true;
  report(state, g_ours);
}

void BM_EndToEndLatency_Webrtcbin(benchmark::State& state) {
  auto failure = stream_failure();
  for (auto _ : state) {
    if (failure) {
      g_gst.failure = *failure;
    } else {
      g_gst = run_gst(stream());
    }
  }
  g_gst_ran = true;
  report(state, g_gst);
}

BENCHMARK(BM_EndToEndLatency_OurStack)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndLatency_Webrtcbin)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Figures and failure are independent: a run with lost frames prints both its latency and the
// reason, while one that never connected prints "not measured" and the reason.
void print_line(const char* name, const LatencyResult& r) {
  if (r.figures.measured > 0) {
    std::printf("  %-10s median %6.2f ms  p99 %6.2f ms  %5.1f fps  (%d frames measured)\n", name,
                r.figures.median_ms, r.figures.p99_ms, r.figures.fps, r.figures.measured);
  } else {
    std::printf("  %-10s not measured\n", name);
  }
  if (!r.failure.empty()) std::printf("  %-10s %s\n", "", r.failure.c_str());
  if (!r.note.empty()) std::printf("  %-10s %s\n", "", r.note.c_str());
}

void print_summary() {
  // Returning before stream() is called matters when only the packet benchmarks were selected, as
  // the call would otherwise encode the whole stream just for the summary.
  if (!g_ours_ran && !g_gst_ran) return;
  const auto& s = stream();
  std::printf("\nend-to-end frame latency on loopback, %dx%d at 60 fps, %d frames (%d warm-up left out)\n", kWidth,
              kHeight, kFrames, kWarmupFrames);
  if (s.error.empty()) {
    std::printf("  libx264 ultrafast/zerolatency, %.1f KB a frame, encoded ahead on one thread: %.2f ms a "
                "frame (not in the figures)\n",
                static_cast<double>(s.bytes) / kFrames / 1000.0, s.encode_ms_per_frame);
  }
  if (g_ours_ran) print_line("ours", g_ours);
  if (g_gst_ran) print_line("webrtcbin", g_gst);
  // Both sides must have measured frames, and the divisors must not be zero. These are latencies,
  // so a ratio below 1 means our stack is the faster: 8 ms against 10 ms prints 0.80.
  if (g_ours.figures.measured > 0 && g_gst.figures.measured > 0 && g_gst.figures.median_ms > 0 &&
      g_gst.figures.p99_ms > 0) {
    std::printf("  ratio ours/webrtcbin: median %.2f, p99 %.2f\n", g_ours.figures.median_ms / g_gst.figures.median_ms,
                g_ours.figures.p99_ms / g_gst.figures.p99_ms);
  } else if (g_ours_ran && g_gst_ran) {
    std::printf("  ratio: not given, both sides were not measured\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TALVENOR_BENCH_GST
  gst_init(&argc, &argv);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
