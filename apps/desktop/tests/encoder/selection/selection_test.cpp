// The selection's state, its stored file, its order for creating encoders,
// and what it reports.
#include "../../support/contract_check.h"
#include "talvenor/built_path.h"
#include "encoder/direct/x265_codec.h"
#include "encoder/ffmpeg/ffmpeg_codec.h"
#include "encoder/selection/candidates.h"
#include "encoder/selection/helper.h"
#include "encoder/selection/selection.h"
#include "encoder/selection/state.h"
#include "encoder/selection/store.h"
#include "process.h"
#include "talvenor/log/testing.h"
#include "video_check.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace talvenor::encoder::selection {
namespace {

using measure::Measure;
using measure::ProbeOutcome;

// Fields are set so that every limit in the verdict is met: 3000/4000 kbps is 0.75 of the target,
// 2100/2000 is 1.05 times the capped table, and 40 dB is well over the floor. Several expected
// summary strings below spell out these values, so a changed number here has to be changed there
// too.
Measure usable_measure(float moving_psnr = 35.0f) {
  Measure m;
  m.opened = true;
  m.fidelity_psnr_db = 40.0f;
  m.capped_keyframe_decodes = true;
  m.target_kbps = 4000;
  m.moving_kbps = 3000;
  m.moving_psnr_db = moving_psnr;
  m.encode_avg_ms = 2.5f;
  m.capped_table_kbps = 2000;
  m.capped_moving_kbps = 2100;
  return m;
}

// Each test drives ensure_with() with a faked machine key, clock and probe, then reads the outcome
// through state(), report() or the stored file. Those functions take no state argument, so what
// they read is shared, and probe_state has to start each test as not probed.
class SelectionTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early, but TearDown still runs, so an override set by one
  // test can't steer candidate creation in the next.
  void TearDown() override {
    ::unsetenv(helper::kHwEncoderVariable);
    ::unsetenv(priority::kPriorityVariable);
  }

  // Probes answer from `outcomes` by "family/id" and are counted.
  EnsureEnv env(std::string key = "s5|linux|0.1.15|m/12") {
    // The probe lambda holds this, so the returned environment must not outlive the fixture. The
    // key is copied into its lambda.
    EnsureEnv e;
    e.machine = [key] { return machine::Current{key, std::nullopt}; };
    e.now_unix = [] { return std::uint64_t{1700000000}; };
    e.probe = [this](CodecFamily family, std::string_view id) -> ProbeOutcome {
      // Counted before the hook runs, so a hook that reads probes sees the current probe included:
      // 2 means the second one is under way.
      ++probes;
      const std::string name = std::string(codec::wire_name(family)) + "/" + std::string(id);
      if (during_probe) during_probe();
      // A candidate without an entry in outcomes passes as usable, so a test lists only the ones
      // that should behave differently.
      if (auto it = outcomes.find(name); it != outcomes.end()) return it->second;
      return measure::Finished{usable_measure()};
    };
    return e;
  }

  State probe_state;  // not probed at each test's start
  test::TempDir dir;
  // The cfg directory is not created here, so saving has to create it. The initializer reads dir,
  // which must therefore stay declared above this member.
  std::filesystem::path file = dir.path() / "cfg" / "encoder_selection.json";
  std::map<std::string, ProbeOutcome> outcomes;
  std::function<void()> during_probe;
  // A running total over the whole test, never reset between calls of ensure_with().
  int probes = 0;
};

TEST_F(SelectionTest, FirstRunProbesAndStoresThenTheSameKeyReuses) {
  log::testing::CaptureLogs logs("info");
  std::vector<nlohmann::json> reports;
  // The hook runs inside a probe, so it records what a reader of the report sees in the middle of
  // a run.
  during_probe = [&] { reports.push_back(report()); };
  EXPECT_EQ(report().dump(), R"({"families":[],"status":"unknown"})");
  ensure_with(file, false, env());
  // Two families with two candidates each make four probes in a full run.
  EXPECT_EQ(probes, 4);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].dump(), R"({"families":[],"status":"probing"})");
  EXPECT_TRUE(logs.contains("[Secim] yoklama bitti: 4 aday"));
  const auto stored = store::load(file);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->machine_key, "s5|linux|0.1.15|m/12");
  EXPECT_EQ(stored->probed_at_unix, 1700000000u);
  // Entries are stored in probing order, H.264 before H.265 and the FFmpeg candidate first within
  // each family.
  ASSERT_EQ(stored->entries.size(), 4u);
  EXPECT_EQ(stored->entries[0].family, "h264");
  EXPECT_EQ(stored->entries[0].candidate, "x264-ffmpeg");
  EXPECT_EQ(stored->entries[3].candidate, "x265");
  EXPECT_EQ(state().phase, Phase::Ready);

  during_probe = nullptr;
  // The key matches the stored one and all four pairs are there, so the count stays at 4.
  ensure_with(file, false, env());
  EXPECT_EQ(probes, 4);
  EXPECT_TRUE(logs.contains("[Secim] kayit gecerli (4 aday), yoklama atlandi"));
  // A changed system version probes again; so does a retest.
  ensure_with(file, false, env("s5|linux|0.1.15|m/13"));
  EXPECT_EQ(probes, 8);
  // The key now matches the file again. Only the true argument, which forces a retest, takes the
  // count from 8 to 12.
  ensure_with(file, true, env("s5|linux|0.1.15|m/13"));
  EXPECT_EQ(probes, 12);
}

// The program ending during a first probe: nothing measured is kept, and the
// next start probes afresh.
TEST_F(SelectionTest, AStopDuringTheProbeStoresNothing) {
  // The stop is requested while the second probe runs. That probe still returns its outcome, but
  // the third is not begun, and the phase goes back to NotProbed instead of staying at probing.
  std::stop_source stop;
  during_probe = [&] {
    if (probes == 2) stop.request_stop();
  };
  EnsureEnv stopped = env();
  stopped.stop = stop.get_token();
  ensure_with(file, false, stopped);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(state().phase, Phase::NotProbed);
  EXPECT_FALSE(std::filesystem::exists(file));

  during_probe = nullptr;
  ensure_with(file, false, env());
  // 2 + 4: the two outcomes measured before the stop are not reused.
  EXPECT_EQ(probes, 6);
  EXPECT_EQ(state().phase, Phase::Ready);
}

// A matching key is not enough to reuse a file. Every family and candidate pair must be present,
// under the family word that the store itself writes.
TEST_F(SelectionTest, StoredFileMissingAPairOrDamagedIsNotReused) {
  log::testing::CaptureLogs logs("info");
  store::Stored partial{"s5|linux|0.1.15|m/12", 5, {}};
  partial.entries.push_back({"h264", "x264-ffmpeg", measure::Finished{usable_measure()}});
  partial.entries.push_back({"h264", "x264", measure::Finished{usable_measure()}});
  // Four entries are saved, but this one leaves the pair h265/x265-ffmpeg without a result. All
  // four candidates are then probed, not just the missing one.
  partial.entries.push_back({"hevc", "x265-ffmpeg", measure::Finished{usable_measure()}});  // not the stored word
  partial.entries.push_back({"h265", "x265", measure::Finished{usable_measure()}});
  ASSERT_TRUE(store::save(file, partial).has_value());
  ensure_with(file, false, env());
  EXPECT_EQ(probes, 4);

  { std::ofstream(file, std::ios::trunc) << "{ not json"; }
  // The unreadable file is kept beside the original under a .bad name, and the new results are
  // written to the usual path.
  ensure_with(file, false, env());
  EXPECT_EQ(probes, 8);
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".bad"));
  EXPECT_TRUE(store::load(file).has_value());
  EXPECT_TRUE(logs.contains(".bad olarak saklandi"));
}

// Extra entries don't spoil a file that holds all the needed pairs. Those with an unknown family
// or candidate are dropped as it is read back.
TEST_F(SelectionTest, ReusedFileDropsEntriesOfUnknownCandidates) {
  store::Stored stored{"s5|linux|0.1.15|m/12", 9, {}};
  for (std::string family : {"h264", "h265"}) {
    for (const auto& c : candidates::table(family == "h264" ? CodecFamily::H264 : CodecFamily::H265)) {
      stored.entries.push_back({family, std::string(c.id), measure::Finished{usable_measure()}});
    }
  }
  stored.entries.push_back({"av1", "x264", measure::Finished{usable_measure()}});
  stored.entries.push_back({"h264", "videocore", measure::Finished{usable_measure()}});
  // The word "hevc" is understood when entries are filtered, though it does not count towards the
  // required pairs. Of the seven entries saved, av1 and videocore go and five stay.
  stored.entries.push_back({"hevc", "x265", measure::Crashed{measure::Step::Open, std::nullopt}});
  ASSERT_TRUE(store::save(file, stored).has_value());
  ensure_with(file, false, env());
  EXPECT_EQ(probes, 0);
  const auto s = state();
  ASSERT_TRUE(s.selection.has_value());
  EXPECT_EQ(s.selection->entries.size(), 5u);  // the four pairs and the "hevc" one
  // The time comes from the file, not from the fake clock, because nothing was probed.
  EXPECT_EQ(s.selection->probed_at_unix, 9u);
}

// The outcomes cover an unavailable, a timed-out and two usable candidates, so one run shows how
// each kind appears in the order, the log summary and the report.
TEST_F(SelectionTest, ReportOrderAndSummary) {
  // A default Measure was never opened, which gives "unavailable" and not "unusable".
  Measure unopened;
  outcomes["h264/x264-ffmpeg"] = measure::Finished{unopened};
  outcomes["h265/x265-ffmpeg"] = measure::TimedOut{measure::Step::QualityCost, 20000};
  Measure costed = usable_measure(33.3f);
  // The first cost has two decimals to show the rounding in the summary: 14.04 is printed as
  // 14.0ms.
  costed.quality_cost = {{1920, 1080, 14.04f}, {2560, 1440, 25.0f}};
  outcomes["h265/x265"] = measure::Finished{costed};
  ensure_with(file, false, env());
  const auto s = state();
  ASSERT_TRUE(s.selection.has_value());

  const auto ids = [](const std::vector<candidates::Candidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.emplace_back(c.id);
    return out;
  };
  // An unavailable candidate stays in the order behind the usable one, while an unusable one is
  // left out, as the next line shows for H.265.
  EXPECT_EQ(ids(order_for(*s.selection, CodecFamily::H264)), (std::vector<std::string>{"x264", "x264-ffmpeg"}));
  EXPECT_EQ(ids(order_for(*s.selection, CodecFamily::H265)), (std::vector<std::string>{"x265"}));
  EXPECT_EQ(recommended(*s.selection, CodecFamily::H264), "x264");
  EXPECT_EQ(ids(*creation_order(CodecFamily::H265)), (std::vector<std::string>{"x265"}));
  // No value means that there is no measured order for this family. That differs from an empty
  // order, which means that every candidate was ruled out.
  EXPECT_EQ(creation_order(CodecFamily::Jpeg), std::nullopt);

  const auto lines = summary_lines(*s.selection);
  // One line for each of the two families, then one that compares the recommended candidate of
  // each.
  ASSERT_EQ(lines.size(), 3u);
  // The order after "sira=" is the order for creation, while the bracketed details keep the order
  // of the candidate table. That is why x264 leads the first list and x264-ffmpeg the second.
  EXPECT_EQ(lines[0],
            "h264: onerilen=x264 sira=x264>x264-ffmpeg | x264-ffmpeg[yok] x264[saglam yazilim psnr=40dB "
            "hareket=35.0dB hiz=3000/4000kbps kodlama=2.5ms degisim=0ms mobil: tamkare=0B hiz=2100/2000kbps]");
  EXPECT_EQ(lines[1],
            "h265: onerilen=x265 sira=x265 | x265-ffmpeg[KULLANILAMAZ timed_out:quality_cost] x265[saglam yazilim "
            "psnr=40dB hareket=33.3dB hiz=3000/4000kbps kodlama=2.5ms degisim=0ms mobil: tamkare=0B "
            "hiz=2100/2000kbps kalite-oncelikli: 1920x1080=14.0ms 2560x1440=25.0ms]");
  EXPECT_EQ(lines[2],
            "aile kiyasi: h264 x264 hareket=35.0dB hiz=3000/4000kbps kodlama=2.5ms | h265 x265 hareket=33.3dB "
            "hiz=3000/4000kbps kodlama=2.5ms");

  const auto r = report();
  EXPECT_TRUE(test_contract::no_problems(test_contract::answer_problems("encoder_selection_report", r)));
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["machine_key"], "s5|linux|0.1.15|m/12");
  EXPECT_EQ(r["probed_at_unix"], 1700000000u);
  ASSERT_EQ(r["families"].size(), 2u);
  const auto& h264 = r["families"][0];
  EXPECT_EQ(h264["family"], "h264");
  EXPECT_EQ(h264["recommended"], "x264");
  // The report also keeps table order, so index 0 is the unavailable candidate and not the
  // recommended one. Comparing text works because nlohmann::json sorts object keys by name.
  EXPECT_EQ(h264["candidates"][0].dump(),
            R"x({"hardware":true,"id":"x264-ffmpeg","label":"x264 (FFmpeg)","measure":null,"reason":null,)x"
            R"x("status":"unavailable","zero_copy":true})x");
  EXPECT_EQ(h264["candidates"][1]["status"], "recommended");
  EXPECT_EQ(h264["candidates"][1]["measure"]["moving_kbps"], 3000);
  const auto& h265 = r["families"][1];
  EXPECT_EQ(h265["candidates"][0]["status"], "unusable");
  EXPECT_EQ(h265["candidates"][0]["reason"], "timed_out:quality_cost");
  EXPECT_EQ(h265["candidates"][0]["hardware"], true);  // no measure: only software kinds say false
}

// The concrete class of the returned encoder shows which candidate was chosen, so each check casts
// to the expected class and wants a non-null result.
TEST_F(SelectionTest, CreateFirstFollowsTheMeasuredOrderUnlessOverridden) {
  const auto params = [](CodecFamily family) { return testing::encoder_params(64, 64, 1500, family); };
  // Not ready: the fixed order, FFmpeg first.
  EXPECT_NE(dynamic_cast<ffmpeg::FfmpegCodec*>(candidates::create_first(CodecFamily::H265, params(CodecFamily::H265)).get()),
            nullptr);
  // With the FFmpeg candidate ruled out for H.265, the measured order holds only the direct x265
  // encoder.
  outcomes["h265/x265-ffmpeg"] = measure::Crashed{measure::Step::Moving, std::nullopt};
  ensure_with(file, false, env());
  EXPECT_NE(dynamic_cast<direct::x265_codec::H265Codec*>(
                candidates::create_first(CodecFamily::H265, params(CodecFamily::H265)).get()),
            nullptr);
  ::setenv(helper::kHwEncoderVariable, " \t", 1);
  // A value of nothing but blanks counts as unset, so the measured order still applies.
  EXPECT_NE(dynamic_cast<direct::x265_codec::H265Codec*>(
                candidates::create_first(CodecFamily::H265, params(CodecFamily::H265)).get()),
            nullptr);
  ::setenv(helper::kHwEncoderVariable, "1", 1);
  // With "1" set, the FFmpeg encoder is created even though its probe crashed: the variable
  // overrules the verdict.
  EXPECT_NE(dynamic_cast<ffmpeg::FfmpegCodec*>(candidates::create_first(CodecFamily::H265, params(CodecFamily::H265)).get()),
            nullptr);
  ::unsetenv(helper::kHwEncoderVariable);
  // Every candidate unusable: no encoder, and no untested fallback.
  outcomes["h264/x264-ffmpeg"] = measure::Crashed{std::nullopt, 2};
  outcomes["h264/x264"] = measure::SpawnFailed{"no"};
  // The retest has to be forced. The stored key still matches, so otherwise the earlier usable
  // results for H.264 would be read back and the new outcomes never asked for.
  ensure_with(file, true, env());
  EXPECT_EQ(candidates::create_first(CodecFamily::H264, params(CodecFamily::H264)), nullptr);
  EXPECT_EQ(candidates::create_first(CodecFamily::Jpeg, params(CodecFamily::Jpeg)), nullptr);
}

// A busy first start: the real probe children of H.264 wait at idle
// priority on a core two busy threads keep, and never get it. That measured
// nothing: no verdict is stored, H.264 is created in the fixed order
// meanwhile, and the next start probes it again.
TEST_F(SelectionTest, AProbeThatNeverGotTheCpuIsNotMeasured) {
  EnsureEnv busy = env();
  // Only H.264 goes through the real helper. H.265 gets a usable answer at once, so the run ends
  // with one measured family and one unmeasured.
  busy.probe = [this](CodecFamily family, std::string_view id) -> ProbeOutcome {
    ++probes;
    if (family != CodecFamily::H264) return measure::Finished{usable_measure()};
    cpu_set_t one, before;
    CPU_ZERO(&one);
    // Pinning to the core this thread is already on puts the child and both spinners in
    // competition for it. The earlier mask is saved and put back at the end, so that later tests
    // aren't confined to one core.
    CPU_SET(::sched_getcpu(), &one);
    (void)::pthread_getaffinity_np(::pthread_self(), sizeof(before), &before);
    // The child and the spinners inherit the one core.
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one);
    std::atomic<bool> spin{true};
    std::vector<std::jthread> spinners;
    for (int i = 0; i < 2; ++i)
      spinners.emplace_back([&] {
        // Relaxed order is enough, since the flag guards no other data.
        while (spin.load(std::memory_order_relaxed)) {
        }
      });
    auto outcome = helper::probe(TALVENOR_BIN, family, id, std::chrono::milliseconds(400));
    // The flag must drop before the vector is cleared. Destroying a jthread joins it, and these
    // loops watch only the flag and not the stop token, so the other order would wait forever.
    spin = false;
    spinners.clear();
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof(before), &before);
    return outcome;
  };
  ensure_with(file, false, busy);
  // A probe that measured nothing still counts as an attempt.
  EXPECT_EQ(probes, 4);
  const auto stored = store::load(file);
  ASSERT_TRUE(stored.has_value());
  for (const auto& e : stored->entries) EXPECT_NE(e.family, "h264") << e.candidate << " was stored";
  // It must be no value and not an empty order. An empty one would mean that all H.264 candidates
  // failed, and create_first() would return null.
  EXPECT_EQ(creation_order(CodecFamily::H264), std::nullopt);
  const auto params = testing::encoder_params(64, 64, 1500, CodecFamily::H264);
  EXPECT_NE(dynamic_cast<ffmpeg::FfmpegCodec*>(candidates::create_first(CodecFamily::H264, params).get()), nullptr)
      << "H.264 is off after a probe that measured nothing";
  EXPECT_EQ(report()["families"][0]["recommended"], nullptr);

  // A calm start probes again and uses what it measured.
  ensure_with(file, false, env());
  // The key is the same, but the file lacks the H.264 pairs, so all four candidates run again: 4 +
  // 4.
  EXPECT_EQ(probes, 8);
  ASSERT_TRUE(creation_order(CodecFamily::H264).has_value());
  EXPECT_EQ(creation_order(CodecFamily::H264)->size(), 2u);
}

TEST_F(SelectionTest, PrioritySourceFromTheStoredCost) {
  // Any other kind of source gives no value, which equals neither true nor false. One comparison
  // thus checks both the kind and the setting.
  const auto fixed = [](const priority::PrioritySource& s) -> std::optional<bool> {
    if (const auto* f = std::get_if<priority::Fixed>(&s)) return f->quality_first;
    return std::nullopt;
  };
  Measure costed = usable_measure();
  costed.quality_cost = {{1920, 1080, 30.0f}};
  outcomes["h265/x265"] = measure::Finished{costed};
  Measure no_points = usable_measure();
  no_points.opened = false;
  outcomes["h265/x265-ffmpeg"] = measure::Finished{no_points};
  ensure_with(file, false, env());

  // H.264 gets a fixed source with quality_first off, though its measure is usable.
  EXPECT_EQ(fixed(candidates::priority_source(CodecFamily::H264, "x264", 2)), false);
  const auto measured = candidates::priority_source(CodecFamily::H265, "x265", 2);
  ASSERT_TRUE(std::holds_alternative<priority::Measured>(measured));
  EXPECT_TRUE(std::get<priority::Measured>(measured).curve.has_value());
  // Without cost points the source is still of the measured kind, but its curve is empty. Code
  // that takes a Measured source has to handle both.
  const auto unopened = candidates::priority_source(CodecFamily::H265, "x265-ffmpeg", 2);
  ASSERT_TRUE(std::holds_alternative<priority::Measured>(unopened));
  EXPECT_FALSE(std::get<priority::Measured>(unopened).curve.has_value());
  ::setenv(priority::kPriorityVariable, "quality", 1);
  // The variable replaces the measured source with a fixed one, although a cost is stored for this
  // candidate.
  EXPECT_EQ(fixed(candidates::priority_source(CodecFamily::H265, "x265", 2)), true);
  // The same call with 0 as its last argument gives false, so that argument outranks the variable.
  EXPECT_EQ(fixed(candidates::priority_source(CodecFamily::H265, "x265", 0)), false);
}

TEST_F(SelectionTest, RetestProbesAgainInChildProcessesThenReportsTheChange) {
  // start_retest() takes no path and stores its result below HOME, so HOME points to the temporary
  // directory while it runs. The old value is copied because setenv may invalidate the pointer
  // from getenv.
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  std::promise<void> changed;
  rt::ThreadSet threads;  // after the promise its thread fulfils
  // A child that knows no probe mode exits at once with status 1.
  const auto started = start_retest(threads, PROBE_SCRIPT_CHILD, [&] { changed.set_value(); });
  ASSERT_TRUE(started.has_value()) << started.error();
  // The result is kept in a variable so that HOME is restored before the ASSERT on it can leave
  // the test.
  const bool done = changed.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(done);
  const auto s = state();
  ASSERT_EQ(s.phase, Phase::Ready);
  ASSERT_EQ(s.selection->entries.size(), 4u);
  // The child exits before it reports any step, so the outcome has no step and exit status 1.
  // Unlike a probe starved of the CPU, this counts as a result and is stored.
  for (const auto& e : s.selection->entries) EXPECT_EQ(e.outcome, ProbeOutcome(measure::Crashed{std::nullopt, 1}));
  EXPECT_TRUE(store::load(dir.path() / ".talvenor" / "encoder_selection.json").has_value());
  EXPECT_FALSE(executable_path().has_value()) << "a test binary is no probe child";
}

TEST(MachineKey, FromDmiOrCpuAndOsRelease) {
  test::TempDir dir;
  const auto write = [&](const char* name, const char* text) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(dir.path() / name) << text;
    return dir.path() / name;
  };
  machine::Sources sources;
  // The spaces and the newline around the name check that it is trimmed before it goes into the
  // key.
  sources.product_name = write("product", "  Box 9000\n");
  sources.cpuinfo = write("cpuinfo", "processor\t: 0\nmodel name\t: Some CPU @ 2GHz\n");
  sources.os_release = write("os", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(machine::platform(sources), "Box 9000/12");
  // Without a product name the CPU model takes its place. The part after the slash is still
  // VERSION_ID, without its quotes.
  sources.product_name = dir.path() / "none";
  EXPECT_EQ(machine::platform(sources), "Some CPU @ 2GHz/12");
  sources.os_release = dir.path() / "none";
  sources.cpuinfo = dir.path() / "none";
  // With every source missing, both parts are empty and only the separator is left. This is not
  // reported as an error.
  EXPECT_EQ(machine::platform(sources), "/");
  EXPECT_EQ(machine::key_for("0.1.15", "Box/12"), "s5|linux|0.1.15|Box/12");
  // Only the start is compared, because the rest depends on the machine that runs the test.
  EXPECT_EQ(machine::current().key.rfind("s5|linux|0.1.15|", 0), 0u);
}

}  // namespace
}  // namespace talvenor::encoder::selection
