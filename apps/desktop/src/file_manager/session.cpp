#include "file_manager/session.h"

#include "talvenor/rt/thread_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::file_manager");

namespace talvenor::file_manager {

namespace ps = path_security;

namespace frame {

std::vector<std::uint8_t> encode(std::uint32_t id, std::uint64_t offset, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kHeader + payload.size());
  out[0] = kKind;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + kHeader);
  return out;
}

std::optional<View> decode(std::span<const std::uint8_t> m) {
  if (m.size() < kHeader || m[0] != kKind) return std::nullopt;
  View v;
  for (int i = 0; i < 4; ++i) v.transfer_id = (v.transfer_id << 8) | m[1 + i];
  for (int i = 0; i < 8; ++i) v.offset = (v.offset << 8) | m[5 + i];
  v.payload = m.subspan(kHeader);
  return v;
}

}  // namespace frame

resume::SessionToken next_session_token() {
  static std::atomic<resume::SessionToken> next{1};
  return next++;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A download the session's pump serves; `pos` and `shut_since` are the
// pump's, under the session's download lock.
struct Download {
  std::uint32_t id = 0;
  PreparedFile file;
  std::uint64_t pos = 0;
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> acked{0};
  // Since when the window has been shut, waiting for acknowledgements.
  std::optional<SteadyClock::time_point> shut_since;
};

struct Upload {
  std::string part_path;
  std::string final_path;
  std::string name;
  // Open only while bytes arrive; the part file is found again by its
  // device and inode.
  UniqueFd file;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t received = 0;
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;
};

bool write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t at) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The part file an upload created: a regular file of ours with its device
// and inode, reached without a link.
std::expected<UniqueFd, int> reopen_part(const std::string& path, dev_t dev, ino_t ino, int flags) {
  auto file = open_canonical(path, flags);
  if (!file) return file;
  struct ::stat meta {};
  if (::fstat(file->get(), &meta) != 0 || !S_ISREG(meta.st_mode) || meta.st_uid != ::geteuid() ||
      meta.st_dev != dev || meta.st_ino != ino) {
    return std::unexpected(ESTALE);
  }
  return file;
}

bool is_gated(const wire::ClientMessage& m) {
  return std::holds_alternative<wire::FmList>(m) || std::holds_alternative<wire::FmLocations>(m) ||
         std::holds_alternative<wire::FmEject>(m) || std::holds_alternative<wire::FmMkdir>(m) ||
         std::holds_alternative<wire::FmRename>(m) || std::holds_alternative<wire::FmDelete>(m) ||
         std::holds_alternative<wire::FmThumb>(m) || std::holds_alternative<wire::FmDownloadStart>(m) ||
         std::holds_alternative<wire::FmUploadStart>(m) || std::holds_alternative<wire::FmUploadResume>(m) ||
         std::holds_alternative<wire::FmSearchStart>(m);
}

std::optional<std::uint32_t> transfer_id_of(const wire::ClientMessage& m) {
  if (auto* x = std::get_if<wire::FmDownloadStart>(&m)) return x->transfer_id;
  if (auto* x = std::get_if<wire::FmUploadStart>(&m)) return x->transfer_id;
  if (auto* x = std::get_if<wire::FmUploadResume>(&m)) return x->transfer_id;
  return std::nullopt;
}

bool is_file_manager_message(const wire::ClientMessage& m) {
  return wire::kTags[m.index()].starts_with("fm");
}

}  // namespace

struct FmSession::State : std::enable_shared_from_this<FmSession::State> {
  std::shared_ptr<FileManager> fm;
  SessionContext ctx;

  std::mutex downloads_mutex;
  std::condition_variable downloads_changed;
  std::map<std::uint32_t, std::shared_ptr<Download>> downloads;
  bool pumping = false;

  std::mutex uploads_mutex;
  std::map<std::uint32_t, Upload> uploads;
  std::uint64_t writes = 0;
  bool ended = false;

  std::atomic<bool> cap_logged{false};

  std::mutex workers_mutex;
  std::condition_variable workers_idle;
  std::size_t workers = 0;
  rt::ThreadSet worker_threads;

  // Listings and thumbnails wait here for one of a few job threads, so a
  // viewer's burst of requests costs neither a thread nor a descriptor each.
  static constexpr std::size_t kJobThreads = 4;
  std::deque<std::function<void()>> jobs;  // under workers_mutex
  std::size_t job_threads = 0;            // under workers_mutex

  // Listings that tell the viewer they wait, by when: one thread watches
  // them all.
  struct Notice {
    SteadyClock::time_point due;
    std::string path;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex notices_mutex;
  std::condition_variable notices_changed;
  std::vector<Notice> notices;
  bool notice_thread = false;

  void reply(std::string text) { ctx.reply(std::move(text)); }
  void final_reply(const std::string& text) {
    if (ctx.control) (void)ctx.control->send_text(text);
  }

  // Runs `work` on a thread of its own; the session waits for it at its end.
  template <class F>
  void spawn(F&& work) {
    {
      std::lock_guard lock(workers_mutex);
      ++workers;
    }
    worker_threads.spawn("fm-worker", [self = shared_from_this(), work = std::forward<F>(work)]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        LOG_ERROR("[FM] is parcacigi hatasi: {}", e.what());
      }
      std::lock_guard lock(self->workers_mutex);
      --self->workers;
      self->workers_idle.notify_all();
    });
  }

  // Queues `job`; a job thread is started while fewer than kJobThreads run.
  void submit(std::function<void()> job) {
    bool start = false;
    {
      std::lock_guard lock(workers_mutex);
      jobs.push_back(std::move(job));
      if (job_threads < kJobThreads) {
        ++job_threads;
        start = true;
      }
    }
    if (!start) return;
    spawn([self = shared_from_this()] {
      for (;;) {
        std::function<void()> next;
        {
          std::lock_guard lock(self->workers_mutex);
          if (self->jobs.empty()) {
            --self->job_threads;
            return;
          }
          next = std::move(self->jobs.front());
          self->jobs.pop_front();
        }
        try {
          next();
        } catch (const std::exception& e) {
          LOG_ERROR("[FM] is parcacigi hatasi: {}", e.what());
        }
      }
    });
  }

  // A listing the system holds up (while it asks the user for access, or
  // behind other jobs) gets a notice once `path` has waited 1.2 s.
  void watch_pending(std::string path, std::shared_ptr<std::atomic<bool>> done) {
    bool start = false;
    {
      std::lock_guard lock(notices_mutex);
      notices.push_back({SteadyClock::now() + std::chrono::milliseconds(1200), std::move(path), std::move(done)});
      start = !std::exchange(notice_thread, true);
    }
    notices_changed.notify_all();
    if (!start) return;
    spawn([self = shared_from_this()] {
      std::unique_lock lock(self->notices_mutex);
      for (;;) {
        const auto now = SteadyClock::now();
        std::vector<std::string> due;
        auto soonest = SteadyClock::time_point::max();
        std::erase_if(self->notices, [&](const Notice& n) {
          if (n.done->load()) return true;
          if (n.due <= now) {
            due.push_back(n.path);
            return true;
          }
          soonest = std::min(soonest, n.due);
          return false;
        });
        if (!due.empty()) {
          lock.unlock();
          for (const auto& path : due) self->reply(reply::fm_pending(path));
          lock.lock();
          continue;
        }
        if (self->notices.empty()) {
          self->notice_thread = false;
          return;
        }
        self->notices_changed.wait_until(lock, soonest);
      }
    });
  }

  void folder_request(const wire::ClientMessage& request) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (auto* list = std::get_if<wire::FmList>(&request); list && !list->path.empty()) watch_pending(list->path, done);
    submit([self = shared_from_this(), done, request] {
      std::optional<FmOutcome> outcome = self->fm->handle(request);
      done->store(true);
      self->notices_changed.notify_all();
      if (!outcome) return;
      if (outcome->audit_path) self->ctx.audit(outcome->op, *outcome->audit_path, outcome->denied);
      self->reply(std::move(outcome->reply));
    });
  }

  // The file is opened when the job starts, not while it waits its turn.
  void thumbnail(const wire::FmThumb& m) {
    submit([self = shared_from_this(), m] {
      auto prepared = self->fm->prepare_thumbnail(m.path);
      if (!prepared) {
        self->reply(FmThumbData::make(m.path, std::nullopt));
        return;
      }
      auto jpeg =
          self->fm->thumbnails().generate(prepared->fd.get(), ps::last_component(prepared->path), m.effective_size());
      self->reply(jpeg ? FmThumbData::make(m.path, std::span<const std::uint8_t>(*jpeg))
                       : FmThumbData::make(m.path, std::nullopt));
    });
  }

  // A new transfer would pass the session's cap, or with `new_entry` the
  // viewer's; refused as running out of descriptors would be.
  bool refused_by_cap(std::string_view command, std::uint32_t id, bool new_entry) {
    std::size_t mine = 0;
    {
      std::lock_guard lock(uploads_mutex);
      mine += uploads.size();
    }
    {
      std::lock_guard lock(downloads_mutex);
      mine += downloads.size();
    }
    const bool over = mine >= ctx.limits.session_transfers ||
                      (new_entry && fm->device_transfers(ctx.peer_key) >= ctx.limits.device_transfers);
    if (!over) return false;
    if (!cap_logged.exchange(true)) {
      LOG_WARN("[FM] {}: aktarim siniri dolu (oturumda {} / {}, cihazda en cok {}), yeni aktarimlar reddediliyor",
               ctx.peer_key, mine, ctx.limits.session_transfers, ctx.limits.device_transfers);
    }
    reply(reply::fm_error(command, "io_error", id));
    return true;
  }

  void download_start(const wire::FmDownloadStart& m) {
    if (refused_by_cap("fmDownloadStart", m.transfer_id, true)) return;
    auto prepared = fm->prepare_download(m.path);
    if (!prepared) {
      LOG_WARN("[FM-DL] tid={} reddedildi: {}", m.transfer_id, prepared.error());
      if (is_access_denied(prepared.error())) ctx.audit(FmOp::Download, m.path, true);
      reply(reply::fm_error("fmDownloadStart", prepared.error(), m.transfer_id));
      return;
    }
    if (m.offset == 0) ctx.audit(FmOp::Download, m.path, false);
    const std::string name = base::lossy_utf8(ps::last_component(prepared->path));
    const std::uint64_t size = prepared->size;
    if (m.offset != 0 && m.offset == size) {
      reply(reply::fm_download_meta(m.transfer_id, name, size));
      reply(reply::fm_download_done(m.transfer_id));
      return;
    }
    const std::uint64_t start = m.offset < size ? m.offset : 0;
    reply(reply::fm_download_meta(m.transfer_id, name, size));
    auto dl = std::make_shared<Download>();
    dl->id = m.transfer_id;
    dl->file = std::move(*prepared);
    dl->pos = start;
    dl->acked = start;
    fm->download_started(ctx.peer_key);
    bool start_pump = false;
    {
      std::lock_guard lock(downloads_mutex);
      // The viewer's number taken again: the older download ends unanswered.
      if (auto old = downloads.find(m.transfer_id); old != downloads.end()) forget_download(old);
      downloads[m.transfer_id] = dl;
      start_pump = !pumping;
      pumping = true;
      downloads_changed.notify_all();
    }
    if (start_pump) spawn([self = shared_from_this()] { self->pump(); });
  }

  // Under the download lock.
  void forget_download(std::map<std::uint32_t, std::shared_ptr<Download>>::iterator it) {
    it->second->cancel = true;
    downloads.erase(it);
    fm->download_ended(ctx.peer_key);
  }

  // Under the download lock: the first download from the cursor on (and
  // round again) whose window is open. Those shut past the stall limit are
  // forgotten; `wake` is when the next shut one would be.
  struct Pick {
    std::shared_ptr<Download> chosen;
    std::vector<std::uint32_t> stalled;
    std::optional<SteadyClock::time_point> wake;
  };
  Pick pick_download(std::uint32_t cursor) {
    const auto now = SteadyClock::now();
    Pick pick;
    std::vector<std::uint32_t> order;
    for (auto it = downloads.lower_bound(cursor); it != downloads.end(); ++it) order.push_back(it->first);
    for (auto it = downloads.begin(); it != downloads.end() && it->first < cursor; ++it) order.push_back(it->first);
    for (std::uint32_t id : order) {
      auto it = downloads.find(id);
      Download& d = *it->second;
      const std::uint64_t acked = d.acked.load();
      const bool open = d.pos >= d.file.size || d.pos <= acked || d.pos - acked <= ctx.limits.window;
      if (open) {
        d.shut_since.reset();
        if (!pick.chosen) pick.chosen = it->second;
        continue;
      }
      if (!d.shut_since) d.shut_since = now;
      const auto limit = *d.shut_since + ctx.limits.stall;
      if (now >= limit) {
        pick.stalled.push_back(id);
      } else if (!pick.wake || limit < *pick.wake) {
        pick.wake = limit;
      }
    }
    for (std::uint32_t id : pick.stalled) forget_download(downloads.find(id));
    return pick;
  }

  // Outside the lock.
  void fail_stalled(const std::vector<std::uint32_t>& stalled) {
    for (std::uint32_t id : stalled) final_reply(reply::fm_error("fmDownloadStart", "transfer_failed", id));
  }

  // Outside the lock: reads the chunk at `pos` and sends it on the "file"
  // channel.
  struct Chunk {
    bool failed = false, done = false;
    ssize_t n = 0;
  };
  Chunk send_chunk(Download& d, std::uint64_t pos, std::uint64_t left, std::vector<std::uint8_t>& buffer) {
    Chunk c;
    c.done = left == 0;
    if (!c.done) {
      do {
        c.n = ::pread(d.file.fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), left),
                      static_cast<off_t>(pos));
      } while (c.n < 0 && errno == EINTR);
      c.failed = c.n < 0;
      c.done = c.n == 0;
    }
    if (!c.failed && !c.done && !d.cancel.load()) {
      auto bytes = frame::encode(d.id, pos, std::span<const std::uint8_t>(buffer.data(), static_cast<size_t>(c.n)));
      if (!ctx.file || !ctx.file->send_bytes(bytes)) {
        LOG_WARN("[FM-DL] tid={} send HATA offset={} frame_len={}: {}", d.id, pos, bytes.size(), "channel");
        c.failed = true;
      }
    }
    return c;
  }

  // Serves every download of the session on one thread, a chunk at a time
  // in turn: they share the one "file" channel anyway. Ends when none is
  // left.
  void pump() {
    std::vector<std::uint8_t> buffer(frame::kMaxHostPayload);
    std::uint32_t cursor = 0;
    std::unique_lock lock(downloads_mutex);
    for (;;) {
      Pick pick = pick_download(cursor);
      if (downloads.empty() && !pick.chosen) {
        pumping = false;
        lock.unlock();
        fail_stalled(pick.stalled);
        return;
      }
      if (!pick.chosen) {
        if (!pick.stalled.empty()) {
          lock.unlock();
          fail_stalled(pick.stalled);
          lock.lock();
        } else if (pick.wake) {
          downloads_changed.wait_until(lock, *pick.wake);
        } else {
          downloads_changed.wait(lock);
        }
        continue;
      }
      const std::shared_ptr<Download> chosen = pick.chosen;
      cursor = chosen->id + 1;
      const std::uint64_t pos = chosen->pos;
      const std::uint64_t left = chosen->file.size > pos ? chosen->file.size - pos : 0;
      lock.unlock();
      fail_stalled(pick.stalled);
      Chunk chunk = send_chunk(*chosen, pos, left, buffer);

      lock.lock();
      if (chosen->cancel.load()) continue;  // forgotten meanwhile, no reply
      if (!chunk.failed && !chunk.done) {
        chosen->pos = pos + static_cast<std::uint64_t>(chunk.n);
        chunk.done = chosen->pos >= chosen->file.size;
      }
      if (chunk.failed || chunk.done) {
        forget_download(downloads.find(chosen->id));
        lock.unlock();
        final_reply(chunk.failed ? reply::fm_error("fmDownloadStart", "transfer_failed", chosen->id)
                                 : reply::fm_download_done(chosen->id));
        lock.lock();
      }
    }
  }

  void download_ack(const wire::FmDownloadAck& m) {
    std::lock_guard lock(downloads_mutex);
    auto it = downloads.find(m.transfer_id);
    if (it == downloads.end()) return;
    auto& acked = it->second->acked;
    std::uint64_t cur = acked.load();
    while (cur < m.offset && !acked.compare_exchange_weak(cur, m.offset)) {
    }
    downloads_changed.notify_all();
  }

  void download_cancel(const wire::FmDownloadCancel& m) {
    std::lock_guard lock(downloads_mutex);
    auto it = downloads.find(m.transfer_id);
    if (it == downloads.end()) return;
    forget_download(it);
    downloads_changed.notify_all();
  }

  void upload_start(const wire::FmUploadStart& m) {
    if (m.size > 0 && refused_by_cap("fmUploadStart", m.transfer_id, true)) return;
    auto& registry = fm->resumable_uploads();
    auto prepared = fm->prepare_upload(
        m.path, m.name, [&](const std::string& p) { return registry.is_tracked_path(p); }, m.size);
    if (!prepared) {
      LOG_WARN("[FM-UL] tid={} reddedildi: {}", m.transfer_id, prepared.error());
      if (is_access_denied(prepared.error())) ctx.audit(FmOp::Upload, ps::join(m.path, m.name), true);
      reply(reply::fm_error("fmUploadStart", prepared.error(), m.transfer_id));
      return;
    }
    ctx.audit(FmOp::Upload, prepared->final_path, false);
    if (m.size == 0) {
      prepared->file.reset();
      auto done = fm->finalize_part(prepared->part_path, prepared->final_path);
      if (done) {
        reply(reply::fm_upload_done(m.transfer_id, done->name));
      } else {
        (void)::unlink(prepared->part_path.c_str());
        LOG_WARN("[FM-UL] tid={} bos-dosya finalize HATA: {}", m.transfer_id, done.error());
        reply(reply::fm_error("fmUploadStart", "io_error", m.transfer_id));
      }
      return;
    }
    registry.insert(ctx.peer_key, m.transfer_id, prepared->part_path, prepared->final_path, prepared->name, m.size,
                    ctx.token, prepared->dev, prepared->ino);
    // No descriptor while no bytes come: the first frame opens it again.
    prepared->file.reset();
    {
      std::lock_guard lock(uploads_mutex);
      uploads[m.transfer_id] = Upload{prepared->part_path, prepared->final_path, prepared->name, UniqueFd(),
                                      prepared->dev, prepared->ino, 0, m.size, 0};
    }
    reply(reply::fm_upload_ready(m.transfer_id, prepared->name, 0));
  }

  // Under the upload lock: the part file of `u` open, and no more part files
  // open than the limit.
  bool ensure_open(std::uint32_t id, Upload& u) {
    if (u.file) return true;
    auto file = reopen_part(u.part_path, u.dev, u.ino, O_WRONLY);
    if (!file) return false;
    u.file = std::move(*file);
    std::size_t open = 0;
    for (auto& [other_id, other] : uploads) open += other.file ? 1 : 0;
    while (open > std::max<std::size_t>(ctx.limits.open_upload_files, 1)) {
      Upload* oldest = nullptr;
      for (auto& [other_id, other] : uploads) {
        if (other_id == id || !other.file) continue;
        if (!oldest || other.last_write < oldest->last_write) oldest = &other;
      }
      if (!oldest) break;
      oldest->file.reset();
      --open;
    }
    return true;
  }

  void upload_frame(std::span<const std::uint8_t> message) {
    auto f = frame::decode(message);
    if (!f) return;
    enum { Running, Failed, Complete } outcome = Running;
    std::string part, target;
    {
      std::lock_guard lock(uploads_mutex);
      auto it = uploads.find(f->transfer_id);
      if (it == uploads.end()) return;
      Upload& u = it->second;
      const std::uint64_t len = f->payload.size();
      if (f->offset != u.received || len > u.size - u.received) {
        outcome = Failed;
      } else if (len > 0 && (!ensure_open(f->transfer_id, u) || !write_all_at(u.file.get(), f->payload, u.received))) {
        outcome = Failed;
      } else {
        u.received += len;
        u.last_write = ++writes;
        if (u.received == u.size) {
          outcome = Complete;
          part = u.part_path;
          target = u.final_path;
        }
      }
      if (outcome != Running) uploads.erase(it);
    }
    if (outcome == Failed) {
      fm->resumable_uploads().discard(ctx.peer_key, f->transfer_id);
      LOG_WARN("[FM-UL] tid={} transfer_failed (butunluk/io), partial atildi", f->transfer_id);
      final_reply(reply::fm_error("fmUploadStart", "transfer_failed", f->transfer_id));
    } else if (outcome == Complete) {
      finish(f->transfer_id, part, target, "fmUploadStart");
    }
  }

  void finish(std::uint32_t id, const std::string& part, const std::string& target, std::string_view command) {
    auto done = fm->finalize_part(part, target);
    if (done) {
      fm->resumable_uploads().remove(ctx.peer_key, id);
      final_reply(reply::fm_upload_done(id, done->name));
    } else {
      fm->resumable_uploads().discard(ctx.peer_key, id);
      LOG_WARN("[FM-UL] tid={} finalize rename HATA: {}", id, done.error());
      final_reply(reply::fm_error(command, "transfer_failed", id));
    }
  }

  void upload_cancel(const wire::FmUploadCancel& m) {
    {
      std::lock_guard lock(uploads_mutex);
      uploads.erase(m.transfer_id);
    }
    fm->resumable_uploads().discard(ctx.peer_key, m.transfer_id);
    LOG_WARN("[FM-UL] tid={} iptal, partial atildi", m.transfer_id);
  }

  void upload_resume(const wire::FmUploadResume& m) {
    if (auto admitted = fm->admit_upload(); !admitted) {
      LOG_WARN("[FM-UL] tid={} resume reddedildi: {}", m.transfer_id, admitted.error());
      reply(reply::fm_error("fmUploadResume", admitted.error(), m.transfer_id));
      return;
    }
    bool running = false;
    {
      std::lock_guard lock(uploads_mutex);
      running = uploads.contains(m.transfer_id);
    }
    // One running here already takes its place; a registered one is counted
    // for the viewer already.
    if (!running && refused_by_cap("fmUploadResume", m.transfer_id, false)) return;
    auto& registry = fm->resumable_uploads();
    auto claim = registry.claim(ctx.peer_key, m.transfer_id, m.size, ctx.token);
    if (std::holds_alternative<resume::NotReady>(claim)) {
      LOG_INFO("[FM-UL] tid={} resume_not_ready (eski oturum henuz parklamadi)", m.transfer_id);
      reply(reply::fm_error("fmUploadResume", "resume_not_ready", m.transfer_id));
      return;
    }
    auto not_found = [&] {
      registry.discard(ctx.peer_key, m.transfer_id);
      LOG_WARN("[FM-UL] tid={} resume_not_found", m.transfer_id);
      reply(reply::fm_error("fmUploadResume", "resume_not_found", m.transfer_id));
    };
    auto* claimed = std::get_if<resume::Claimed>(&claim);
    if (claimed == nullptr) return not_found();
    {
      std::lock_guard lock(uploads_mutex);
      uploads.erase(m.transfer_id);
    }
    auto file = reopen_part(claimed->part_path, claimed->dev, claimed->ino, O_WRONLY);
    struct ::stat meta {};
    if (!file || ::fstat(file->get(), &meta) != 0) return not_found();
    const auto length = static_cast<std::uint64_t>(meta.st_size);
    if (length > m.size) return not_found();
    if (length == m.size) {
      file->reset();
      auto done = fm->finalize_part(claimed->part_path, claimed->final_path);
      if (!done) return not_found();
      registry.remove(ctx.peer_key, m.transfer_id);
      LOG_INFO("[FM-UL] tid={} resume: partial zaten tam, finalize edildi", m.transfer_id);
      reply(reply::fm_upload_done(m.transfer_id, done->name));
      return;
    }
    if (!FileManager::room_for(file->get(), m.size - length)) {
      // Kept for a later try once there is room.
      registry.park(ctx.peer_key, m.transfer_id, ctx.token);
      LOG_WARN("[FM-UL] tid={} resume reddedildi: yer yok", m.transfer_id);
      reply(reply::fm_error("fmUploadResume", "io_error", m.transfer_id));
      return;
    }
    file->reset();
    {
      std::lock_guard lock(uploads_mutex);
      uploads[m.transfer_id] = Upload{claimed->part_path, claimed->final_path, claimed->name, UniqueFd(),
                                      claimed->dev, claimed->ino, length, m.size, 0};
    }
    LOG_INFO("[FM-UL] tid={} resume kabul: offset={}", m.transfer_id, length);
    reply(reply::fm_upload_ready(m.transfer_id, claimed->name, length));
  }

  void park() {
    std::map<std::uint32_t, Upload> taken;
    {
      std::lock_guard lock(uploads_mutex);
      if (ended) return;
      ended = true;
      taken.swap(uploads);
    }
    for (auto& [id, upload] : taken) {
      upload.file.reset();
      fm->resumable_uploads().park(ctx.peer_key, id, ctx.token);
    }
    // Downloads have no later session to go on in: their places go back to
    // the viewer now.
    std::lock_guard lock(downloads_mutex);
    while (!downloads.empty()) forget_download(downloads.begin());
    downloads_changed.notify_all();
  }
};

FmSession::FmSession(std::shared_ptr<FileManager> service, SessionContext context)
    : state_(std::make_shared<State>()) {
  state_->fm = std::move(service);
  state_->ctx = std::move(context);
  if (!state_->ctx.reply) {
    state_->ctx.reply = [control = state_->ctx.control](std::string text) {
      if (control) (void)control->send_text(text);
    };
  }
  // Without a recorder of its own the session's rows go to the service's,
  // under the viewer's name.
  if (!state_->ctx.audit) {
    state_->ctx.audit = [fm = state_->fm, peer = state_->ctx.peer_key](FmOp op, const std::string& path, bool denied) {
      fm->audit(peer, op, path, denied);
    };
  }
}

FmSession::~FmSession() {
  end();
  // The pump ends with its downloads; one frame in flight may still go.
  std::lock_guard lock(state_->downloads_mutex);
  while (!state_->downloads.empty()) state_->forget_download(state_->downloads.begin());
  state_->downloads_changed.notify_all();
}

bool FmSession::handle(const wire::ClientMessage& request) {
  if (!is_file_manager_message(request)) return false;
  State& s = *state_;
  if (is_gated(request) && (!s.ctx.device_allowed() || !s.fm->load_config().enabled)) {
    s.reply(reply::fm_error(wire::kTags[request.index()], "file_manager_disabled", transfer_id_of(request)));
    return true;
  }
  if (std::holds_alternative<wire::FmList>(request) || std::holds_alternative<wire::FmLocations>(request) ||
      std::holds_alternative<wire::FmEject>(request) || std::holds_alternative<wire::FmMkdir>(request) ||
      std::holds_alternative<wire::FmRename>(request) || std::holds_alternative<wire::FmDelete>(request)) {
    s.folder_request(request);
  } else if (auto* m = std::get_if<wire::FmThumb>(&request)) {
    s.thumbnail(*m);
  } else if (auto* m = std::get_if<wire::FmDownloadStart>(&request)) {
    s.download_start(*m);
  } else if (auto* m = std::get_if<wire::FmDownloadAck>(&request)) {
    s.download_ack(*m);
  } else if (auto* m = std::get_if<wire::FmDownloadCancel>(&request)) {
    s.download_cancel(*m);
  } else if (auto* m = std::get_if<wire::FmUploadStart>(&request)) {
    s.upload_start(*m);
  } else if (auto* m = std::get_if<wire::FmUploadCancel>(&request)) {
    s.upload_cancel(*m);
  } else if (auto* m = std::get_if<wire::FmUploadResume>(&request)) {
    s.upload_resume(*m);
  } else {
    return s.fm->handle_stream(request, s.ctx.peer_key, s.ctx.reply);
  }
  return true;
}

void FmSession::on_file_message(std::span<const std::uint8_t> message) { state_->upload_frame(message); }

void FmSession::end() { state_->park(); }

bool FmSession::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->workers_mutex);
  return state_->workers_idle.wait_for(lock, limit, [&] { return state_->workers == 0; });
}

}  // namespace talvenor::file_manager
