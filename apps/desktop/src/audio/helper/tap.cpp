/*
 * Records the sink inputs of other programs one by one and mixes them into a single stream.
 * start() optionally mutes the default sink, subscribes to input changes and then follows the
 * inputs already present; later ones are followed from the subscription. Each stream feeds its
 * samples to the mixer under its input's index, and the blocks that fall due go straight to on_pcm
 * on the loop thread. Callbacks reach the shared state through weak pointers and check its active
 * flag, which stop() clears under the loop lock.
 */
#include "audio/helper/tap.h"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "audio/mute_guard.h"

namespace talvenor::audio::helper::tap {

namespace hp = helper_protocol;
using platform::pulse::Client;

void Mixer::add(std::uint32_t input, std::span<const float> samples) {
  auto& fifo = fifos_[input];
  fifo.insert(fifo.end(), samples.begin(), samples.end());
}

void Mixer::remove(std::uint32_t input) { fifos_.erase(input); }

// With A holding 1920 samples and B 500, nothing is cut. Once A holds 3840, a block is cut from
// A's first 1920 plus B's 500, the rest of B's part counting as silence. B is then empty and no
// longer holds anything up, so A's remaining 1920 give a second block in the same call.
std::vector<std::vector<float>> Mixer::take_blocks() {
  std::vector<std::vector<float>> blocks;
  for (;;) {
    bool all_whole = false;
    bool one_double = false;
    bool any = false;
    all_whole = true;
    for (const auto& [_, fifo] : fifos_) {
      if (fifo.empty()) continue;
      any = true;
      if (fifo.size() < kBlock) all_whole = false;
      if (fifo.size() >= 2 * kBlock) one_double = true;
    }
    if (!any || !(all_whole || one_double)) break;
    std::vector<float> block(kBlock, 0.0f);
    for (auto& [_, fifo] : fifos_) {
      const std::size_t n = std::min(fifo.size(), kBlock);
      for (std::size_t i = 0; i < n; ++i) block[i] += fifo[i];
      fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(n));
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Everything the loop thread's callbacks touch; guarded by the loop lock.
struct TapProvider::Shared {
  OnEvent on_event;
  OnPcm on_pcm;
  Mixer mixer;
  std::map<std::uint32_t, std::unique_ptr<RecordStream>> streams;
  bool active = false;
};

// An input that states no pid is not excluded, so it is recorded.
bool TapProvider::excluded(const std::optional<long>& pid) const {
  return pid && (*pid == exclude_pid_ || *pid == ::getpid());
}

void TapProvider::follow_locked(std::uint32_t input) {
  auto shared = shared_;
  if (!shared->active || shared->streams.contains(input)) return;
  // Weak, because the shared state owns the streams and they own these callbacks; a strong
  // reference would be a cycle that keeps both alive.
  std::weak_ptr<Shared> weak = shared;
  auto stream = RecordStream::open_locked(
      *client_, input,
      [weak, input](std::span<const float> samples) {
        auto s = weak.lock();
        if (!s || !s->active) return;
        s->mixer.add(input, samples);
        for (const auto& block : s->mixer.take_blocks()) s->on_pcm(kCaptureRate, kCaptureChannels, block);
      },
      [weak, input] {
        // The input ended (or its sink went away): its stream goes with it.
        auto s = weak.lock();
        if (s) s->mixer.remove(input);
      });
  if (stream) shared->streams.emplace(input, std::move(stream));
}

StartResult TapProvider::start(OnEvent on_event, OnPcm on_pcm) {
  client_ = Client::connect("Talvenor audio capture");
  if (!client_) return std::unexpected(std::string("ses sunucusuna baglanilamadi"));
  auto sink = client_->default_sink();
  if (!sink) return std::unexpected(std::string("varsayilan cikis cihazi bulunamadi"));
  // A sink that is already muted is left alone, so stop() does not unmute what someone else muted.
  if (local_mute_ && !sink->muted) {
    std::string error;
    if (!write_mute_guard(mute_guard_, false, std::to_string(sink->index), error)) {
      on_event(hp::Log{fmt::format("mute nobetci dosyasi yazilamadi: {}", error)});
    }
    if (client_->set_sink_mute(sink->index, true)) {
      muted_sink_ = sink->index;
    } else {
      (void)take_mute_guard(mute_guard_);
    }
  }
  shared_ = std::make_shared<Shared>();
  shared_->on_event = on_event;
  shared_->on_pcm = std::move(on_pcm);
  auto inputs = client_->sink_inputs();
  // New inputs are followed as they appear; the pids are read from each
  // input's record, so the subscription asks the server for it.
  std::weak_ptr<Shared> weak = shared_;
  auto* self = this;
  client_->subscribe(PA_SUBSCRIPTION_MASK_SINK_INPUT, [weak, self](pa_subscription_event_type_t type, std::uint32_t index) {
    auto s = weak.lock();
    if (!s || !s->active) return;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      s->mixer.remove(index);
      if (auto it = s->streams.find(index); it != s->streams.end()) {
        // Closed before it is erased: this runs on the loop thread, where the destructor must not
        // take the loop lock, and it skips that once the stream is closed.
        it->second->close_locked();
        s->streams.erase(it);
      }
      return;
    }
    if (kind != PA_SUBSCRIPTION_EVENT_NEW) return;
    struct Ask {
      TapProvider* self;
      std::weak_ptr<Shared> weak;
    };
    // Owned by the reply callback, which runs once with the input's record and once more with eol
    // set; the last call, or an error, frees it.
    auto* ask = new Ask{self, weak};
    pa_operation* op = pa_context_get_sink_input_info(
        self->client_->context(), index,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* a = static_cast<Ask*>(data);
          if (eol != 0) {
            delete a;
            return;
          }
          auto s = a->weak.lock();
          // Checked before self is used, since stop() clears the flag under the loop lock that
          // this callback runs with.
          if (!s || !s->active || !info) return;
          std::optional<long> pid;
          if (const char* p = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) pid = std::atol(p);
          if (!a->self->excluded(pid)) a->self->follow_locked(info->index);
        },
        ask);
    if (op) {
      pa_operation_unref(op);
    } else {
      // Without an operation the callback will not run, so the request is freed here.
      delete ask;
    }
  });
  std::size_t followed = 0;
  {
    Client::Lock lock(*client_);
    // Set under the same lock as the loop below, so no callback runs between them. An input that
    // is both listed and announced as new gets one stream, as follow_locked() skips those it
    // already has.
    shared_->active = true;
    for (const auto& input : inputs) {
      if (excluded(input.pid)) continue;
      follow_locked(input.index);
      ++followed;
    }
  }
  on_event(hp::Log{fmt::format("pulse tap basladi: {} akis, cikis={} {}Hz, yerel susturma={}", followed, sink->name,
                               kCaptureRate, muted_sink_ ? "acik" : "kapali")});
  return std::pair{kCaptureRate, kCaptureChannels};
}

void TapProvider::stop() {
  if (client_ && shared_) {
    Client::Lock lock(*client_);
    shared_->active = false;
    // Closing here, with the lock held, lets the streams be destroyed without taking it again.
    for (auto& [_, stream] : shared_->streams) stream->close_locked();
    shared_->streams.clear();
  }
  // An unmute that did not take keeps the guard for the supervisor to undo.
  if (client_ && muted_sink_ && client_->set_sink_mute(*muted_sink_, false)) (void)take_mute_guard(mute_guard_);
  muted_sink_.reset();
  client_.reset();
  shared_.reset();
}

// Only stores the wish; the sink itself is muted by the next start().
bool TapProvider::set_local_mute(bool mute) {
  const bool changed = mute != local_mute_;
  local_mute_ = mute;
  return changed;
}

}  // namespace talvenor::audio::helper::tap
