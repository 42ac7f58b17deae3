#include "settings/capabilities.h"
#include "settings/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "talvenor/json/write.h"
#include "temp_home.h"

namespace talvenor::settings::capabilities {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).put('x');
}

TEST(CapabilitiesSnapshot, SnapshotBeforeAnyFactIsKnown) {
  testing::TempHome scratch;
  MemoryFacts facts;
  EXPECT_EQ(json::write_compact(snapshot(facts, scratch.dir() / "no-dri")),
            R"({"accurate_colors":true,"audio_share":{"available":false,"reason":"unknown"},)"
            R"("hotkeys_from_window":false,"prefer_wired_ice":true,)"
            R"("viewer_gpu":{"adapters":1,"selectable":false},"viewer_native":{"available":false},)"
            R"("wake_on_lan":{"powerOn":false,"ready":false,"reason":"unknown"}})");
  // Without a resource directory the viewer program is not even looked for.
  EXPECT_EQ(facts.viewer_resolutions(), 0u);
}

TEST(CapabilitiesSnapshot, SnapshotReportsTheFactsItIsGiven) {
  testing::TempHome scratch;
  const fs::path dri = scratch.dir() / "dri";
  touch(dri / "card0");
  touch(dri / "renderD128");
  touch(dri / "renderD129");
  EXPECT_EQ(count_gpu_adapters(dri), 2u);

  auto facts = std::make_shared<MemoryFacts>();
  facts->set_audio_capture_capability({true, std::nullopt});
  facts->set_wake_capability({{"powerOn", true}, {"ready", true}, {"reason", nullptr}});
  facts->set_viewer_resource_dir(scratch.dir() / "resources");
  facts->set_viewer_binary("bin/TalvenorViewer");

  auto snap = snapshot(*facts, dri);
  EXPECT_EQ(json::write_compact(snap["audio_share"]), R"({"available":true,"reason":null})");
  EXPECT_EQ(snap["viewer_gpu"]["adapters"], 2);
  EXPECT_EQ(snap["viewer_native"]["available"], false);  // the program is missing
  EXPECT_EQ(facts->viewer_resolutions(), 1u);
  EXPECT_EQ(json::write_compact(snap["wake_on_lan"]), R"({"powerOn":true,"ready":true,"reason":null})");

  touch(scratch.dir() / "resources" / "bin" / "TalvenorViewer");
  EXPECT_EQ(snapshot(*facts, dri)["viewer_native"]["available"], true);

  // The snapshot without arguments answers from the facts installed in the
  // settings state in use.
  settings::State state;
  EXPECT_EQ(snapshot()["audio_share"]["available"], false);  // the state's own MemoryFacts
  install_facts(facts);
  EXPECT_EQ(snapshot()["viewer_native"]["available"], true);
  EXPECT_EQ(snapshot()["audio_share"]["available"], true);
}

}  // namespace
}  // namespace talvenor::settings::capabilities
