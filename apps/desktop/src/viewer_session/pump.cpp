#include "viewer_session/pump.h"

#include "codec/registry.h"
#include "viewer_session/control.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/state_parts.h"

#include "talvenor/log/log.h"

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <thread>

TLOG_TARGET("talvenor_desktop::viewer_session");

namespace talvenor::viewer_session {

namespace {

void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

const codec::descriptor::CodecDescriptor* sniff(std::span<const std::uint8_t> bytes) {
  for (const auto* d : codec::registry::ALL) {
    if (d->sniff(bytes)) return d;
  }
  return nullptr;
}

double ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }

struct Pump {
  FrameReceiver frames;
  std::weak_ptr<ViewerSessionHandle> handle;
  SubscriberId id;
  std::string target;
  std::string label;
  std::shared_ptr<FrameChannel> channel;
  std::shared_ptr<SharedAdapter> adapter;
  std::shared_ptr<HtmlAdapters> adapters;  // where the adapter was registered
  std::shared_ptr<PumpStatus> status;
  rt::Clock* clock;

  // The pump lives as long as the session and the page's channel; a page
  // whose heartbeat lapsed once keeps getting frames, one that gave the
  // subscription up does not.
  bool session_live() const {
    auto h = handle.lock();
    return h && !h->ended() && !channel->closed() && (h->subscriber(id) || h->lapsed(id));
  }

  void run(const std::stop_token& stop) {
    using namespace std::chrono_literals;
    std::uint32_t last_seq = 0;
    auto window_start = std::chrono::steady_clock::now();
    std::uint64_t written = 0, keyframes = 0, withheld = 0, age_sum = 0, age_max = 0, send_max = 0, lag = 0;
    while (!stop.stop_requested()) {
      // Wakes now and then to notice a session torn down while someone still
      // holds its bus open, a closed channel or a subscription given up, or
      // the stop.
      auto got = frames.blocking_recv(250ms, rt::real_clock());
      if (!got) {
        const auto& e = got.error();
        if (e.error == rt::RecvError::lagged) {
          lag += e.skipped;
          status->lagged.fetch_add(e.skipped);
          continue;
        }
        if (e.error == rt::RecvError::closed) break;
        if (!session_live()) break;
        continue;
      }
      if (!session_live()) break;
      const AnnexBFrame& frame = *got;
      const std::span<const std::uint8_t> bytes = frame.data ? std::span<const std::uint8_t>(*frame.data) : std::span<const std::uint8_t>();
      const auto now = now_unix_us(*clock);
      const std::uint64_t age = frame.recv_us != 0 && frame.recv_us <= now ? now - frame.recv_us : 0;
      age_max = std::max(age_max, age);
      FrameVerdict verdict;
      {
        std::lock_guard lock(adapter->mutex);
        auto& a = adapter->adapter;
        const auto total = age + a.last_js_age_us;
        const bool test_bytes = !frame.keyframe && (a.stalled || total > FpsAdapter::stall_threshold_us(a.mode));
        verdict = a.frame(total, bytes, frame.keyframe, test_bytes ? sniff(bytes) : nullptr, now);
        if (auto report = a.tick(now)) {
          const double mean_age = report->age_samples ? ms(report->age_sum_us) / static_cast<double>(report->age_samples) : 0.0;
          const double mean_cost =
              report->cost_samples ? ms(report->cost_sum_us) / static_cast<double>(report->cost_samples) : 0.0;
          LOG_INFO(
              "[LAT-V] uyum: fps_istek={} uyum={} kuyruk={:.1f}/{:.1f}ms cozum={:.1f}/{:.1f}ms cozulen={} yakalama={} "
              "atlanan={} js_gecikme={:.1f}ms{}",
              a.current_fps, report->enabled ? "acik" : "kapali", mean_age, ms(report->age_max_us), mean_cost,
              ms(report->cost_max_us), report->remote_samples, report->new_stalls, a.stall_drops, ms(a.last_js_age_us),
              report->changed ? fmt::format(" -> istenen fps {}", report->fps) : std::string());
        }
      }
      if (verdict.started) {
        publish(ViewerEvent::to_window(ViewerEventKind::Control, label, nlohmann::json(decoder_flush_payload(last_seq))));
      }
      age_sum += age;
      if (verdict.withhold) {
        ++withheld;
        status->withheld.fetch_add(1);
        continue;
      }
      const std::uint32_t seq = last_seq + 1;
      const auto started = std::chrono::steady_clock::now();
      if (!channel->send(frame_message(seq, frame.keyframe, frame.recv_us, bytes))) break;
      const auto took =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
      last_seq = seq;
      status->last_sequence.store(seq);
      status->written.fetch_add(1);
      ++written;
      keyframes += frame.keyframe;
      send_max = std::max(send_max, took);
      const auto now_steady = std::chrono::steady_clock::now();
      if (now_steady - window_start >= 1s) {
        if (log::enabled(log::Level::Info, TLOG_CURRENT_TARGET)) {
          LOG_INFO("[LAT-V] fwd: n={} kf={} skip={} age_avg={:.1f}ms age_max={:.1f}ms send_max={:.1f}ms lag={}", written,
                   keyframes, withheld, ms(age_sum) / static_cast<double>(written + withheld), ms(age_max), ms(send_max), lag);
        }
        window_start = now_steady;
        written = keyframes = withheld = age_sum = age_max = send_max = lag = 0;
      }
    }
    unregister_html_if(*adapters, target, adapter);
    status->finished.store(true);
  }
};

}  // namespace

std::vector<std::uint8_t> frame_message(std::uint32_t sequence, bool keyframe, std::uint64_t recv_us,
                                        std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(kFrameHeaderBytes + frame.size());
  put_le(out, 0, sequence, 4);
  put_le(out, 4, keyframe ? 1 : 0, 4);
  put_le(out, 8, recv_us, 8);
  std::copy(frame.begin(), frame.end(), out.begin() + kFrameHeaderBytes);
  return out;
}

std::expected<Subscription, std::string> subscribe_frames(const std::shared_ptr<ViewerSessions>& sessions,
                                                          const std::string& target, std::shared_ptr<FrameChannel> channel,
                                                          SubscribeOptions options) {
  auto handle = sessions->find(target);
  if (!handle) return std::unexpected(std::string("session_not_found"));
  auto frames = handle->frame_bus().subscribe();
  const auto label = window_label(target);
  std::weak_ptr<ViewerSessions> weak_sessions = sessions;
  auto io = std::make_unique<ClosureIo>(
      std::move(options.adaptive_enabled),
      [label](std::uint8_t fps) {
        publish(ViewerEvent::to_window(ViewerEventKind::Control, label, nlohmann::json(fps_request_payload(fps))));
      },
      [weak_sessions, target] {
        // Only queues; the owner of the sessions sends it.
        if (auto s = weak_sessions.lock()) (void)viewer_control::send(*s, target, R"({"type":"requestKeyframe"})");
      },
      [label](std::uint8_t fps, bool restored) {
        publish(ViewerEvent::to_window(ViewerEventKind::Control, label, nlohmann::json(fps_adapted_payload(fps, restored))));
      });
  auto adapter = std::make_shared<SharedAdapter>(std::move(io), now_unix_us(sessions->clock()));
  auto adapters = state_parts()->adapters;
  register_html(*adapters, target, adapter);
  // Registered before the pump starts, so the pump can tell when it is gone.
  auto id = sessions->register_subscriber(target, std::move(options.window_label));
  if (!id) {
    unregister_html_if(*adapters, target, adapter);
    return std::unexpected(id.error());
  }
  auto status = std::make_shared<PumpStatus>();
  auto pump = std::make_shared<Pump>(Pump{std::move(frames), handle, *id, target, label, std::move(channel), adapter, adapters,
                                          status, &sessions->clock()});
  handle.reset();  // the pump must not keep the session's bus open
  try {
    if (!sessions->pumps().spawn("viewer-pump", [pump](std::stop_token stop) { pump->run(stop); })) {
      throw std::runtime_error("program kapaniyor");
    }
  } catch (const std::exception& e) {
    LOG_ERROR("[Viewer] kare pompasi baslatilamadi: {}", e.what());
    unregister_html_if(*adapters, target, adapter);
    (void)sessions->unsubscribe(target, *id);
    return std::unexpected(std::string("pump_start_failed"));
  }
  return Subscription{*id, adapter, status};
}

}  // namespace talvenor::viewer_session
