/*
 * Turns stored probe outcomes into verdicts and puts the candidates in the order they are tried.
 * judge finds the entry, maps a crash, a timeout or a failed spawn straight to an unusable reason,
 * and hands a finished run to judge_measure. order then ranks rows that carry such verdicts, and
 * recommend takes the head of that order. No state is kept, but a Judged points into the caller's
 * entries, which must outlive it.
 */
#include "encoder/selection/verdict.h"

#include <algorithm>

namespace talvenor::encoder::selection::verdict {

namespace {

std::string with_step(std::string_view head, const std::optional<measure::Step>& step) {
  std::string out(head);
  out += step ? measure::step_text(*step) : std::string_view("-");
  return out;
}

Unusable unusable(Reason::Kind kind, std::optional<measure::Step> step = std::nullopt) {
  return Unusable{Reason{kind, step}};
}

// A lower rank is tried earlier. Kind 2 depends on the device: with preferred device 5, a hardware
// row on device 5 gets 0 and one on device 3 gets 1; with no preference both get 1.
int rank(const Row& row, std::optional<std::uint32_t> preferred_device) {
  if (!row.hardware) return 2;
  if (row.candidate_kind == 0 || row.candidate_kind == 1) return 0;
  if (row.candidate_kind == 2 && preferred_device) return row.candidate_device == *preferred_device ? 0 : 1;
  return 1;
}

}  // namespace

std::string Reason::code() const {
  switch (kind) {
    case Kind::Crashed: return with_step("crashed:", step);
    case Kind::TimedOut: return with_step("timed_out:", step);
    case Kind::StepFailed: return with_step("step_failed:", step);
    case Kind::EmptyPicture: return "empty_picture";
    case Kind::BudgetCollapse: return "budget_collapse";
    case Kind::RateIgnored: return "rate_ignored";
    case Kind::BitrateChangeStall: return "bitrate_change_stall";
    case Kind::CorruptKeyframe: return "corrupt_keyframe";
    case Kind::NotMeasured: break;
  }
  return "not_measured";
}

Verdict judge_measure(const measure::Measure& m) {
  using K = Reason::Kind;
  // The first failing test names the reason, so the order of the tests matters. A candidate that
  // never opened is unavailable, not unusable, and therefore stays in order's result.
  if (!m.opened) return Unavailable{};
  if (m.failed) return unusable(K::StepFailed, m.failed->step);
  // A missing PSNR counts as a failure; exactly 20.0 passes.
  if (!m.fidelity_psnr_db || *m.fidelity_psnr_db < 20.0f) return unusable(K::EmptyPicture);
  if (!m.capped_keyframe_decodes.value_or(false)) return unusable(K::CorruptKeyframe);
  if (m.rebitrate_max_ms > 1000) return unusable(K::BitrateChangeStall);
  // The zero test comes first to keep the division off a zero target. With a target of 8000, 1999
  // fails and 2000, exactly a quarter, passes.
  if (m.target_kbps == 0 ||
      static_cast<float>(m.moving_kbps) / static_cast<float>(m.target_kbps) < 0.25f) {
    return unusable(K::BudgetCollapse);
  }
  // A zero table rate skips this test. With 1000 in the table, 6000 still passes and 6001 does
  // not.
  if (m.capped_table_kbps != 0 &&
      static_cast<float>(m.capped_moving_kbps) / static_cast<float>(m.capped_table_kbps) > 6.0f) {
    return unusable(K::RateIgnored);
  }
  return Usable{};
}

Judged judge(std::string_view candidate, codec::CodecFamily family, std::span<const Entry> entries) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.family == family && e.candidate == candidate; });
  if (it == entries.end()) return {unusable(Reason::Kind::NotMeasured), nullptr};
  const measure::ProbeOutcome& outcome = it->outcome;
  if (const auto* c = std::get_if<measure::Crashed>(&outcome)) return {unusable(Reason::Kind::Crashed, c->step), &outcome};
  if (const auto* t = std::get_if<measure::TimedOut>(&outcome)) return {unusable(Reason::Kind::TimedOut, t->step), &outcome};
  if (std::holds_alternative<measure::SpawnFailed>(outcome)) return {unusable(Reason::Kind::NotMeasured), &outcome};
  // std::get throws unless Finished is held, so a new kind of outcome needs its own branch above.
  return {judge_measure(std::get<measure::Finished>(outcome).measure), &outcome};
}

// A finished run that did not open falls back to the kind, as a null outcome does.
bool row_hardware(std::uint32_t kind, const measure::ProbeOutcome* outcome) {
  if (outcome != nullptr) {
    if (const auto* f = std::get_if<measure::Finished>(outcome); f && f->measure.opened) return f->measure.hardware;
  }
  return kind != 3;
}

std::vector<std::size_t> order(std::span<const Row> rows, std::optional<std::uint32_t> preferred_device) {
  std::vector<std::size_t> usable;
  std::vector<std::size_t> unavailable;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::holds_alternative<Usable>(rows[i].verdict)) usable.push_back(i);
    if (std::holds_alternative<Unavailable>(rows[i].verdict)) unavailable.push_back(i);
  }
  // The sort must be stable: rows of equal rank keep their index order.
  std::stable_sort(usable.begin(), usable.end(), [&](std::size_t a, std::size_t b) {
    return rank(rows[a], preferred_device) < rank(rows[b], preferred_device);
  });
  usable.insert(usable.end(), unavailable.begin(), unavailable.end());
  return usable;
}

std::optional<std::size_t> recommend(std::span<const Row> rows, std::optional<std::uint32_t> preferred_device) {
  const auto ordered = order(rows, preferred_device);
  // Usable rows come first, so a front row that is not usable means there is none.
  if (ordered.empty() || !std::holds_alternative<Usable>(rows[ordered.front()].verdict)) return std::nullopt;
  return ordered.front();
}

}  // namespace talvenor::encoder::selection::verdict
