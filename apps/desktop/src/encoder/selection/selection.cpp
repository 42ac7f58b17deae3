/*
 * Probes the H.264 and H.265 encoder candidates, or reloads their stored outcomes, and publishes
 * the result as one shared selection. warm_up and start_retest each start a thread that runs
 * ensure and through it ensure_with, the one place that writes to Parts. Entries hold probe
 * outcomes; verdicts are not stored but judged again from them whenever an order, a report or a
 * log line needs one. creation_order and report copy the selection under the shared lock and work
 * on the copy, so a running probe does not hold them up. mark_probe_capable must come before
 * warm_up, or its thread gives up without probing.
 */
#include "encoder/selection/selection.h"

#include "base/fs_util.h"
#include "base/owner.h"
#include "base/paths.h"
#include "encoder/selection/helper.h"
#include "encoder/selection/state.h"
#include "encoder/selection/store.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/thread.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

TLOG_TARGET("talvenor_desktop::encoder::selection");

namespace talvenor::encoder::selection {

// The shared state behind every call. lock guards both other fields, which change together under
// it: selection is emptied when phase becomes Probing and filled when it becomes Ready, so a
// reader never sees Ready beside an old selection.
struct Parts : std::enable_shared_from_this<Parts> {
  std::shared_mutex lock;
  Phase phase = Phase::NotProbed;
  std::optional<Selection> selection;
};

namespace {

// Take this pointer once per operation and keep it. With no installed state a second call yields a
// different, fresh object, so a lock taken on one would not guard the other.
std::shared_ptr<State::Parts> parts() { return base::installed_or_fresh<State::Parts>(); }

// The order here is the order of probing, of the log lines and of the report's families. JPEG has
// no place in it, so it is never probed.
constexpr CodecFamily kFamilies[] = {CodecFamily::H264, CodecFamily::H265};

// A clock set before 1970 gives a negative count. It becomes 0, because casting -1 to the unsigned
// type would store 18446744073709551615.
std::uint64_t system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Reads the family word of a stored entry. Both "h265" and "hevc" give H265; any other word gives
// none, and selection_from_stored then drops that entry.
std::optional<CodecFamily> stored_family(std::string_view word) {
  if (word == "h264") return CodecFamily::H264;
  if (word == "h265" || word == "hevc") return CodecFamily::H265;
  return std::nullopt;
}

bool has_candidate(CodecFamily family, std::string_view id) {
  const auto t = candidates::table(family);
  return std::any_of(t.begin(), t.end(), [&](const candidates::Candidate& c) { return c.id == id; });
}

// Every (family word, id) pair of both tables is among the stored entries.
bool covers_all(const store::Stored& stored) {
  // Extra stored entries do no harm here, but one missing pair is enough to refuse the file. A
  // candidate newly added to a table therefore causes a full probe, and so does one left out of
  // the file because it was starved of CPU.
  for (CodecFamily family : kFamilies) {
    const std::string_view word = codec::wire_name(family);
    for (const auto& c : candidates::table(family)) {
      const bool found = std::any_of(stored.entries.begin(), stored.entries.end(), [&](const store::StoredEntry& e) {
        return e.family == word && e.candidate == c.id;
      });
      if (!found) return false;
    }
  }
  return true;
}

// Kinds 0 and 1 count as zero-copy on any machine. Kind 2 does so only on the preferred device:
// with device 1 and preferred device 0 the answer is false, as it is when no device is preferred.
// Other kinds are never zero-copy.
bool zero_copy(const candidates::Candidate& c, const Selection& selection) {
  if (c.kind == 0 || c.kind == 1) return true;
  if (c.kind == 2) return selection.preferred_device && *selection.preferred_device == c.device;
  return false;
}

// Null for a missing outcome, for one that is not Finished and for a Finished one whose encoder
// did not open. The returned pointer leads into the outcome, so it must not outlive it.
const measure::Measure* opened_measure(const measure::ProbeOutcome* outcome) {
  if (outcome == nullptr) return nullptr;
  const auto* f = std::get_if<measure::Finished>(outcome);
  return f && f->measure.opened ? &f->measure : nullptr;
}

std::string candidate_detail(const candidates::Candidate& c, const Selection& selection, CodecFamily family) {
  const auto judged = verdict::judge(c.id, family, selection.entries);
  std::string detail;
  if (std::holds_alternative<verdict::Unavailable>(judged.verdict)) {
    detail = "yok";
  } else if (const auto* u = std::get_if<verdict::Unusable>(&judged.verdict)) {
    detail = "KULLANILAMAZ " + u->reason.code();
  } else {
    // Reached only for a usable verdict, and relies on such a verdict coming with a Finished
    // outcome: std::get throws on any other alternative, and the outcome pointer is not checked
    // for null.
    const measure::Measure& m = std::get<measure::Finished>(*judged.outcome).measure;
    detail = fmt::format(
        "saglam {}{}{} psnr={:.0f}dB hareket={:.1f}dB hiz={}/{}kbps kodlama={:.1f}ms degisim={}ms mobil: tamkare={}B "
        "hiz={}/{}kbps{}",
        m.hardware ? "donanim" : "yazilim", zero_copy(c, selection) ? "" : " kopyali", m.gpu_input ? " gpu-besleme" : "",
        m.fidelity_psnr_db.value_or(0.0f), m.moving_psnr_db.value_or(0.0f), m.moving_kbps, m.target_kbps,
        m.encode_avg_ms, m.rebitrate_max_ms, m.capped_keyframe_bytes, m.capped_moving_kbps, m.capped_table_kbps,
        quality_cost_text(m.quality_cost));
  }
  return fmt::format("{}[{}]", c.id, detail);
}

// Expects a record whose machine key already matched. preferred_device comes from the current
// machine because the file does not hold it, and fixed_order stays empty because ensure_with first
// checks that every candidate has an entry.
Selection selection_from_stored(const store::Stored& stored, const machine::Current& current) {
  Selection s;
  s.machine_key = stored.machine_key;
  s.preferred_device = current.preferred_device;
  s.probed_at_unix = stored.probed_at_unix;
  for (const auto& e : stored.entries) {
    const auto family = stored_family(e.family);
    if (!family || !has_candidate(*family, e.candidate)) continue;  // not a candidate of this build
    s.entries.push_back(Entry{*family, e.candidate, e.outcome});
  }
  return s;
}

}  // namespace

Snapshot state() {
  // held keeps the state alive while the lock inside it is in use. It is declared first, so the
  // lock is released before the pointer is.
  const auto held = parts();
  std::shared_lock lock(held->lock);
  return Snapshot{held->phase, held->selection};
}

// Gives one row per candidate in table order, leaving none out. order_for and recommended use
// positions in this list as indexes into the candidate table, so skipping a row here would make
// them pick the wrong candidate.
std::vector<verdict::Row> rows_for(const Selection& selection, CodecFamily family) {
  std::vector<verdict::Row> rows;
  for (const auto& c : candidates::table(family)) {
    const auto judged = verdict::judge(c.id, family, selection.entries);
    rows.push_back(verdict::Row{c.kind, c.device, judged.verdict, verdict::row_hardware(c.kind, judged.outcome)});
  }
  return rows;
}

std::vector<candidates::Candidate> order_for(const Selection& selection, CodecFamily family) {
  const auto table = candidates::table(family);
  std::vector<candidates::Candidate> out;
  // The result can be shorter than the table, since only the positions that verdict::order returns
  // are copied. Each is looked up in the same table that rows_for walked.
  for (std::size_t i : verdict::order(rows_for(selection, family), selection.preferred_device)) out.push_back(table[i]);
  return out;
}

namespace {
bool in_fixed_order(const Selection& selection, CodecFamily family) {
  return std::find(selection.fixed_order.begin(), selection.fixed_order.end(), family) != selection.fixed_order.end();
}
}  // namespace

std::optional<std::string> recommended(const Selection& selection, CodecFamily family) {
  // With a candidate left unmeasured the family cannot be compared fairly, so no winner is named
  // even if its other candidates have good results.
  if (in_fixed_order(selection, family)) return std::nullopt;
  const auto index = verdict::recommend(rows_for(selection, family), selection.preferred_device);
  if (!index) return std::nullopt;
  return std::string(candidates::table(family)[*index].id);
}

// None tells the caller that there is no measured order to follow: for JPEG, before or during a
// probe, and for a family in fixed_order.
std::optional<std::vector<candidates::Candidate>> creation_order(CodecFamily family) {
  if (family == CodecFamily::Jpeg) return std::nullopt;
  const auto held = parts();
  std::optional<Selection> copy;
  {
    std::shared_lock lock(held->lock);
    // Phase, selection and fixed order are checked under the same lock as the copy, so all of them
    // belong to one probe. The judging and sorting happen after the lock is released.
    if (held->phase != Phase::Ready || !held->selection || in_fixed_order(*held->selection, family)) return std::nullopt;
    copy = held->selection;
  }
  return order_for(*copy, family);
}

// Goes from the strongest source to the weakest: the candidate's own ability, then configured,
// then knob, then the measured cost. A value of 2 passes the decision on; 1 means true and other
// values false. So configured 2 with knob 1 gives Fixed{true}, while configured 0 gives
// Fixed{false} whatever the knob says.
priority::PrioritySource resolve_priority(std::uint8_t configured, std::uint8_t knob, const Selection* selection,
                                          CodecFamily family, std::string_view candidate_id) {
  const auto rows = candidates::table(family);
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const candidates::Candidate& c) { return c.id == candidate_id; });
  // An unknown id ends here as well, so the settings below affect only candidates marked
  // priority_aware.
  if (row == rows.end() || !row->priority_aware) return priority::Fixed{false};
  if (configured != 2) return priority::Fixed{configured == 1};
  if (knob != 2) return priority::Fixed{knob == 1};
  if (selection != nullptr) {
    const auto entry = std::find_if(selection->entries.begin(), selection->entries.end(),
                                    [&](const Entry& e) { return e.family == family && e.candidate == candidate_id; });
    if (entry != selection->entries.end()) {
      if (const auto* f = std::get_if<measure::Finished>(&entry->outcome)) {
        return priority::Measured{priority::CostCurve::from_points(f->measure.quality_cost)};
      }
    }
  }
  // Reached when there is no selection, no entry for the candidate or no Finished outcome. The
  // source is still Measured, but carries no curve built from points.
  return priority::Measured{};
}

// Starts with a space because candidate_detail appends it directly to its text. No points give an
// empty string, so nothing trails there. One point of 1920x1080 at 3.5 ms adds " 1920x1080=3.5ms"
// after the label.
std::string quality_cost_text(const std::vector<priority::CostPoint>& points) {
  if (points.empty()) return {};
  std::string out = " kalite-oncelikli:";
  for (const auto& p : points) out += fmt::format(" {}x{}={:.1f}ms", p.width, p.height, p.ms_per_frame);
  return out;
}

// Sets the recommended candidate of each family side by side. A family without a recommendation, a
// Finished outcome or a moving PSNR adds no part, and with fewer than two parts there is nothing
// to compare, so the result is none.
std::optional<std::string> family_comparison(const Selection& selection) {
  std::vector<std::string> parts;
  for (CodecFamily family : kFamilies) {
    const auto id = recommended(selection, family);
    if (!id) continue;
    const auto entry = std::find_if(selection.entries.begin(), selection.entries.end(),
                                    [&](const Entry& e) { return e.family == family && e.candidate == *id; });
    if (entry == selection.entries.end()) continue;
    const auto* f = std::get_if<measure::Finished>(&entry->outcome);
    if (f == nullptr || !f->measure.moving_psnr_db) continue;
    const auto& m = f->measure;
    parts.push_back(fmt::format("{} {} hareket={:.1f}dB hiz={}/{}kbps kodlama={:.1f}ms", codec::wire_name(family),
                                *id, *m.moving_psnr_db, m.moving_kbps, m.target_kbps, m.encode_avg_ms));
  }
  if (parts.size() != 2) return std::nullopt;
  return "aile kiyasi: " + parts[0] + " | " + parts[1];
}

std::vector<std::string> summary_lines(const Selection& selection) {
  std::vector<std::string> lines;
  for (CodecFamily family : kFamilies) {
    std::vector<std::string> ids;
    // The word replaces the order for a family in fixed_order. recommended is none for that family
    // too, so its line shows "-" and "sabit" together, while the details still list each
    // candidate.
    if (in_fixed_order(selection, family)) ids.emplace_back("sabit");
    else for (const auto& c : order_for(selection, family)) ids.emplace_back(c.id);
    std::vector<std::string> details;
    for (const auto& c : candidates::table(family)) details.push_back(candidate_detail(c, selection, family));
    lines.push_back(fmt::format("{}: onerilen={} sira={} | {}", codec::wire_name(family),
                                recommended(selection, family).value_or("-"), fmt::join(ids, ">"),
                                fmt::join(details, " ")));
  }
  if (auto comparison = family_comparison(selection)) lines.push_back(std::move(*comparison));
  return lines;
}

nlohmann::json build_report(const Selection& selection) {
  nlohmann::json families = nlohmann::json::array();
  for (CodecFamily family : kFamilies) {
    // Worked out once per family and compared with each id below, so at most one usable row is
    // marked "recommended". A family in fixed_order has none, and its usable rows all read
    // "usable".
    const auto rec = recommended(selection, family);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& c : candidates::table(family)) {
      const auto judged = verdict::judge(c.id, family, selection.entries);
      const measure::Measure* m = opened_measure(judged.outcome);
      nlohmann::json row = nlohmann::json::object();
      row["id"] = std::string(c.id);
      row["label"] = std::string(c.label);
      // A measurement from an opened encoder decides this. Without one the kind has to do:
      // everything except kind 3 is reported as hardware.
      row["hardware"] = m ? m->hardware : c.kind != 3;
      row["zero_copy"] = zero_copy(c, selection);
      // Set to null first so that the key is present in every row; only an unusable verdict
      // overwrites it.
      row["reason"] = nullptr;
      if (std::holds_alternative<verdict::Unavailable>(judged.verdict)) {
        row["status"] = "unavailable";
      } else if (const auto* u = std::get_if<verdict::Unusable>(&judged.verdict)) {
        row["status"] = "unusable";
        row["reason"] = u->reason.code();
      } else {
        row["status"] = rec && *rec == c.id ? "recommended" : "usable";
      }
      row["measure"] = m ? measure::to_value(*m) : nlohmann::json(nullptr);
      rows.push_back(std::move(row));
    }
    nlohmann::json f = nlohmann::json::object();
    f["family"] = std::string(codec::wire_name(family));
    f["recommended"] = rec ? nlohmann::json(*rec) : nlohmann::json(nullptr);
    f["candidates"] = std::move(rows);
    families.push_back(std::move(f));
  }
  nlohmann::json out = nlohmann::json::object();
  out["status"] = "ready";
  out["machine_key"] = selection.machine_key;
  out["probed_at_unix"] = selection.probed_at_unix;
  out["families"] = std::move(families);
  return out;
}

nlohmann::json report() {
  const Snapshot s = state();
  if (s.phase == Phase::Ready && s.selection) return build_report(*s.selection);
  nlohmann::json out = nlohmann::json::object();
  // NotProbed becomes "unknown", which is also the state after a stopped probe. The empty families
  // array gives readers the same shape as the ready report.
  out["status"] = s.phase == Phase::Probing ? "probing" : "unknown";
  out["families"] = nlohmann::json::array();
  return out;
}

void ensure_with(const std::filesystem::path& file, bool force, const EnsureEnv& env) {
  // A probe takes seconds: it finishes in the state it started in.
  const auto held = parts();
  auto& g = *held;
  {
    std::unique_lock lock(g.lock);
    // The check and the switch to Probing share one exclusive lock, so of two callers arriving
    // together just one goes on. The lock is then dropped for the long work, and readers meanwhile
    // see Probing with no selection.
    if (g.phase == Phase::Probing) return;
    g.selection.reset();
    g.phase = Phase::Probing;
  }
  const machine::Current current = env.machine ? env.machine() : machine::current();
  std::optional<Selection> selection;
  if (!force) {
    auto loaded = store::load_checked(file);
    // A missing file is not an error here: it loads as an empty optional, fails the reuse test
    // below and leads to a probe without a warning. Only a file that exists but cannot be read is
    // moved aside.
    if (!loaded) {
      // Kept for a person to look at; a fresh probe replaces it.
      if (auto moved = base::move_aside_bad(file); !moved) {
        LOG_WARN("[Secim] {} okunamadi ({}), kenara alinamadi: {}", file.string(), loaded.error(), moved.error());
      } else {
        LOG_WARN("[Secim] {} okunamadi ({}); .bad olarak saklandi, yeniden yoklaniyor", file.string(), loaded.error());
      }
    } else if (*loaded && (*loaded)->machine_key == current.key && covers_all(**loaded)) {
      LOG_INFO("[Secim] kayit gecerli ({} aday), yoklama atlandi", (*loaded)->entries.size());
      selection = selection_from_stored(**loaded, current);
    }
  }
  if (!selection) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<Entry> entries;
    std::vector<CodecFamily> fixed_order;
    for (CodecFamily family : kFamilies) {
      for (const auto& c : candidates::table(family)) {
        // This leaves only the inner loop. The next family stops at its first candidate by the
        // same test, and the check after both loops discards what was gathered.
        if (env.stop.stop_requested()) break;
        measure::ProbeOutcome outcome =
            env.probe ? env.probe(family, c.id) : measure::ProbeOutcome(measure::SpawnFailed{"yoklayici yok"});
        // A probe that never got the CPU measured nothing: no verdict, and
        // the next start (or a retest) probes it again.
        if (const auto* t = std::get_if<measure::TimedOut>(&outcome); t && t->starved) {
          LOG_INFO("[Secim] {} {} islemci bulamadi, olculmedi; aile sabit sirada", codec::wire_name(family), c.id);
          // Several candidates of one family can be starved, but the family is listed once. No
          // entry is added for them, which is what makes covers_all reject the saved file at the
          // next start.
          if (std::find(fixed_order.begin(), fixed_order.end(), family) == fixed_order.end()) fixed_order.push_back(family);
          continue;
        }
        entries.push_back(Entry{family, std::string(c.id), std::move(outcome)});
      }
    }
    // A probe cut short by the stop measured nothing: no verdict is kept.
    if (env.stop.stop_requested()) {
      LOG_INFO("[Secim] yoklama durduruldu, kayit yazilmadi");
      std::unique_lock lock(g.lock);
      g.phase = Phase::NotProbed;
      return;
    }
    const std::uint64_t now = env.now_unix ? env.now_unix() : system_unix_seconds();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    LOG_INFO("[Secim] yoklama bitti: {} aday, {} ms", entries.size(), ms.count());
    store::Stored stored{current.key, now, {}};
    // The entries are copied for the file because the originals are moved into the selection
    // afterwards; swapping the two steps would save an empty list.
    for (const auto& e : entries) {
      stored.entries.push_back(store::StoredEntry{std::string(codec::wire_name(e.family)), e.candidate, e.outcome});
    }
    // A failed save is only logged. The outcomes are good for this run, so the selection is still
    // published below.
    if (auto saved = store::save(file, stored); !saved) {
      LOG_WARN("[Secim] kayit yazilamadi ({}): {}", file.string(), saved.error());
    }
    selection = Selection{current.key, std::move(entries), current.preferred_device, now, std::move(fixed_order)};
  }
  // Must come before the move into g.selection, which takes the contents away. Judging and logging
  // here also keeps that work outside the exclusive lock.
  for (const auto& line : summary_lines(*selection)) LOG_INFO("[Secim] {}", line);
  std::unique_lock lock(g.lock);
  g.selection = std::move(selection);
  g.phase = Phase::Ready;
}

void ensure(const std::filesystem::path& executable, const std::filesystem::path& file, bool force,
            std::stop_token stop) {
  EnsureEnv env;
  // executable and stop are captured by value, so the function does not depend on the caller's
  // arguments. The same token goes to the helper and to env.stop: one covers the probe in
  // progress, the other the steps between probes.
  env.probe = [executable, stop](CodecFamily family, std::string_view candidate) {
    return helper::probe(executable, family, candidate, kProbeLimit, stop);
  };
  env.stop = stop;
  ensure_with(file, force, env);
}

namespace {
// Starts false, so an executable has to opt in. Otherwise a program without the probe mode could
// be launched as its own probe child.
std::atomic<bool> probe_capable{false};
}  // namespace

void mark_probe_capable() { probe_capable.store(true); }

std::expected<std::filesystem::path, std::string> executable_path() {
  if (!probe_capable.load()) return std::unexpected(std::string("bu program yoklama kipini tasimiyor"));
  std::error_code ec;
  // The overload with an error code returns the failure instead of throwing, which lets callers
  // report it as text.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

// Failures end in the log, because nobody waits for a result: a thread that cannot start is caught
// here, and an unknown executable path is handled inside the thread. The encoder state then stays
// as it was.
void warm_up(rt::ThreadSet& threads) {
  try {
    threads.spawn("encoder-selection", [](std::stop_token stop) {
      auto exe = executable_path();
      if (!exe) {
        LOG_WARN("[Secim] calistirilabilir yolu okunamadi, yoklama atlandi: {}", exe.error());
        return;
      }
      ensure(*exe, base::config_dir() / kSelectionFile, false, stop);
    });
  } catch (const std::system_error& e) {
    LOG_WARN("[Secim] is parcacigi baslatilamadi: {}", e.what());
  }
}

std::expected<void, std::string> start_retest(rt::ThreadSet& threads, std::filesystem::path executable,
                                              std::function<void()> changed) {
  try {
    // The thread outlives this call, so it takes ownership of the path and the callback. A
    // successful return means only that the thread was started, not that the probe is done.
    const bool started = threads.spawn("encoder-selection-retest", [executable = std::move(executable),
                                                                     changed = std::move(changed)](std::stop_token stop) {
      ensure(executable, base::config_dir() / kSelectionFile, true, stop);
      // Runs on the retest thread once ensure has returned. An empty callback is allowed, and
      // after a stop it is skipped.
      if (changed && !stop.stop_requested()) changed();
    });
    if (!started) return std::unexpected(std::string("program kapaniyor"));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace talvenor::encoder::selection

// state.h only declares Parts, and its definition is in this file alone. Owner is therefore
// instantiated here, where the complete type is known.
template class talvenor::base::Owner<talvenor::encoder::selection::Parts>;
