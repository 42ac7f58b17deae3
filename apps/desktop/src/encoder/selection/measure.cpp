/*
 * Converts steps, measures and probe outcomes to JSON and back. measure_tree writes a Measure in
 * two forms: an ordered tree for storage and a plain one for the line a probe child prints.
 * Reading goes through static records that tie member names to struct fields, and read_outcome
 * picks its record by the "kind" text. Writers and records name the members separately, so a
 * change to one needs the same change in the other.
 */
#include "encoder/selection/measure.h"

#include "talvenor/json/read.h"
#include "talvenor/json/write.h"

#include <cmath>

namespace talvenor::encoder::selection::measure {

namespace {

// The index into kStepTexts is cast straight to Step, so the enumerators must count from 0 in the
// order of that table. step_text and step_from_str rest on the same match.
std::expected<Step, json::Error> read_step(const json::Value& v) {
  const auto index = json::read_variant(v, kStepTexts);
  if (!index) return std::unexpected(index.error());
  return static_cast<Step>(*index);
}

const json::Record<StepFailure>& failure_record() {
  // Built on the first call and shared afterwards; the language makes this initialization
  // thread-safe, so returning a reference is enough.
  static const json::Record<StepFailure> record{
      "struct StepFailure",
      {json::required("step", &StepFailure::step, read_step), json::required("error", &StepFailure::error)}};
  return record;
}

const json::Record<priority::CostPoint>& cost_point_record() {
  static const json::Record<priority::CostPoint> record{"struct CostPoint",
                                                        {json::required("width", &priority::CostPoint::width),
                                                         json::required("height", &priority::CostPoint::height),
                                                         json::required("ms_per_frame", &priority::CostPoint::ms_per_frame)}};
  return record;
}

// The names here must equal the ones measure_tree writes, since this record reads both the stored
// form and the child's measure line. Nested cost points and the failure go through their own
// records.
const json::Record<Measure>& measure_record() {
  static const json::Record<Measure> record{
      "struct Measure",
      {
          json::defaulted("opened", &Measure::opened),
          json::defaulted("hardware", &Measure::hardware),
          json::defaulted("gpu_input", &Measure::gpu_input),
          json::defaulted("open_ms", &Measure::open_ms),
          json::optional("fidelity_psnr_db", &Measure::fidelity_psnr_db),
          json::defaulted("fidelity_keyframe_bytes", &Measure::fidelity_keyframe_bytes),
          json::defaulted("target_kbps", &Measure::target_kbps),
          json::defaulted("moving_kbps", &Measure::moving_kbps),
          json::optional("moving_psnr_db", &Measure::moving_psnr_db),
          json::defaulted("moving_psnr_frames", &Measure::moving_psnr_frames),
          json::defaulted("encode_avg_ms", &Measure::encode_avg_ms),
          json::defaulted("encode_max_ms", &Measure::encode_max_ms),
          json::defaulted("rebitrate_max_ms", &Measure::rebitrate_max_ms),
          json::defaulted("capped_keyframe_bytes", &Measure::capped_keyframe_bytes),
          json::optional("capped_keyframe_decodes", &Measure::capped_keyframe_decodes),
          json::defaulted("capped_table_kbps", &Measure::capped_table_kbps),
          json::defaulted("capped_moving_kbps", &Measure::capped_moving_kbps),
          json::defaulted("quality_cost", &Measure::quality_cost,
                          json::sequence_of([](const json::Value& v) { return cost_point_record().read_object(v); })),
          json::optional("failed", &Measure::failed,
                         [](const json::Value& v) { return failure_record().read_object(v); }),
      }};
  return record;
}

// JSON has no NaN or infinity, so such a value is written as null. Widening keeps the exact float:
// 0.1f becomes 0.10000000149011612 as a double. The other form leaves the conversion to
// json::float32_as_double.
template <class J>
J float_value(float f, bool widened) {
  if (!std::isfinite(f)) return J(nullptr);
  return J(widened ? static_cast<double>(f) : json::float32_as_double(f));
}

// An absent value and a non-finite one both end as null, so a reader cannot tell them apart.
template <class J>
J optional_float(const std::optional<float>& f, bool widened) {
  return f ? float_value<J>(*f, widened) : J(nullptr);
}

// Both forms list the same members; the tree type decides their order.
template <class J>
J measure_tree(const Measure& m, bool widened) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the member
  // order of the stored text. nlohmann::json sorts by key, and there the order here has no effect.
  J out = J::object();
  out["opened"] = m.opened;
  out["hardware"] = m.hardware;
  out["gpu_input"] = m.gpu_input;
  out["open_ms"] = m.open_ms;
  out["fidelity_psnr_db"] = optional_float<J>(m.fidelity_psnr_db, widened);
  out["fidelity_keyframe_bytes"] = m.fidelity_keyframe_bytes;
  out["target_kbps"] = m.target_kbps;
  out["moving_kbps"] = m.moving_kbps;
  out["moving_psnr_db"] = optional_float<J>(m.moving_psnr_db, widened);
  out["moving_psnr_frames"] = m.moving_psnr_frames;
  out["encode_avg_ms"] = float_value<J>(m.encode_avg_ms, widened);
  out["encode_max_ms"] = m.encode_max_ms;
  out["rebitrate_max_ms"] = m.rebitrate_max_ms;
  out["capped_keyframe_bytes"] = m.capped_keyframe_bytes;
  out["capped_keyframe_decodes"] = m.capped_keyframe_decodes ? J(*m.capped_keyframe_decodes) : J(nullptr);
  out["capped_table_kbps"] = m.capped_table_kbps;
  out["capped_moving_kbps"] = m.capped_moving_kbps;
  // Starting from an array makes an empty quality_cost come out as [] and not as null.
  J points = J::array();
  for (const auto& p : m.quality_cost) {
    J point = J::object();
    point["width"] = p.width;
    point["height"] = p.height;
    point["ms_per_frame"] = float_value<J>(p.ms_per_frame, widened);
    points.push_back(std::move(point));
  }
  out["quality_cost"] = std::move(points);
  // The member is written in both cases, with null for no failure, so the set of top-level names
  // does not depend on the result.
  if (m.failed) {
    J failed = J::object();
    failed["step"] = std::string(step_text(m.failed->step));
    failed["error"] = m.failed->error;
    out["failed"] = std::move(failed);
  } else {
    out["failed"] = nullptr;
  }
  return out;
}

nlohmann::ordered_json optional_step(const std::optional<Step>& step) {
  return step ? nlohmann::ordered_json(std::string(step_text(*step))) : nlohmann::ordered_json(nullptr);
}

// A flat target for the record's member pointers; read_outcome copies its fields into a Crashed.
// An absent exit code stands for a child that did not exit normally or whose status could not be
// had.
struct CrashedBody {
  std::optional<Step> step;
  std::optional<std::int32_t> exit_code;
};
// Holds just what is stored of a timeout. The starved result that probe_command also puts into
// TimedOut is not written, so an outcome read back has that member's default.
struct TimedOutBody {
  std::optional<Step> step;
  std::uint32_t limit_ms = 0;
};

// The order must follow the alternatives of ProbeOutcome, because writing indexes this table with
// outcome.index(), and the case numbers in read_outcome must follow it too. A TimedOut has index
// 2, is written as "timed_out", and is read back by case 2.
constexpr std::array<std::string_view, 4> kKinds = {"finished", "crashed", "timed_out", "spawn_failed"};

}  // namespace

// The index is not checked, so the value must be a real Step; a number cast from elsewhere could
// read past the table.
std::string_view step_text(Step step) { return kStepTexts[static_cast<std::size_t>(step)]; }

// The match is exact, including case; a text outside the table gives nullopt, which lets
// parse_line move on without an error.
std::optional<Step> step_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kStepTexts.size(); ++i) {
    if (kStepTexts[i] == text) return static_cast<Step>(i);
  }
  return std::nullopt;
}

nlohmann::ordered_json to_stored_json(const Measure& m) { return measure_tree<nlohmann::ordered_json>(m, false); }

nlohmann::json to_value(const Measure& m) { return measure_tree<nlohmann::json>(m, true); }

nlohmann::ordered_json to_stored_json(const ProbeOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set first so that it leads the stored object; the members after it depend on the kind.
  out["kind"] = std::string(kKinds[outcome.index()]);
  if (const auto* f = std::get_if<Finished>(&outcome)) {
    out["measure"] = to_stored_json(f->measure);
  } else if (const auto* c = std::get_if<Crashed>(&outcome)) {
    out["step"] = optional_step(c->step);
    out["exit_code"] = c->exit_code ? nlohmann::ordered_json(*c->exit_code) : nlohmann::ordered_json(nullptr);
  } else if (const auto* t = std::get_if<TimedOut>(&outcome)) {
    out["step"] = optional_step(t->step);
    out["limit_ms"] = t->limit_ms;
  } else {
    // This branch takes whatever is left, which is SpawnFailed with the four kinds above. An
    // alternative added to the variant without its own branch would end here and make std::get
    // throw.
    out["error"] = std::get<SpawnFailed>(outcome).error;
  }
  return out;
}

std::expected<Measure, json::Error> read_measure(const json::Value& v) { return measure_record().read_object(v); }

std::expected<ProbeOutcome, json::Error> read_outcome(const json::Value& v) {
  // An absent or unknown kind returns its error here, before a record is chosen.
  const auto kind = json::find_variant(v, "kind", kKinds);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case 0: {
      // Each case keeps its own static record, built the first time that kind is read.
      static const json::Record<Finished> record{
          "struct variant ProbeOutcome::Finished",
          {json::required("measure", &Finished::measure, [](const json::Value& m) { return read_measure(m); })}};
      auto r = record.read_object(v);
      if (!r) return std::unexpected(r.error());
      return ProbeOutcome(std::move(*r));
    }
    case 1: {
      static const json::Record<CrashedBody> record{"struct variant ProbeOutcome::Crashed",
                                                    {json::optional("step", &CrashedBody::step, read_step),
                                                     json::optional("exit_code", &CrashedBody::exit_code)}};
      auto r = record.read_object(v);
      if (!r) return std::unexpected(r.error());
      return ProbeOutcome(Crashed{r->step, r->exit_code});
    }
    case 2: {
      static const json::Record<TimedOutBody> record{"struct variant ProbeOutcome::TimedOut",
                                                     {json::optional("step", &TimedOutBody::step, read_step),
                                                      json::required("limit_ms", &TimedOutBody::limit_ms)}};
      auto r = record.read_object(v);
      if (!r) return std::unexpected(r.error());
      return ProbeOutcome(TimedOut{r->step, r->limit_ms});
    }
    // Index 3, "spawn_failed", lands here; as the default it also makes every path of the switch
    // return.
    default: {
      static const json::Record<SpawnFailed> record{"struct variant ProbeOutcome::SpawnFailed",
                                                    {json::required("error", &SpawnFailed::error)}};
      auto r = record.read_object(v);
      if (!r) return std::unexpected(r.error());
      return ProbeOutcome(std::move(*r));
    }
  }
}

// Gives the object without a line feed, which print_line adds. The text must stay on one line,
// since the parent splits the output at line feeds before parsing.
std::string step_line(Step step) {
  nlohmann::json line = nlohmann::json::object();
  line["step"] = std::string(step_text(step));
  return json::write_compact(line);
}

std::string measure_line(const Measure& m) {
  nlohmann::json line = nlohmann::json::object();
  // The "measure" wrapper is what parse_line looks for to tell this line from a step. Line feeds
  // inside an error text are escaped in JSON strings, so they cannot split the line.
  line["measure"] = to_value(m);
  return json::write_compact(line);
}

}  // namespace talvenor::encoder::selection::measure
