// Encoder selection: wall time of one probe child per candidate and of the
// whole selection, and the encode cost each probe records next to the cost
// encoder_cost_bench measures for the same encoder (balanced mode, a moving
// pattern, 1920x1080 at 30 fps, 8000 kbit/s).

#include <fmt/format.h>
#include "talvenor/built_path.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder/selection/candidates.h"
#include "encoder/selection/helper.h"
#include "encoder/selection/selection.h"
#include "encoder_pattern.h"

namespace {

using talvenor::bench::pattern_bgra;
using talvenor::codec::CodecFamily;
using talvenor::encoder::EncoderParams;
namespace selection = talvenor::encoder::selection;
using Clock = std::chrono::steady_clock;

// The same count as in encoder_cost_bench, one untimed frame and 39 timed, so that the two
// benches' figures can be set side by side.
constexpr int kFrames = 40;

// Opens the candidate inside this process, without a probe child, and times the encodes that
// follow an untimed first frame. Gives -1 when the candidate does not open, which cell prints as a
// dash.
double cost_bench_ms(const selection::candidates::Candidate& c, CodecFamily family,
                     const std::vector<std::vector<std::uint8_t>>& frames) {
  EncoderParams p;
  p.width = 1920;
  p.height = 1080;
  p.fps = 30;
  p.quality = 80;
  p.bitrate_kbps = 8000;
  p.gop = 2147483647;
  p.family = family;
  auto codec = c.create(p);
  if (!codec) return -1;
  codec->encode_bgra(frames[0], 1920, 1080, 1920 * 4, 0);
  const auto start = Clock::now();
  for (int i = 1; i < kFrames; ++i) codec->encode_bgra(frames[static_cast<std::size_t>(i)], 1920, 1080, 1920 * 4, 0);
  const std::chrono::duration<double, std::milli> took = Clock::now() - start;
  return took.count() / (kFrames - 1);
}

std::string cell(double ms) { return ms < 0 ? std::string("-") : fmt::format("{:.2f}", ms); }

std::string kind_of(const talvenor::encoder::selection::measure::ProbeOutcome& o) {
  // Indexed by the number of the variant's active alternative, so the words must keep the order of
  // ProbeOutcome's alternatives, and a new alternative needs a word here.
  constexpr const char* kKinds[] = {"finished", "crashed", "timed_out", "spawn_failed"};
  return kKinds[o.index()];
}

}  // namespace

int main() {
  // The probes are given the built program's path, not the path of this bench.
  const std::filesystem::path exe = TALVENOR_BIN;
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(pattern_bgra(1920, 1080, i));

  fmt::print("{:<6} {:<12} {:>10} {:<9} {:>15} {:>17} {:>16}\n", "family", "candidate", "probe ms", "outcome",
             "probe 720p ms", "probe 1080p ms", "cost bench ms");
  double total = 0;
  for (CodecFamily family : {CodecFamily::H264, CodecFamily::H265}) {
    for (const auto& c : selection::candidates::table(family)) {
      const auto start = Clock::now();
      const auto outcome = selection::helper::probe(exe, family, c.id, selection::kProbeLimit);
      const std::chrono::duration<double, std::milli> took = Clock::now() - start;
      // Only the probe is summed. The in-process cost run happens later, while the row is being
      // printed, and so stays out of both took and total.
      total += took.count();
      // Both stay at -1, and print as a dash, unless the child finished. Even then hd needs an
      // encoder that opened, and fhd needs a 1920x1080 entry among the recorded costs.
      double hd = -1, fhd = -1;
      if (const auto* f = std::get_if<selection::measure::Finished>(&outcome)) {
        if (f->measure.opened) hd = f->measure.encode_avg_ms;
        for (const auto& p : f->measure.quality_cost) {
          if (p.width == 1920 && p.height == 1080) fhd = p.ms_per_frame;
        }
      }
      fmt::print("{:<6} {:<12} {:>10.0f} {:<9} {:>15} {:>17} {:>16}\n", talvenor::codec::wire_name(family),
                 c.id, took.count(), kind_of(outcome), cell(hd), cell(fhd), cell(cost_bench_ms(c, family, frames)));
    }
  }
  fmt::print("sum of the four probes: {:.0f} ms\n", total);

  // The process id keeps the stored selection of this run apart from that of another bench running
  // at the same time.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("encsel-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto start = Clock::now();
  selection::ensure(exe, dir / "encoder_selection.json", true);
  const std::chrono::duration<double, std::milli> whole = Clock::now() - start;
  fmt::print("whole selection (ensure, probing and storing): {:.0f} ms\n", whole.count());
  // Reads the selection out of the shared state after ensure has run, so this loop cannot move
  // above that call.
  for (const auto& line : selection::summary_lines(*selection::state().selection)) fmt::print("  {}\n", line);
  std::filesystem::remove_all(dir);
  return 0;
}
