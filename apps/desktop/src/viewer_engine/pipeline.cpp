#include "viewer_engine/pipeline.h"

#include "viewer_engine/convert.h"
#include "viewer_engine/decoder.h"
#include "viewer_engine/filter.h"

#include "codec/registry.h"
#include "viewer_session/adapt.h"
#include "viewer_session/ui.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>

TLOG_TARGET("talvenor_desktop::viewer_engine::pipeline");

namespace talvenor::viewer_engine::pipeline {

namespace vs = talvenor::viewer_session;
using codec::CodecFamily;

bool Mailbox::put(FrameData frame) {
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    replaced = slot_.has_value();
    slot_ = std::move(frame);
  }
  cv_.notify_one();
  return replaced;
}

std::optional<FrameData> Mailbox::take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return slot_.has_value(); });
  if (!slot_) return std::nullopt;
  std::optional<FrameData> out = std::move(slot_);
  slot_.reset();
  return out;
}

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t sw, std::uint32_t sh, std::uint64_t viewport) {
  const auto vw = static_cast<std::uint32_t>(viewport >> 32);
  const auto vh = static_cast<std::uint32_t>(viewport & 0xFFFFFFFFu);
  if (vw == 0 || vh == 0) return {sw, sh};
  auto axis = [](std::uint32_t source, std::uint32_t view) {
    const std::uint64_t four = std::min<std::uint64_t>(std::uint64_t(source) * 4, 0xFFFFFFFFull);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::min<std::uint64_t>(four, view), 1, 16384));
  };
  return {axis(sw, vw), axis(sh, vh)};
}

namespace {

std::string_view family_text(std::optional<CodecFamily> f) { return f ? codec::wire_name(*f) : "yok"; }

std::optional<CodecFamily> sniff(std::span<const std::uint8_t> bytes) {
  if (codec::registry::H265.sniff(bytes)) return CodecFamily::H265;
  if (codec::registry::H264.sniff(bytes)) return CodecFamily::H264;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return CodecFamily::Jpeg;
  return std::nullopt;
}

std::uint64_t now_us(const rt::Clock& clock) { return vs::now_unix_us(clock); }

double ms(std::uint64_t us) { return double(us) / 1000.0; }
double mean_ms(std::uint64_t sum, std::uint64_t count) { return count ? double(sum) / double(count) / 1000.0 : 0.0; }

// Where the received stream is written for diagnosis. Only the user can read
// it (it is the remote screen), and a planted link is not followed.
int open_dump() {
  const char* path = std::getenv("TALVENOR_VIEWER_DUMP");
  if (!path) return -1;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOG_WARN("[ViewerEngine] kare dokumu acilamadi ({}): {}", path, std::strerror(errno));
    return -1;
  }
  LOG_INFO("[ViewerEngine] kare dokumu acildi: {}", path);
  return fd;
}

struct DecodeState {
  std::unique_ptr<decoder::FfmpegDecoder> decoder;
  std::uint64_t seq = 1;
  std::uint32_t misses = 0;
  rt::TimePoint last_keyframe_request;
  std::optional<std::pair<std::optional<CodecFamily>, CodecFamily>> mismatch_logged;
  bool unknown_logged = false;
  std::vector<CodecFamily> failed_families;
  std::uint64_t decoded = 0, dropped = 0, errors = 0, lagged = 0, watchdog_requests = 0;
  std::uint64_t hold_sum = 0, hold_max = 0, hold_count = 0;
};

std::unique_ptr<vs::ClosureIo> adapter_io(const PipelineConfig& config) {
  return std::make_unique<vs::ClosureIo>(
      [&config] { return config.adaptive_enabled ? config.adaptive_enabled() : false; },
      [&config](std::uint8_t f) { if (config.request_fps) config.request_fps(f); },
      [&config] { if (config.request_keyframe) config.request_keyframe(); },
      [&config](std::uint8_t f, bool restored) { if (config.notify) config.notify(f, restored); });
}

std::uint8_t initial_fps(const PipelineConfig& config) {
  return static_cast<std::uint8_t>(std::clamp<std::uint32_t>(config.fps, 15, 255));
}

// The decoding side: the codec choice, the viewer's fps adapter, the
// decoder with its watchdog, and the periodic report.
struct DecodeLoop {
  DecodeLoop(Mailbox& m, const PipelineConfig& c)
      : mailbox(m), config(c), clock(*c.clock), adapter(adapter_io(c), now_us(*c.clock), initial_fps(c)) {
    st.last_keyframe_request = clock.now();
    report_start = clock.now();
    adapter.current_fps = adapter.ceiling_fps = adapter.requested_fps = initial_fps(c);
  }

  Mailbox& mailbox;
  const PipelineConfig& config;
  rt::Clock& clock;
  DecodeState st;
  vs::FpsAdapter adapter;
  rt::TimePoint report_start;

  bool open_decoder(CodecFamily family, std::optional<CodecFamily> announced) {
    auto made = decoder::FfmpegDecoder::create(family);
    if (!made) {
      ++st.errors;
      if (std::find(st.failed_families.begin(), st.failed_families.end(), family) == st.failed_families.end()) {
        st.failed_families.push_back(family);
        LOG_ERROR("[ViewerEngine] cozucu acilamadi ({}): {} - bu codec'in kareleri cozulemeyecek", codec::wire_name(family),
                  made.error());
      }
      return false;
    }
    LOG_INFO("[ViewerEngine] cozucu {} icin acildi (host bildirimi: {})", codec::wire_name(family), family_text(announced));
    st.decoder = std::move(*made);
    st.misses = 0;
    return true;
  }

  void log_mismatch(std::optional<CodecFamily> announced, CodecFamily detected) {
    const auto pair = std::make_pair(announced, detected);
    if (st.mismatch_logged == pair) return;
    st.mismatch_logged = pair;
    LOG_WARN("[ViewerEngine] host {} bildirdi, kare {} imzasi tasiyor - kare izleniyor (host bildirimi yanlis?)",
             family_text(announced), codec::wire_name(detected));
  }

  void request_keyframe() {
    st.last_keyframe_request = clock.now();
    ++st.watchdog_requests;
    st.misses = 0;
    if (config.request_keyframe) config.request_keyframe();
  }

  // The frame's own signature wins over the host's word; false when the
  // frame cannot be decoded.
  bool choose_codec(std::span<const std::uint8_t> bytes, std::optional<CodecFamily> announced) {
    if (!st.decoder) {
      const auto detected = sniff(bytes);
      if (detected) {
        if (announced && *announced != *detected) log_mismatch(announced, *detected);
        return open_decoder(*detected, announced);
      }
      if (announced) return open_decoder(*announced, announced);
      if (!st.unknown_logged) {
        st.unknown_logged = true;
        LOG_WARN("[ViewerEngine] codec bilinmiyor: host bildirmedi, kare imzasi taninmadi ({} bayt) - kare atlandi",
                 bytes.size());
      }
      return false;
    }
    if (announced && *announced != st.decoder->family()) {
      const auto detected = sniff(bytes);
      if (detected && *detected != st.decoder->family()) {
        if (*detected != *announced) log_mismatch(announced, *detected);
        return open_decoder(*detected, announced);
      }
    }
    return true;
  }

  // The viewer's quality mode and fps wish as they stand now.
  void follow_requests() {
    const std::uint8_t mode = config.quality_mode->load(std::memory_order_relaxed);
    adapter.mode = mode <= 2 ? mode : 0;
    const std::uint8_t requested = config.requested_fps->load(std::memory_order_relaxed);
    if (requested != 0 && requested != adapter.requested_fps) {
      const std::uint8_t r = requested < 16 ? 15 : requested;
      adapter.requested_fps = adapter.ceiling_fps = adapter.current_fps = r;
      adapter.good_ticks = 0;
    }
  }

  // Whether the frame went to the decoder: the adapter may withhold it.
  bool decode(const vs::AnnexBFrame& frame, std::span<const std::uint8_t> bytes, std::optional<CodecFamily> announced) {
    follow_requests();
    const std::uint64_t now = now_us(clock);
    const std::uint64_t age = frame.recv_us == 0 || frame.recv_us > now ? 0 : now - frame.recv_us;
    const auto& desc = codec::registry::for_family(st.decoder->family());
    const auto verdict = adapter.frame(age, bytes, frame.keyframe, &desc, now);
    if (verdict.withhold) return false;
    if (!decode_picture(frame, bytes)) on_miss(bytes, announced);
    report();
    return true;
  }

  // Whether a picture came out; it goes to the mailbox.
  bool decode_picture(const vs::AnnexBFrame& frame, std::span<const std::uint8_t> bytes) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = st.decoder->decode_seq(bytes, st.seq);
    if (!out) {
      ++st.errors;
      LOG_DEBUG("[ViewerEngine] decode hatasi: {}", out.error());
      return false;
    }
    if (!*out) return false;
    ++st.decoded;
    const auto cost = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    adapter.cost_sum_us += cost;
    adapter.cost_max_us = std::max(adapter.cost_max_us, cost);
    ++adapter.cost_samples;
    ++adapter.remote_samples;
    if ((*out)->pts >= 0) {
      const auto pts = static_cast<std::uint64_t>((*out)->pts);
      const std::uint64_t held = st.seq > pts ? st.seq - pts : 0;
      st.hold_sum += held;
      st.hold_max = std::max(st.hold_max, held);
      ++st.hold_count;
    }
    FrameData data{std::move(**out), frame.recv_us, now_us(clock)};
    if (mailbox.put(std::move(data))) ++st.dropped;
    st.misses = 0;
    return true;
  }

  // A decoder that stays empty is replaced when the frames carry another
  // codec's signature, else asked for a keyframe at most every half second.
  void on_miss(std::span<const std::uint8_t> bytes, std::optional<CodecFamily> announced) {
    ++st.misses;
    if (st.misses < 5) return;
    bool replaced = false;
    const auto detected = sniff(bytes);
    if (detected && *detected != st.decoder->family()) {
      LOG_WARN("[ViewerEngine] bekci: cozucu {} bos cikarken kare {} imzasi tasiyor (host bildirimi: {}) - "
               "cozucu yenileniyor",
               codec::wire_name(st.decoder->family()), codec::wire_name(*detected), family_text(announced));
      if (auto made = decoder::FfmpegDecoder::create(*detected)) {
        st.decoder = std::move(*made);
        request_keyframe();
        replaced = true;
      }
    }
    if (!replaced &&
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - st.last_keyframe_request).count() >= 501) {
      request_keyframe();
    }
  }

  void report() {
    auto report = adapter.tick(now_us(clock));
    if (!report) return;
    const double secs = std::max(0.001, std::chrono::duration<double>(clock.now() - report_start).count());
    LOG_INFO("[ViewerEngine] cozum: codec={} decoded={} dropped={} skipped={} catchup={} err={} lagged={} kf_req={} "
             "fps_istek={} uyum={} kuyruk={:.1f}/{:.1f}ms dec={:.1f}/{:.1f}ms tutma={:.1f}/{} kare",
             codec::wire_name(st.decoder->family()), st.decoded, st.dropped, adapter.stall_drops, adapter.stalls,
             st.errors, st.lagged, adapter.keyframe_requests + st.watchdog_requests, adapter.current_fps,
             report->enabled ? "acik" : "kapali", mean_ms(report->age_sum_us, report->age_samples),
             ms(report->age_max_us), mean_ms(report->cost_sum_us, report->cost_samples), ms(report->cost_max_us),
             st.hold_count ? double(st.hold_sum) / double(st.hold_count) : 0.0, st.hold_max);
    if (report->changed) {
      LOG_INFO("[ViewerEngine] zayif viewer uyumu: istenen fps -> {} (cozum {:.1f} fps, {:.1f} ms/kare, kuyruk {:.0f} "
               "ms, yakalama {}, kip {})",
               report->fps, double(report->remote_samples) / secs, mean_ms(report->cost_sum_us, report->cost_samples),
               mean_ms(report->age_sum_us, report->age_samples), report->new_stalls,
               codec::debug_name(static_cast<codec::QualityMode>(adapter.mode)));
    }
    st.hold_sum = st.hold_max = st.hold_count = 0;
    report_start = clock.now();
  }
};

}  // namespace

void run_decode(vs::FrameReceiver& frames, Mailbox& mailbox, const PipelineConfig& config) {
  rt::Clock& clock = *config.clock;
  DecodeLoop loop(mailbox, config);
  const int dump = open_dump();
  bool bus_closed = false;
  while (!config.stop->load()) {
    auto got = frames.blocking_recv(std::chrono::milliseconds(100), clock);
    if (!got) {
      if (got.error().error == rt::RecvError::closed) {
        LOG_INFO("[ViewerEngine] kare kanali kapandi, cozum bitiyor");
        bus_closed = true;
        break;
      }
      if (got.error().error == rt::RecvError::lagged) loop.st.lagged += got.error().skipped;
      continue;
    }
    vs::AnnexBFrame frame = std::move(*got);
    const std::span<const std::uint8_t> bytes =
        frame.data ? std::span<const std::uint8_t>(*frame.data) : std::span<const std::uint8_t>();
    if (dump >= 0) (void)!::write(dump, bytes.data(), bytes.size());
    std::optional<CodecFamily> announced;
    {
      std::lock_guard lock(config.host_codec->mutex);
      announced = config.host_codec->value;
    }
    if (loop.choose_codec(bytes, announced) && loop.st.decoder && loop.decode(frame, bytes, announced)) ++loop.st.seq;
  }
  if (!bus_closed) LOG_INFO("[ViewerEngine] cozum durduruldu");
  if (dump >= 0) ::close(dump);
}

namespace {

// A converter for the new size, announced to the viewer with its slots.
std::expected<std::unique_ptr<convert::Converter>, std::string> new_converter(const PipelineConfig& config,
                                                                             std::uint32_t sw, std::uint32_t sh,
                                                                             std::uint32_t tw, std::uint32_t th) {
  auto made = convert::create(tw, th, 3);
  if (!made) return std::unexpected(made.error());
  std::optional<std::string> name;
  if (config.rendezvous) {
    config.rendezvous->set_ports((*made)->slot_records(), (*made)->slot_fds());
    name = config.rendezvous->name();
  }
  protocol::h2v::Init init;
  init.width = tw;
  init.height = th;
  init.source_width = sw;
  init.source_height = sh;
  init.slots = (*made)->slot_handles();
  init.platform = "linux";
  init.rendezvous = std::move(name);
  init.theme = config.init.theme;
  init.accent = config.init.accent;
  init.lang = config.init.lang;
  init.target_name = config.init.target_name;
  init.os = config.init.os;
  init.rules = vs::rules();
  if (auto sent = config.writer->send(init); !sent) return std::unexpected(sent.error());
  return std::move(*made);
}

struct Stat {
  std::uint64_t sum = 0, max = 0, count = 0;
  void add(std::uint64_t v) { sum += v; max = std::max(max, v); ++count; }
};

// What the conversion did, logged every five seconds.
struct ConvertReport {
  Stat wait_stat, render_stat, age_stat;
  std::uint64_t rendered = 0, render_errors = 0;
  rt::TimePoint start;

  void log_if_due(rt::Clock& clock, filter::FilterGovernor& governor) {
    if (clock.now() - start < std::chrono::seconds(5)) return;
    LOG_INFO("[ViewerEngine] donusum: rendered={} render_err={} filter={} posta={:.1f}/{:.1f}ms conv={:.1f}/{:.1f}ms "
             "yas={:.1f}/{:.1f}ms",
             rendered, render_errors, filter::name(governor.filter()), mean_ms(wait_stat.sum, wait_stat.count),
             ms(wait_stat.max), mean_ms(render_stat.sum, render_stat.count), ms(render_stat.max),
             mean_ms(age_stat.sum, age_stat.count), ms(age_stat.max));
    wait_stat = render_stat = age_stat = Stat{};
    start = clock.now();
  }
};

// The converter of the current source and target sizes; a change of either
// makes a new one.
struct FittedConverter {
  std::unique_ptr<convert::Converter> converter;
  std::uint32_t source_width = 0, source_height = 0;

  std::expected<void, std::string> fit(const PipelineConfig& config, std::uint32_t sw, std::uint32_t sh,
                                       std::uint32_t tw, std::uint32_t th) {
    if (converter && converter->size() == std::make_pair(tw, th) && source_width == sw && source_height == sh) {
      return {};
    }
    if (converter) {
      const auto [ow, oh] = converter->size();
      LOG_INFO("[ViewerEngine] doku yenileniyor: kaynak {}x{} hedef ({}, {}) -> ({}, {})", sw, sh, ow, oh, tw, th);
    }
    auto made = new_converter(config, sw, sh, tw, th);
    if (!made) return std::unexpected(made.error());
    converter = std::move(*made);
    source_width = sw;
    source_height = sh;
    return {};
  }
};

}  // namespace

void run_convert(Mailbox& mailbox, const PipelineConfig& config) {
  rt::Clock& clock = *config.clock;
  if (config.stop->load()) {
    LOG_INFO("[ViewerEngine] donusum durduruldu");
    return;
  }
  FittedConverter fitted;
  std::size_t slot = 0;
  std::uint64_t seq = 0;
  filter::FilterGovernor governor(config.fps);
  std::uint8_t governor_fps = 0;
  ConvertReport report;
  report.start = clock.now();

  for (;;) {
    const std::uint8_t requested = config.requested_fps->load(std::memory_order_relaxed);
    if (requested != 0 && requested != governor_fps) {
      governor = filter::FilterGovernor(requested);
      governor_fps = requested;
    }
    auto taken = mailbox.take(std::chrono::milliseconds(100));
    if (!taken) {
      if (config.stop->load()) {
        LOG_INFO("[ViewerEngine] donusum durduruldu");
        return;
      }
      continue;
    }
    FrameData frame = std::move(*taken);
    const std::uint64_t now = now_us(clock);
    if (now >= frame.decoded_us) report.wait_stat.add(now - frame.decoded_us);
    const std::uint32_t sw = frame.picture.width, sh = frame.picture.height;
    const auto [tw, th] = target_size(sw, sh, config.viewport->load(std::memory_order_relaxed));
    if (auto fitted_now = fitted.fit(config, sw, sh, tw, th); !fitted_now) {
      LOG_ERROR("[ViewerEngine] donusturucu kurulamadi: {}", fitted_now.error());
      config.stop->store(true);
      return;
    }
    auto took = fitted.converter->render(frame, slot, governor.filter());
    ++seq;
    if (took) {
      governor.record(*took);
      ++report.rendered;
      report.render_stat.add(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*took).count()));
      const std::uint64_t at = now_us(clock);
      if (frame.recv_us != 0 && frame.recv_us <= at) report.age_stat.add(at - frame.recv_us);
      if (auto sent = config.writer->send(protocol::h2v::Frame{slot, seq, frame.recv_us}); !sent) {
        LOG_INFO("[ViewerEngine] viewer soketi kapandi, donusum bitiyor");
        config.stop->store(true);
        return;
      }
    } else {
      ++report.render_errors;
      if (report.render_errors <= 5) LOG_WARN("[ViewerEngine] donusum hatasi: {}", took.error());
    }
    slot = (slot + 1) % 3;
    report.log_if_due(clock, governor);
    if (config.stop->load()) {
      LOG_INFO("[ViewerEngine] donusum durduruldu");
      return;
    }
  }
}

std::expected<void, std::string> spawn(rt::ThreadSet& threads, vs::FrameReceiver frames, PipelineConfig config) {
  auto shared = std::make_shared<PipelineConfig>(std::move(config));
  auto mailbox = std::make_shared<Mailbox>();
  // Both stages look at the flag at least every 100 ms.
  auto stop_on = [shared](std::stop_token stop) {
    return std::stop_callback(std::move(stop), [shared] { shared->stop->store(true); });
  };
  try {
    if (!threads.spawn("viewer-convert", [shared, mailbox, stop_on](std::stop_token stop) {
          auto wake = stop_on(std::move(stop));
          run_convert(*mailbox, *shared);
        })) {
      return std::unexpected(std::string("viewer donusum is parcacigi baslatilamadi"));
    }
  } catch (const std::system_error&) {
    return std::unexpected(std::string("viewer donusum is parcacigi baslatilamadi"));
  }
  try {
    const bool started = threads.spawn("viewer-decode", [shared, mailbox, stop_on,
                                                         frames = std::move(frames)](std::stop_token stop) mutable {
      auto wake = stop_on(std::move(stop));
      try {
        run_decode(frames, *mailbox, *shared);
      } catch (const std::exception& e) {
        rt::report_panic(e.what(), "viewer-decode");
      }
      shared->stop->store(true);
      if (shared->ended) shared->ended();
    });
    if (!started) {
      shared->stop->store(true);
      return std::unexpected(std::string("viewer cozum is parcacigi baslatilamadi"));
    }
  } catch (const std::system_error&) {
    shared->stop->store(true);
    return std::unexpected(std::string("viewer cozum is parcacigi baslatilamadi"));
  }
  return {};
}

}  // namespace talvenor::viewer_engine::pipeline
