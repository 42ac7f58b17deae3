// What the watcher takes in from the local clipboard.
#include "clipboard/state.h"
#include "clipboard/watcher.h"
#include "clipboard/host.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <fstream>

#include <gtest/gtest.h>

#include "process.h"

namespace talvenor::clipboard {
namespace {

class Watcher : public ::testing::Test {
 protected:
  State clipboard_state;  // the history and the pasteboard, fresh for each test
  void SetUp() override {
    board = std::make_shared<os::MemoryPasteboard>();
    os::install(board);
  }
  // One tick of the loop after its sleep.
  bool tick() {
    if (!watch_tick(config)) return false;
    take_in(config);
    return true;
  }
  settings::ClipboardConfig config;
  std::shared_ptr<os::MemoryPasteboard> board;
};

TEST_F(Watcher, TheContentAtStartIsNotTakenInLaterCopiesAre) {
  board->copy_text("at start");
  set_baseline();
  EXPECT_FALSE(tick());
  board->copy_text("first copy");
  EXPECT_TRUE(tick());
  ASSERT_TRUE(history::latest_meta());
  EXPECT_EQ(history::latest_meta()->preview, "first copy");
  EXPECT_FALSE(history::latest_meta()->source);
  EXPECT_FALSE(tick());  // unchanged count: nothing read
}

TEST_F(Watcher, ConcealedIsSkippedRemoteIsMarked) {
  set_baseline();
  board->copy_text("hunter2", /*concealed=*/true);
  EXPECT_TRUE(tick());
  EXPECT_TRUE(history::list().empty());
  EXPECT_FALSE(tick());  // the change was consumed
  board->copy_text("from another device", false, /*remote=*/true);
  tick();
  EXPECT_EQ(history::latest_meta()->source, "remote");
}

TEST_F(Watcher, OneRegularFileIsAFileItemOtherListsAreNot) {
  test::TempDir dir;
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "12345";
  set_baseline();

  board->copy_files({file.string(), (dir.path() / "other").string()}, "notes.txt");
  tick();
  board->copy_files({dir.path().string()});
  tick();
  board->copy_files({(dir.path() / "missing").string()});
  tick();
  EXPECT_TRUE(history::list().empty());

  config.include_files = false;
  board->copy_files({file.string()}, "notes.txt");  // the name as text is not looked at either
  tick();
  EXPECT_TRUE(history::list().empty());

  config.include_files = true;
  board->copy_files({file.string()});
  tick();
  const auto item = history::latest_meta();
  ASSERT_TRUE(item && item->file);
  EXPECT_EQ(item->kind, history::Kind::File);
  EXPECT_EQ(item->file->name, "notes.txt");
  EXPECT_EQ(item->file->path, file.string());
  EXPECT_EQ(item->file->size, 5u);
}

TEST_F(Watcher, OwnWritesAreNotTakenInTwiceAndSwitchOffDefers) {
  set_baseline();
  const ClipboardCtx ctx = ctx_from(config, "phone", true, true, true, true);
  handle_with(wire::ClipboardSet{"from viewer"}, ctx, config);
  EXPECT_FALSE(tick());
  EXPECT_EQ(history::list().size(), 1u);

  config.enabled = false;
  board->copy_text("while off");
  EXPECT_FALSE(tick());
  EXPECT_EQ(history::list().size(), 1u);
  config.enabled = true;
  EXPECT_TRUE(tick());
  EXPECT_EQ(history::latest_meta()->preview, "while off");

  board->copy_image();  // images are not taken in
  EXPECT_TRUE(tick());
  EXPECT_EQ(history::latest_meta()->preview, "while off");
}

// The loop itself on a manual clock: a copy wakes it without the clock
// moving, and while nothing changes it has no timer armed.
TEST_F(Watcher, TheLoopWakesOnACopyAndArmsNothingWhileNothingChanges) {
  using namespace std::chrono_literals;
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1});
  rt::ManualClock clock(runtime.context());
  board->copy_text("at start");
  set_baseline();
  spawn_watcher(runtime, clock);
  clock.run_until_idle();
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.advance(10s);
  EXPECT_TRUE(history::list().empty());

  for (const std::string text : {"first copy", "second copy"}) {
    board->copy_text(text);
    // The reading runs on the blocking pool and comes back to the context.
    for (int i = 0; i < 1000 && (!history::latest_meta() || history::latest_meta()->preview != text); ++i) {
      runtime.context().run_for(10ms);
    }
    ASSERT_TRUE(history::latest_meta());
    EXPECT_EQ(history::latest_meta()->preview, text);
    clock.run_until_idle();
    EXPECT_EQ(clock.pending_timers(), 0u) << text;
  }
  EXPECT_EQ(history::list().size(), 2u);
  os::listen_for_changes(nullptr);
}

}  // namespace
}  // namespace talvenor::clipboard
