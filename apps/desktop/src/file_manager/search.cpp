/*
 * Searches file and folder names for a remote peer and streams the hits back. handle_stream runs
 * on the caller's thread: it settles the roots and policy, records the search under the peer's key
 * and hands a Search job to a worker. The worker, run_search, walks the folders breadth first,
 * tests names with NameMatcher and passes hits to ResultBatches, which calls the job's sink. The
 * two threads meet in active_ and searches_running_, both guarded by search_mutex_, and in an
 * atomic cancel flag that the worker polls between folders.
 */
#include "file_manager/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>

#include "base/utf8.h"
#include "file_manager/service.h"
#include "talvenor/log/log.h"

TLOG_TARGET("talvenor_desktop::file_manager");

namespace talvenor::file_manager {

namespace search {

namespace {

std::u32string to_u32(std::string_view utf8) {
  // The GLib call below does not validate its input, so malformed bytes have to be replaced first.
  const std::string valid = base::lossy_utf8(utf8);
  std::u32string out;
  glong n = 0;
  gunichar* chars = g_utf8_to_ucs4_fast(valid.data(), static_cast<glong>(valid.size()), &n);
  if (chars != nullptr) out.assign(reinterpret_cast<const char32_t*>(chars), static_cast<size_t>(n));
  g_free(chars);
  return out;
}

}  // namespace

std::string lowercase(std::string_view text) {
  const std::string valid = base::lossy_utf8(text);
  gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = lower != nullptr ? lower : "";
  g_free(lower);
  return out;
}

NameMatcher NameMatcher::from_query(std::string_view query) {
  NameMatcher m;
  m.needle_ = lowercase(query);
  // The test runs on the lowered query, and the query is not trimmed: a blank at either end stays
  // part of the needle.
  m.glob_ = m.needle_.find_first_of("*?") != std::string::npos;
  if (m.glob_) m.pattern_ = to_u32(m.needle_);
  return m;
}

// Matches with one level of backtracking, so no recursion is needed. For "a*c" and "abbc": 'a'
// matches, the star is noted at name position 1, 'c' fails against both 'b's, moving the retry
// point to 2 and then 3, where it fits and both strings end.
bool glob_match(const std::u32string& p, const std::u32string& t) {
  size_t pi = 0, ti = 0;
  bool star = false;
  size_t star_p = 0, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = true;
      star_p = pi;
      star_t = ti;
      ++pi;
    } else if (star) {
      // The latest star takes one more character and the pattern restarts just behind it. Earlier
      // stars need no second try.
      ti = ++star_t;
      pi = star_p + 1;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// A plain needle may sit anywhere in the name, but a glob has to cover all of it: "rep" finds
// "Report.pdf", while "rep?" does not.
bool NameMatcher::matches(std::string_view name) const {
  const std::string lower = lowercase(name);
  if (!glob_) return lower.find(needle_) != std::string::npos;
  return glob_match(pattern_, to_u32(lower));
}

}  // namespace search

namespace {

// Folds ASCII letters only; other bytes must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

constexpr std::size_t kMaxResults = 500;
constexpr std::size_t kBatch = 50;
// Looked at only when a match is added, so a quiet stretch of the walk sends nothing by itself.
constexpr auto kFlushEvery = std::chrono::milliseconds(150);
// Compared before a folder is opened; a folder already being read is finished first.
constexpr auto kTimeLimit = std::chrono::seconds(30);

}  // namespace

// What the worker needs, held by the job itself, so settings saved during a search do not change
// it. The cancel flag is the exception: it is shared with the entry in active_.
struct FileManager::Search {
  search::NameMatcher matcher;
  std::vector<std::string> roots;
  AccessPolicy policy;
  std::vector<std::string> excluded_dirs;
  std::vector<std::string> excluded_extensions;
  std::string peer_key;
  std::shared_ptr<std::atomic<bool>> cancel;
  ReplySink sink;
  std::uint64_t search_id = 0;
  bool include_hidden = false;
};

// True means the message was one of the two search messages, not that a search ran. Outcomes go
// through the sink.
bool FileManager::handle_stream(const wire::ClientMessage& request, const std::string& peer_key, ReplySink sink) {
  if (auto* cancel = std::get_if<wire::FmSearchCancel>(&request)) {
    std::lock_guard lock(search_mutex_);
    auto it = active_.find(peer_key);
    // The id has to agree, so a late cancel for a replaced search leaves the newer one running.
    // The entry stays until the worker removes it.
    if (it != active_.end() && it->second.first == cancel->search_id) it->second.second->store(true);
    return true;
  }
  auto* start = std::get_if<wire::FmSearchStart>(&request);
  if (start == nullptr) return false;
  // Trimming serves this test alone. An empty needle would otherwise be found in every name.
  if (trim(start->query).empty()) {
    sink(reply::fm_search_done(start->search_id, 0, false));
    return true;
  }
  // The query itself stays out of the log; only its length in characters is written.
  LOG_INFO("[FM] arama basladi: id={} kok={} sorgu-uzunlugu={}", start->search_id,
           start->path.empty() ? std::string("(her yerde)") : base::lossy_utf8(start->path),
           g_utf8_strlen(base::lossy_utf8(start->query).c_str(), -1));
  const config::FmConfig cfg = load_config();
  AccessPolicy policy = host_policy();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(search_mutex_);
    // A peer has one current search. A new start raises the flag of the previous one and takes
    // over its entry.
    auto [it, inserted] = active_.try_emplace(peer_key, start->search_id, flag);
    if (!inserted) {
      it->second.second->store(true);
      it->second = {start->search_id, flag};
    }
  }
  std::vector<std::string> roots;
  if (!start->path.empty()) {
    auto resolved = path_security::resolve_existing(policy, start->path);
    if (!resolved) {
      sink(reply::fm_search_done(start->search_id, 0, false));
      return true;
    }
    roots.push_back(*resolved);
  } else {
    roots = policy.roots;
  }
  // Sent before the sink moves into the job and before the worker exists, so this empty result
  // precedes any batch.
  sink(reply::fm_search_result(start->search_id, {}));
  auto job = std::make_shared<Search>(Search{search::NameMatcher::from_query(start->query), std::move(roots),
                                             std::move(policy), cfg.search.excluded_dirs,
                                             cfg.search.excluded_extensions, peer_key, flag, std::move(sink),
                                             start->search_id, start->include_hidden});
  {
    // Counted before the spawn, so wait_searches_idle cannot see zero while a worker is about to
    // start, and the worker's decrement always has its increment.
    std::lock_guard lock(search_mutex_);
    ++searches_running_;
  }
  try {
    // The captured pointer holds the manager for the worker, which requires the FileManager to be
    // owned by a shared_ptr.
    search_threads_.spawn("fm-search", [self = shared_from_this(), job] { self->run_search(job); });
  } catch (const std::system_error& e) {
    // Without a worker the search ends at once, as an empty one.
    LOG_WARN("[FM] arama baslatilamadi: {}", e.what());
    job->sink(reply::fm_search_done(job->search_id, 0, false));
    std::lock_guard lock(search_mutex_);
    // run_search normally lowers the count, but it never ran here.
    --searches_running_;
    search_idle_.notify_all();
  }
  return true;
}

namespace {

bool excluded_dir(const std::vector<std::string>& excluded, std::string_view name) {
  bool out = false;
  for (const auto& x : excluded) out = out || ascii_iequal(x, name);
  return out;
}

// A listed extension leaves a file out; a name with no dot, or only a
// leading one, has none.
bool excluded_extension(const std::vector<std::string>& excluded, std::string_view name) {
  // The last dot counts: "archive.tar.gz" has the extension "gz". List entries are compared
  // without a dot, so they have to be written that way.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  bool out = false;
  if (base::valid_utf8(ext)) {
    for (const auto& x : excluded) out = out || ascii_iequal(x, ext);
  }
  return out;
}

// The matches go out in batches: when one is full or has waited long enough.
class ResultBatches {
 public:
  using Clock = std::chrono::steady_clock;
  // Keeps a reference to the sink, so the job that owns it must outlive this object.
  ResultBatches(ReplySink& sink, std::uint64_t search_id, Clock::time_point started)
      : sink_(sink), search_id_(search_id), last_flush_(started) {
    batch_.reserve(kBatch);
  }

  // False at the cap on results, with everything found sent.
  bool add(FileEntry entry) {
    batch_.push_back(std::move(entry));
    ++matches_;
    // Counts all matches of the search, not those in the current batch: the 500th is sent at once
    // together with whatever was waiting.
    if (matches_ >= kMaxResults) {
      flush();
      return false;
    }
    const auto now = Clock::now();
    if (batch_.size() >= kBatch || (!batch_.empty() && now - last_flush_ > kFlushEvery)) {
      flush();
      last_flush_ = now;
    }
    return true;
  }

  // Does nothing on an empty batch, so the closing call in run_search adds no message after the
  // cap has already flushed.
  void flush() {
    if (batch_.empty()) return;
    std::vector<FmEntry> entries;
    entries.reserve(batch_.size());
    for (const auto& e : batch_) entries.push_back(e.to_fm());
    sink_(reply::fm_search_result(search_id_, entries));
    batch_.clear();
  }

  std::size_t matches() const { return matches_; }

 private:
  ReplySink& sink_;
  std::uint64_t search_id_;
  Clock::time_point last_flush_;
  std::vector<FileEntry> batch_;
  std::size_t matches_ = 0;
};

}  // namespace

void FileManager::run_search(std::shared_ptr<Search> job) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  ResultBatches results(job->sink, job->search_id, started);
  std::size_t visited = 0;
  bool truncated = false;
  std::deque<std::string> queue;
  for (const auto& r : job->roots) {
    if (job->policy.allows(r)) queue.push_back(r);
  }
  bool stop = false;
  while (!queue.empty() && !stop) {
    std::string folder = std::move(queue.front());
    queue.pop_front();
    if (job->cancel->load()) break;
    if (Clock::now() - started > kTimeLimit) {
      truncated = true;
      break;
    }
    ++visited;
    auto fd = open_canonical(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) continue;
    // Ownership passes to the directory stream, whose closedir also closes the descriptor. Only a
    // failed fdopendir leaves it to be closed by hand.
    const int dfd = fd->release();
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      ::close(dfd);
      continue;
    }
    while (struct dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (name.starts_with('.') && !job->include_hidden) continue;
      struct ::stat meta {};
      // Looks the name up relative to the open folder and describes a link itself, not its target.
      // Links can then be skipped below, which keeps the walk out of link cycles.
      if (::fstatat(dfd, d->d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(meta.st_mode)) continue;
      const std::string path = path_security::join(folder, name);
      const bool is_dir = S_ISDIR(meta.st_mode);
      // Queued before the name is tested, because a folder that does not match may contain names
      // that do. An excluded folder is not entered, yet its own name can still be a hit.
      if (is_dir && !excluded_dir(job->excluded_dirs, name) && job->policy.allows(path)) queue.push_back(path);
      if (!job->matcher.matches(name)) continue;
      if (!is_dir && excluded_extension(job->excluded_extensions, name)) continue;
      if (!results.add(ops::entry_from_meta(name, path, meta))) {
        truncated = true;
        // The break leaves only the inner loop; this flag ends the outer one after the directory
        // is closed.
        stop = true;
        break;
      }
    }
    ::closedir(dir);
  }
  // Read once, so the reply and the log agree. A cancelled search drops its unsent batch and sends
  // no closing message.
  const bool cancelled = job->cancel->load();
  const std::size_t matches = results.matches();
  if (!cancelled) {
    results.flush();
    job->sink(reply::fm_search_done(job->search_id, static_cast<std::uint32_t>(matches), truncated));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  LOG_INFO("[FM] arama bitti: id={} sonuc={} dizin={} sure={}ms tavan={} iptal={}", job->search_id, matches, visited,
           ms, truncated, cancelled);
  std::lock_guard lock(search_mutex_);
  auto it = active_.find(job->peer_key);
  // A newer search of the same peer may have taken the entry over; its id differs and it must
  // stay.
  if (it != active_.end() && it->second.first == job->search_id) active_.erase(it);
  --searches_running_;
  search_idle_.notify_all();
}

// True once no worker is counted, false if the limit passes first.
bool FileManager::wait_searches_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(search_mutex_);
  return search_idle_.wait_for(lock, limit, [this] { return searches_running_ == 0; });
}

}  // namespace talvenor::file_manager
