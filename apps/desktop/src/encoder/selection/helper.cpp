/*
 * Runs one encoder measurement as a child process and reads its output back on the parent's side.
 * helper_main checks the arguments, ties its life to the parent's, then prints each step as it
 * begins and the measure at the end. print_line writes these as one JSON object per line on
 * standard output, the form parse_line accepts; the usage text and the log go to standard error.
 */
#include "encoder/selection/helper.h"

#include "encoder/selection/candidates.h"
#include "encoder/selection/probe.h"
#include "talvenor/json/parse.h"
#include "talvenor/log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <csignal>
#include <unistd.h>

namespace talvenor::encoder::selection::helper {

namespace {

std::optional<codec::CodecFamily> family_of(std::string_view word) {
  if (word == "h264") return codec::CodecFamily::H264;
  if (word == "h265" || word == "hevc") return codec::CodecFamily::H265;
  return std::nullopt;
}

const candidates::Candidate* find_candidate(codec::CodecFamily family, std::string_view id) {
  for (const auto& c : candidates::table(family)) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Whole lines only, flushed at once, so the parent sees each step as it begins.
void print_line(const std::string& line) {
  // The lock keeps a text and its line feed together when two threads print at once.
  static std::mutex out;
  std::lock_guard lock(out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool probe_log_wanted() {
  const char* raw = std::getenv("TALVENOR_PROBE_LOG");
  if (raw == nullptr) return false;
  // White space around the value is ignored, so " 1 " turns the log on, while "true" or "11" does
  // not.
  std::string_view s(raw);
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return false;
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1) == "1";
}

}  // namespace

void StderrLogger::write(std::string_view record) {
  std::fwrite(record.data(), 1, record.size(), stderr);
}

void StderrLogger::record(log::Level level, std::string_view, std::string_view message, std::string_view) {
  if (level == log::Level::Off || level > log::Level::Info) return;
  const std::string line = "[" + std::string(log::level_name(level)) + "] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<ProbeTarget> parse_args(const std::vector<std::string>& args) {
  // Arguments after the second are ignored.
  if (args.size() < 2) return std::nullopt;
  const auto family = family_of(args[0]);
  if (!family || find_candidate(*family, args[1]) == nullptr) return std::nullopt;
  return ProbeTarget{std::string(codec::wire_name(*family)), args[1]};
}

void helper_main(const std::vector<std::string>& args) {
  const auto target = parse_args(args);
  if (!target) {
    std::fprintf(stderr, "kullanim: %s <h264|h265> <aday>\n", "--encoder-probe");
    std::fflush(stderr);
    std::_Exit(2);
  }
  // A probe outlives no parent: its result would have nobody to read it.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. One that died earlier has left
  // this process to init, whose pid is 1, so this check must come second.
  if (::getppid() == 1) std::_Exit(1);
  if (probe_log_wanted()) {
    (void)log::install(std::make_unique<StderrLogger>(), log::Filter::parse("info"));
  }
  // Both dereferences rely on parse_args having found this family and candidate, and on family_of
  // accepting what wire_name returned.
  const auto family = *family_of(target->family);
  const candidates::Candidate& candidate = *find_candidate(family, target->candidate);
  const auto m = probe::run(family, candidate, [](measure::Step step) { print_line(measure::step_line(step)); });
  print_line(measure::measure_line(m));
  // _Exit does not flush stdio buffers. print_line has already flushed standard output, so
  // standard error is left.
  std::fflush(stderr);
  // Encoder libraries may keep threads of their own; nothing is left to tear down.
  std::_Exit(0);
}

std::optional<Line> parse_line(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto value = json::parse(text, options);  // surrounding white space is allowed
  if (!value || !value->is_object()) return std::nullopt;
  // A known step wins over a measure in the same object; an unknown step text falls through to the
  // measure check.
  if (const json::Value* step = value->find("step"); step != nullptr && step->is_string()) {
    if (auto s = measure::step_from_str(step->as_string())) return Line(*s);
  }
  if (const json::Value* m = value->find("measure"); m != nullptr) {
    auto measure = measure::read_measure(*m);
    if (!measure) return std::nullopt;
    return Line(std::move(*measure));
  }
  return std::nullopt;
}

}  // namespace talvenor::encoder::selection::helper
