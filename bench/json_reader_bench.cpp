// The strict reader against plain nlohmann::json::parse on a control message of
// typical size: a screen-share request with a nested capabilities object.
// Prints both times and the ratio (ours / nlohmann) at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/json/parse.h"
#include "talvenor/json/read.h"

namespace {

namespace json = talvenor::json;

// Adjacent raw literals join into one string with no whitespace between the pieces. All three
// benchmarks parse this same text, which keeps their times comparable.
const std::string kMessage = R"({"type":"startScreenShare","monitor":1,"quality":85,"fps":60,)"
                             R"("maxWidth":1920,"maxHeight":1080,"scale":1.25,"codec":"h264",)"
                             R"("accurateColors":false,"audio":true,"showCursor":true,)"
                             R"("bitrateKbps":8000,"capabilities":{"codecs":["h264","h265",)"
                             R"("jpeg"],"preferredCodec":"h264","deviceType":"desktop",)"
                             R"("os":"linux","preferDataChannel":false,"transport":"videotrack",)"
                             R"("retransmit":true,"lossTolerant":["jpeg"],"cursorPosition":true,)"
                             R"("drawsCursor":false,"dcCodecs":["jpeg"],"audio":true,)"
                             R"("audioOnDemand":false,"textFocus":true,"hostState":true}})";

// kMessage sets every member, so reading it exercises each field of the record. The std::optional
// members can tell an absent value from a set one; the plain ones start from the initialisers
// given here.
struct Capabilities {
  std::optional<std::vector<std::string>> codecs;
  std::optional<std::string> preferred_codec;
  std::string device_type = "desktop";
  std::string os = "unknown";
  bool prefer_data_channel = false;
  std::optional<std::string> transport;
  bool retransmit = true;
  std::vector<std::string> loss_tolerant;
  bool cursor_position = false;
  bool draws_cursor = false;
  std::optional<std::vector<std::string>> dc_codecs;
  bool audio = false;
  bool audio_on_demand = false;
  bool text_focus = false;
  bool host_state = false;
};

// The message's "type" key has no member here and no entry in kShareRequest. quality is 8 bits
// wide, so 85 fits and 255 is the largest value it can hold.
struct ShareRequest {
  std::optional<std::uint32_t> monitor;
  std::optional<std::uint8_t> quality;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
  std::optional<double> scale;
  std::optional<std::string> codec;
  bool accurate_colors = false;
  bool audio = false;
  bool show_cursor = true;
  std::optional<std::uint64_t> bitrate_kbps;
  std::optional<Capabilities> capabilities;
};

using C = Capabilities;
// Pairs each camelCase key with its member: std::optional members go through json::optional, plain
// members through json::defaulted. A new member needs an entry here as well as in the struct.
const json::Record<Capabilities> kCapabilities{
    "struct Capabilities",
    {json::optional("codecs", &C::codecs), json::optional("preferredCodec", &C::preferred_codec),
     json::defaulted("deviceType", &C::device_type), json::defaulted("os", &C::os),
     json::defaulted("preferDataChannel", &C::prefer_data_channel),
     json::optional("transport", &C::transport), json::defaulted("retransmit", &C::retransmit),
     json::defaulted("lossTolerant", &C::loss_tolerant),
     json::defaulted("cursorPosition", &C::cursor_position),
     json::defaulted("drawsCursor", &C::draws_cursor), json::optional("dcCodecs", &C::dc_codecs),
     json::defaulted("audio", &C::audio), json::defaulted("audioOnDemand", &C::audio_on_demand),
     json::defaulted("textFocus", &C::text_focus), json::defaulted("hostState", &C::host_state)}};

using S = ShareRequest;
// Refers to kCapabilities through std::cref rather than copying it, so that record must be defined
// above this one: globals in one source file are constructed in order of definition and destroyed
// in reverse.
const json::Record<ShareRequest> kShareRequest{
    "struct variant ClientMessage::StartScreenShare",
    {json::optional("monitor", &S::monitor), json::optional("quality", &S::quality),
     json::optional("fps", &S::fps), json::optional("maxWidth", &S::max_width),
     json::optional("maxHeight", &S::max_height), json::optional("scale", &S::scale),
     json::optional("codec", &S::codec), json::defaulted("accurateColors", &S::accurate_colors),
     json::defaulted("audio", &S::audio), json::defaulted("showCursor", &S::show_cursor),
     json::optional("bitrateKbps", &S::bitrate_kbps),
     json::optional("capabilities", &S::capabilities, std::cref(kCapabilities))}};

// The value is destroyed at the end of each iteration, so the time covers freeing the tree as well
// as building it.
void strict_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(kMessage);
    benchmark::DoNotOptimize(v);
  }
  // Total bytes over the whole run; the library divides by the elapsed time to print a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}

// Adds the conversion into ShareRequest to the work of strict_parse, so the difference between the
// two times is roughly the cost of the record reader.
void strict_parse_and_read(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(kMessage);
    if (!v) {
      // SkipWithError does not leave the loop by itself, hence the break. The run is then marked
      // as failed, and SummaryReporter leaves it out of the ratios.
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    auto message = kShareRequest.read_object(*v);
    if (!message) {
      state.SkipWithError(message.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}

// The baseline of the summary: without a time for this benchmark no ratio is printed.
void nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(kMessage);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}

// All three must keep the nanosecond unit: the reporter stores times in each benchmark's own unit,
// and the summary labels them ns and divides them without converting.
BENCHMARK(strict_parse)->Unit(benchmark::kNanosecond);
BENCHMARK(strict_parse_and_read)->Unit(benchmark::kNanosecond);
BENCHMARK(nlohmann_parse)->Unit(benchmark::kNanosecond);

// Console output as usual, plus the real time per run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Runs after each benchmark finishes. The base class call keeps the normal console table.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and median; only real
      // iteration runs are kept. Repeated runs share one key, so the last one's time stands.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Keyed by the bare function name, which is what summary() looks up; renaming a benchmark
      // function means changing the strings there too.
      nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }

  // Call it after the benchmarks have run. The ratio is ours over theirs, so below 1 the strict
  // reader is faster: 3000 ns against 2000 ns prints 1.50.
  void summary() const {
    const auto find = [&](const std::string& name) -> std::optional<double> {
      auto it = nanoseconds_.find(name);
      if (it == nanoseconds_.end()) return std::nullopt;
      return it->second;
    };
    const auto theirs = find("nlohmann_parse");
    // The baseline may be missing, for instance when a command-line filter excluded it; then
    // nothing is printed.
    if (!theirs) return;
    fmt::print("\nmessage: {} bytes\n", kMessage.size());
    fmt::print("nlohmann::json::parse          {:10.1f} ns\n", *theirs);
    for (const char* ours : {"strict_parse", "strict_parse_and_read"}) {
      // Either of our benchmarks may be absent on its own; its row is simply left out.
      if (const auto t = find(ours)) {
        fmt::print("{:<30} {:10.1f} ns   ratio ours/nlohmann {:.2f}\n", ours, *t, *t / *theirs);
      }
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

// Initialize removes the flags it knows from argv, so whatever remains is reported as unrecognised
// and ends the program with 1. The reporter has to outlive the run, since summary() reads the
// times collected during it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
