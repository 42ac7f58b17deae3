// The probe records in their two JSON forms, and encoder_selection.json.
#include "encoder/selection/helper.h"
#include "encoder/selection/measure.h"
#include "encoder/selection/store.h"
#include "process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace talvenor::encoder::selection {
namespace {

using namespace measure;

// The values differ from their defaults except for hardware, gpu_input and failed, so a field lost
// in writing or reading shows up as a mismatch. The golden text below spells out these same
// numbers; change both together.
Measure sample_measure() {
  Measure m;
  m.opened = true;
  m.open_ms = 12;
  m.fidelity_psnr_db = 41.0f;
  m.fidelity_keyframe_bytes = 5000;
  m.target_kbps = 4000;
  m.moving_kbps = 3900;
  // 38.7 has no exact binary form, unlike 41.0, 3.25 and 12.5, so it is the value that shows how
  // each JSON form prints a float.
  m.moving_psnr_db = 38.7f;
  m.moving_psnr_frames = 44;
  m.encode_avg_ms = 3.25f;
  m.encode_max_ms = 9;
  m.rebitrate_max_ms = 11;
  m.capped_keyframe_bytes = 7000;
  m.capped_keyframe_decodes = true;
  m.capped_table_kbps = 2448;
  m.capped_moving_kbps = 2500;
  m.quality_cost = {{1920, 1080, 12.5f}};
  return m;
}

// The stored form: two-space indent, keys in a fixed unsorted order, absent optionals written as
// null, and no newline after the last brace. The entries cover the four outcome kinds. The first
// and last share the same family and candidate, so the list must keep repeats and their order.
constexpr std::string_view kGolden = R"({
  "machine_key": "s5|linux|0.1.15|m/12",
  "probed_at_unix": 1700000000,
  "entries": [
    {
      "family": "h264",
      "candidate": "x264",
      "outcome": {
        "kind": "finished",
        "measure": {
          "opened": true,
          "hardware": false,
          "gpu_input": false,
          "open_ms": 12,
          "fidelity_psnr_db": 41.0,
          "fidelity_keyframe_bytes": 5000,
          "target_kbps": 4000,
          "moving_kbps": 3900,
          "moving_psnr_db": 38.7,
          "moving_psnr_frames": 44,
          "encode_avg_ms": 3.25,
          "encode_max_ms": 9,
          "rebitrate_max_ms": 11,
          "capped_keyframe_bytes": 7000,
          "capped_keyframe_decodes": true,
          "capped_table_kbps": 2448,
          "capped_moving_kbps": 2500,
          "quality_cost": [
            {
              "width": 1920,
              "height": 1080,
              "ms_per_frame": 12.5
            }
          ],
          "failed": null
        }
      }
    },
    {
      "family": "h265",
      "candidate": "x265",
      "outcome": {
        "kind": "finished",
        "measure": {
          "opened": false,
          "hardware": false,
          "gpu_input": false,
          "open_ms": 0,
          "fidelity_psnr_db": null,
          "fidelity_keyframe_bytes": 0,
          "target_kbps": 0,
          "moving_kbps": 0,
          "moving_psnr_db": null,
          "moving_psnr_frames": 0,
          "encode_avg_ms": 0.0,
          "encode_max_ms": 0,
          "rebitrate_max_ms": 0,
          "capped_keyframe_bytes": 0,
          "capped_keyframe_decodes": null,
          "capped_table_kbps": 0,
          "capped_moving_kbps": 0,
          "quality_cost": [],
          "failed": {
            "step": "capped_keyframe",
            "error": "mobil sinifta acilamadi"
          }
        }
      }
    },
    {
      "family": "h265",
      "candidate": "x265-ffmpeg",
      "outcome": {
        "kind": "timed_out",
        "step": "moving",
        "limit_ms": 20000
      }
    },
    {
      "family": "h264",
      "candidate": "x264-ffmpeg",
      "outcome": {
        "kind": "crashed",
        "step": null,
        "exit_code": 2
      }
    },
    {
      "family": "h264",
      "candidate": "x264",
      "outcome": {
        "kind": "spawn_failed",
        "error": "No such file or directory"
      }
    }
  ]
})";

store::Stored golden_stored() {
  Measure failed;
  // Only the failure is set, so the second golden entry also fixes how defaults are written:
  // zeros, false, null for the optionals and [] for the list.
  failed.failed = StepFailure{Step::CappedKeyframe, "mobil sinifta acilamadi"};
  return store::Stored{"s5|linux|0.1.15|m/12",
                       1700000000,
                       {{"h264", "x264", Finished{sample_measure()}},
                        {"h265", "x265", Finished{failed}},
                        {"h265", "x265-ffmpeg", TimedOut{Step::Moving, 20000}},
                        {"h264", "x264-ffmpeg", Crashed{std::nullopt, 2}},
                        {"h264", "x264", SpawnFailed{"No such file or directory"}}}};
}

// Both directions are needed. Comparing text catches a change in key order, spacing or number
// format, and comparing objects catches a field that the reader drops.
TEST(SelectionFile, GoldenTextRoundTripsByteForByte) {
  EXPECT_EQ(store::to_text(golden_stored()), kGolden);
  const auto back = store::from_text(kGolden);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, golden_stored());
  // An empty list must stay on one line as [] even in the indented form.
  const store::Stored empty{"k", 0, {}};
  EXPECT_EQ(store::to_text(empty), "{\n  \"machine_key\": \"k\",\n  \"probed_at_unix\": 0,\n  \"entries\": []\n}");
  EXPECT_EQ(store::from_text(store::to_text(empty)), empty);
}

// JSON has no NaN or infinity, so such a value is lost on writing. Whether the file can still be
// read depends on the field: an optional one accepts null, a plain one does not.
TEST(SelectionFile, NonFiniteFloatsAreWrittenAsNull) {
  Measure m;
  m.fidelity_psnr_db = std::numeric_limits<float>::quiet_NaN();
  const auto stored_psnr = to_stored_json(m)["fidelity_psnr_db"];
  EXPECT_TRUE(stored_psnr.is_null());
  auto text = store::to_text({"k", 1, {{"h264", "x264", Finished{m}}}});
  auto back = store::from_text(text);
  ASSERT_TRUE(back.has_value());
  // The NaN comes back as an absent value, so this is one measure that does not survive the round
  // trip unchanged.
  EXPECT_EQ(std::get<Finished>(back->entries[0].outcome).measure.fidelity_psnr_db, std::nullopt);
  // A mean that is not a number does not read back at all.
  m.encode_avg_ms = std::numeric_limits<float>::infinity();
  text = store::to_text({"k", 1, {{"h264", "x264", Finished{m}}}});
  EXPECT_NE(text.find("\"encode_avg_ms\": null"), std::string::npos);
  // The PSNR is still NaN here, but the first half showed that its null is accepted, so the
  // refusal comes from the mean.
  EXPECT_FALSE(store::from_text(text).has_value());
}

// The outcome is pasted in as raw text and the rest of the document is valid, so whether it reads
// depends on the outcome alone. Raw text also allows input that a JSON writer would not produce,
// such as a repeated key.
std::string document_with_outcome(std::string_view outcome) {
  return R"({"machine_key":"k","probed_at_unix":1,"entries":[{"family":"h264","candidate":"x264","outcome":)" +
         std::string(outcome) + "}]}";
}

TEST(SelectionFile, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // The first three cases are used again by index below, so keep them in place. Missing measure
  // fields take their defaults and unknown keys are ignored, but a timeout needs its limit and a
  // failure its error. The two width cases sit one past the limit: 4294967296 is 2^32, too big for
  // an unsigned 32-bit count, and 2147483648 is 2^31, too big for a signed 32-bit exit code.
  const std::vector<Case> cases = {
      {"empty measure", document_with_outcome(R"({"kind":"finished","measure":{}})"), true},
      {"bare crash", document_with_outcome(R"({"kind":"crashed"})"), true},
      {"crash with nulls", document_with_outcome(R"({"kind":"crashed","step":null,"exit_code":null})"), true},
      {"kind last", document_with_outcome(R"({"step":"open","limit_ms":5,"kind":"timed_out"})"), true},
      {"unknown keys", document_with_outcome(R"({"kind":"spawn_failed","error":"x","later":[1]})"), true},
      {"white space after", document_with_outcome(R"({"kind":"crashed"})") + " \n", true},
      {"timed out without limit", document_with_outcome(R"({"kind":"timed_out","step":"open"})"), false},
      {"duplicate kind", document_with_outcome(R"({"kind":"finished","measure":{},"kind":"crashed"})"), false},
      {"no kind", document_with_outcome(R"({"step":"open"})"), false},
      {"other kind", document_with_outcome(R"({"kind":"exploded"})"), false},
      {"unknown step", document_with_outcome(R"({"kind":"crashed","step":"Open"})"), false},
      {"null mean", document_with_outcome(R"({"kind":"finished","measure":{"encode_avg_ms":null}})"), false},
      {"negative count", document_with_outcome(R"({"kind":"finished","measure":{"open_ms":-1}})"), false},
      {"too wide", document_with_outcome(R"({"kind":"finished","measure":{"open_ms":4294967296}})"), false},
      {"exit code too wide", document_with_outcome(R"({"kind":"crashed","exit_code":2147483648})"), false},
      {"failure without error", document_with_outcome(R"({"kind":"finished","measure":{"failed":{"step":"open"}}})"),
       false},
      {"trailing garbage", document_with_outcome(R"({"kind":"crashed"})") + " x", false},
      {"missing entries", R"({"machine_key":"k","probed_at_unix":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::from_text(c.text).has_value(), c.reads) << c.name;
  const auto read = store::from_text(cases[0].text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<Finished>(read->entries[0].outcome).measure, Measure{});
  // Leaving out step and exit_code means the same as writing them as null.
  EXPECT_EQ(store::from_text(cases[1].text)->entries[0].outcome, store::from_text(cases[2].text)->entries[0].outcome);
}

// The steps build on each other: the first save creates the file, which is then damaged, and the
// last save runs into a link put in its way.
TEST(SelectionFile, SaveCreatesTheDirectoryPrivateAndLoadRefusesDamage) {
  test::TempDir dir;
  const auto file = dir.path() / "cfg" / "encoder_selection.json";
  ASSERT_TRUE(store::save(file, golden_stored()).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file-type bits from st_mode, leaving the permissions: read and write for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The data goes through a .tmp file beside the target, and a finished save must not leave it
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cfg" / "encoder_selection.json.tmp"));
  EXPECT_EQ(store::load(file), golden_stored());

  { std::ofstream(file, std::ios::trunc) << "{\"machine_key\":"; }
  EXPECT_EQ(store::load(file), std::nullopt);
  // load reports damage as plain absence, whereas load_checked returns an error for it.
  EXPECT_FALSE(store::load_checked(file).has_value());
  const auto missing = store::load_checked(dir.path() / "missing.json");
  ASSERT_TRUE(missing.has_value());
  // A missing file is no error for load_checked: the outer result holds a value, and the optional
  // inside it is empty.
  EXPECT_FALSE(missing->has_value());
  // A link planted as the temporary file is not followed.
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "cfg" / "encoder_selection.json.tmp");
  const auto refused = store::save(file, golden_stored());
  ASSERT_FALSE(refused.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(refused.error().rfind("gecici dosya: ", 0), 0u) << refused.error();
  // The link's target did not exist before, so opening the link for writing would have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// The line form differs from the stored one: no spaces, keys in alphabetical order, and floats
// printed as doubles. 38.7f therefore appears as 38.70000076293945 here and as 38.7 in the file.
TEST(ProbeLines, MeasureLineIsCompactSortedAndWidened) {
  Measure m;
  m.opened = true;
  m.moving_psnr_db = 38.7f;
  EXPECT_EQ(measure_line(m),
            R"({"measure":{"capped_keyframe_bytes":0,"capped_keyframe_decodes":null,"capped_moving_kbps":0,)"
            R"("capped_table_kbps":0,"encode_avg_ms":0.0,"encode_max_ms":0,"failed":null,)"
            R"("fidelity_keyframe_bytes":0,"fidelity_psnr_db":null,"gpu_input":false,"hardware":false,)"
            R"("moving_kbps":0,"moving_psnr_db":38.70000076293945,"moving_psnr_frames":0,"open_ms":0,)"
            R"("opened":true,"quality_cost":[],"rebitrate_max_ms":0,"target_kbps":0}})");
  EXPECT_EQ(step_line(Step::CappedKeyframe), R"({"step":"capped_keyframe"})");
  // White space around the line, including a carriage return, is ignored. The widened doubles
  // narrow back to the same floats, so exact equality holds.
  const auto line = helper::parse_line("  " + measure_line(sample_measure()) + "\r\n");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(std::get<Measure>(*line), sample_measure());
}

TEST(ProbeLines, StepWordsAndLinesThatAreNotUnderstood) {
  EXPECT_EQ(step_from_str("capped_keyframe"), Step::CappedKeyframe);
  // Step words must match exactly. The leading space is refused here, although parse_line accepts
  // spaces around a whole line.
  for (const char* word : {"Capped_keyframe", " capped_keyframe", "capped-keyframe", ""}) {
    EXPECT_EQ(step_from_str(word), std::nullopt) << word;
  }
  // A line that is not understood gives nullopt, whether it is not JSON, has the wrong shape, or
  // holds a bad value under a known key.
  for (const char* text : {"hello", "{}", "[1]", R"({"step":"Open"})", R"({"foo":1})", R"({"step":3})",
                           R"({"measure":{"encode_avg_ms":null}})", R"({"measure":5})"}) {
    EXPECT_EQ(helper::parse_line(text), std::nullopt) << text;
  }
  EXPECT_EQ(helper::parse_line(R"({"step":"moving"})"), helper::Line(Step::Moving));
  // An empty measure object is a valid answer with every field at its default, unlike the bare {}
  // refused above.
  EXPECT_EQ(helper::parse_line(R"({"measure":{}})"), helper::Line(Measure{}));
}

}  // namespace
}  // namespace talvenor::encoder::selection
