#include "modules/monitor_control/poller.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/paths.h"
#include "modules/marker.h"
#include "modules/state_parts.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::modules::monitor_control");

namespace talvenor::modules::monitor_control {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kExcludedCycles = 20;
constexpr std::uint8_t kStrikesToExclude = 2;

class LinuxEnv final : public DisplayEnv {
 public:
  LinuxEnv(std::shared_ptr<platform::DisplaySource> source, std::shared_ptr<platform::Displays> displays,
           const std::string& display_name)
      : source_(std::move(source)), displays_(std::move(displays)) {
    dpy_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    int event = 0, error = 0;
    dpms_ = dpy_ && DPMSQueryExtension(dpy_, &event, &error) && DPMSCapable(dpy_);
  }
  ~LinuxEnv() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  std::vector<platform::Display> active() override {
    if (screen_sleeps()) return {};
    return displays_->displays();
  }
  std::vector<platform::Display> asleep() override {
    if (!screen_sleeps()) return {};
    auto all = displays_->displays();
    if (all.size() > 16) all.resize(16);
    return all;
  }
  std::unique_ptr<ddc::Link> open(const platform::Display& display) override {
    if (!source_) return nullptr;
    return ddc::open(display, *source_);
  }
  std::optional<platform::DisplayDetails> info(const platform::Display& display) override {
    return displays_->display_info(display);
  }
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  // X has one power state for all its monitors.
  bool screen_sleeps() {
    if (!dpms_) return false;
    std::lock_guard lock(mutex_);
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(dpy_, &level, &enabled) || !enabled) return false;
    return level != DPMSModeOn;
  }

  std::shared_ptr<platform::DisplaySource> source_;
  std::shared_ptr<platform::Displays> displays_;
  std::mutex mutex_;
  ::Display* dpy_ = nullptr;
  bool dpms_ = false;
};

bool cache_differs(const std::map<std::string, Readings>& a, const std::map<std::string, Readings>& b) {
  if (a.size() != b.size()) return true;
  for (const auto& [id, r] : a) {
    const auto it = b.find(id);
    if (it == b.end() || !(it->second == r)) return true;
  }
  return false;
}

std::optional<ddc::Pair> merge(const std::optional<ddc::Pair>& fresh, const std::optional<ddc::Pair>& old) {
  return fresh ? fresh : old;
}

}  // namespace

void set_display_env(std::shared_ptr<DisplayEnv> env) {
  auto st = state_parts();
  std::lock_guard lock(st->display_env.mutex);
  st->display_env.value = std::move(env);
}

std::shared_ptr<DisplayEnv> display_env() {
  auto st = state_parts();
  std::lock_guard lock(st->display_env.mutex);
  return st->display_env.value;
}

std::shared_ptr<DisplayEnv> linux_display_env(std::shared_ptr<platform::DisplaySource> source,
                                              std::shared_ptr<platform::Displays> displays,
                                              const std::string& display_name) {
  return std::make_shared<LinuxEnv>(std::move(source), std::move(displays), display_name);
}

std::optional<ddc::Pair> read_display(ProbeMemory& probes, const std::string& id, ddc::Link& link, bool& answered,
                                      std::uint8_t code, DisplayEnv& env) {
  const auto key = std::pair{id, code};
  if (auto it = probes.excluded.find(key); it != probes.excluded.end() && it->second < kExcludedCycles) {
    return std::nullopt;
  }
  auto got = ddc::read_retry(link, code, [&env](std::chrono::milliseconds d) { env.pause(d); });
  if (got) {
    probes.strikes.erase(key);
    if (probes.excluded.erase(key) > 0) {
      LOG_INFO("[MonitorControl] {} vcp 0x{:02x} yeniden cevap verdi, yoklamaya alindi", id, code);
    }
    answered = true;
    return *got;
  }
  if (answered) {
    if (auto it = probes.excluded.find(key); it != probes.excluded.end()) {
      it->second = 0;
    } else {
      auto& s = probes.strikes[key];
      if (s < 255) ++s;
      if (s >= kStrikesToExclude) {
        probes.strikes.erase(key);
        probes.excluded[key] = 0;
        LOG_INFO("[MonitorControl] {} vcp 0x{:02x} desteklenmiyor, yoklamadan cikarildi ({} turda bir yeniden denenir)",
                 id, code, kExcludedCycles);
      }
    }
  }
  return std::nullopt;
}

namespace {

// What one display answered this round, read under the probe memory and the
// bus; the time it took is kept for a display that answered.
std::optional<Readings> read_readings(State::Parts& st, DisplayEnv& env, const platform::Display& d,
                                      const std::optional<std::string>& speaker) {
  const auto wanted = monitors::wanted_controls_for(d, speaker);
  const bool want_brightness = std::ranges::find(wanted, monitors::Control::Brightness) != wanted.end();
  const bool want_volume = std::ranges::find(wanted, monitors::Control::Volume) != wanted.end();
  const auto start = std::chrono::steady_clock::now();
  std::optional<Readings> result;
  {
    std::lock_guard probe_lock(st.probes.mutex);
    std::lock_guard bus_lock(st.bus);
    if (auto link = env.open(d)) {
      bool answered = false;
      Readings r;
      auto& pm = st.probes.value;
      if (want_brightness) {
        if (auto p = read_display(pm, d.id, *link, answered, ddc::kBrightness, env); p && p->second != 0) {
          r.brightness = p;
        }
      }
      if (want_volume) {
        if (auto p = read_display(pm, d.id, *link, answered, ddc::kVolume, env); p && p->second != 0) {
          r.volume = p;
          if (auto m = read_display(pm, d.id, *link, answered, ddc::kMute, env);
              m && (m->first == 1 || m->first == 2)) {
            r.mute = m;
          }
        }
      }
      if (r.brightness || r.volume) result = r;
    }
  }
  {
    std::lock_guard lock(st.timings.mutex);
    if (!result) {
      st.timings.value.erase(d.id);
    } else {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      st.timings.value[d.id] = static_cast<std::uint32_t>(std::min<std::int64_t>(ms.count(), UINT32_MAX));
    }
  }
  return result;
}

using Fresh = std::vector<std::pair<std::string, std::optional<Readings>>>;

// The new cache: a display that missed keeps its old readings for two rounds,
// an asleep one keeps them, one that answered merges them with its old ones.
// True when the cache changed.
bool update_cache(State::Parts& st, const Fresh& fresh, const std::set<std::string>& asleep_ids) {
  std::lock_guard cache_lock(st.cache.mutex);
  std::lock_guard misses_lock(st.misses.mutex);
  auto& old = st.cache.value;
  auto& miss = st.misses.value;
  std::map<std::string, Readings> next;
  for (const auto& id : asleep_ids) {
    if (auto it = old.find(id); it != old.end()) next[id] = it->second;
  }
  std::set<std::string> fresh_ids;
  for (const auto& [id, result] : fresh) {
    fresh_ids.insert(id);
    if (!result) {
      const auto count = ++miss[id];
      if (count <= 2) {
        if (auto it = old.find(id); it != old.end()) next[id] = it->second;
      } else {
        next.erase(id);
      }
      continue;
    }
    miss.erase(id);
    Readings merged = *result;
    if (auto it = old.find(id); it != old.end()) {
      merged.brightness = merge(result->brightness, it->second.brightness);
      merged.volume = merge(result->volume, it->second.volume);
      merged.mute = merge(result->mute, it->second.mute);
    }
    next[id] = merged;
  }
  std::erase_if(miss, [&](const auto& e) { return !fresh_ids.contains(e.first) && !asleep_ids.contains(e.first); });
  for (const auto& [id, r] : old) {
    if (!fresh_ids.contains(id) && !asleep_ids.contains(id)) {
      LOG_INFO("[MonitorControl] ekran cevrimdisi, onbellekten dustu: {}", id);
    }
  }
  const bool changed = cache_differs(old, next);
  old = std::move(next);
  return changed;
}

}  // namespace

bool refresh_all() {
  auto st = state_parts();
  auto env = display_env();
  const auto speaker = monitors::speaker_display_id();
  Fresh fresh;
  {
    std::lock_guard lock(st->probes.mutex);
    for (auto& [key, count] : st->probes.value.excluded) {
      if (count < UINT32_MAX) ++count;
    }
  }
  std::set<std::string> read_ids;
  const auto active = env ? env->active() : std::vector<platform::Display>{};
  for (const auto& d : active) {
    if (d.builtin) continue;
    read_ids.insert(d.id);
    auto result = read_readings(*st, *env, d, speaker);
    std::erase_if(fresh, [&](const auto& e) { return e.first == d.id; });
    fresh.emplace_back(d.id, std::move(result));
  }
  std::set<std::string> asleep_ids;
  if (env) {
    for (const auto& d : env->asleep()) asleep_ids.insert(d.id);
  }
  {
    // The probe memory of displays that are gone.
    std::lock_guard lock(st->probes.mutex);
    auto known = [&](const std::string& id) { return read_ids.contains(id) || asleep_ids.contains(id); };
    std::erase_if(st->probes.value.strikes, [&](const auto& e) { return !known(e.first.first); });
    std::erase_if(st->probes.value.excluded, [&](const auto& e) { return !known(e.first.first); });
  }
  return update_cache(*st, fresh, asleep_ids);
}

void start_poller(rt::ThreadSet& threads, void (*on_change)()) {
  auto st = state_parts();
  if (st->poller_running.exchange(true)) return;
  try {
    const bool started = threads.spawn("monitor-contro", [st, on_change](std::stop_token stop) {
      // Cleared on the way out, so a later owner may start the poller again.
      struct Running {
        std::atomic<bool>& running;
        ~Running() { running = false; }
      } mark{st->poller_running};
      while (!stop.stop_requested()) {
        const auto path = marker::marker_path_in(base::config_dir(), "monitor-control");
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) {
          if (refresh_all() && on_change) on_change();
        } else {
          bool had = false;
          {
            std::lock_guard c(st->cache.mutex);
            std::lock_guard m(st->misses.mutex);
            had = !st->cache.value.empty();
            st->cache.value.clear();
            st->misses.value.clear();
          }
          if (had && on_change) on_change();
        }
        auto& signal = st->poller_signal;
        std::unique_lock lock(signal.mutex);
        if (!signal.wake) (void)signal.cv.wait_for(lock, stop, 3s, [&signal] { return signal.wake; });
        signal.wake = false;
      }
    });
    if (!started) st->poller_running = false;
  } catch (const std::system_error&) {
    LOG_ERROR("monitor-control yoklayicisi baslatilamadi");
    std::abort();
  }
}

void wake_poller() {
  auto st = state_parts();
  {
    std::lock_guard lock(st->poller_signal.mutex);
    st->poller_signal.wake = true;
  }
  st->poller_signal.cv.notify_all();
}


}  // namespace talvenor::modules::monitor_control
