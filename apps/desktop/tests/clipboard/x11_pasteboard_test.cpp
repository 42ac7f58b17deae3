// The X11 CLIPBOARD selection as the pasteboard, against xclip on a private
// Xvfb: another client's copies, our own writes read back, file lists and a
// text large enough to come in increments.
#include "clipboard/x11_pasteboard.h"

#include <fstream>

#include <gtest/gtest.h>

#include "process.h"
#include "x_fixture.h"

namespace talvenor::clipboard::os {
namespace {

using namespace std::chrono_literals;

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    board = open_x11_pasteboard(x.name());
    ASSERT_TRUE(board);
  }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", x.name()}, {"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}};
  }
  // xclip keeps serving in the background until another client takes over.
  void copy_with_xclip(const std::string& content, const std::string& target = "UTF8_STRING") {
    const auto file = dir.path() / "in";
    std::ofstream(file, std::ios::binary) << content;
    const auto r = test::run_process(
        "/bin/sh", {"-c", "xclip -selection clipboard -t '" + target + "' -i '" + file.string() + "' >/dev/null 2>&1"},
        env(), 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string paste_with_xclip() const {
    const auto r = test::run_process("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, env(), 20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  bool count_moves_past(std::int64_t count) const {
    return test::XProbe::eventually([&] { return board->change_count() > count; }, 10s);
  }

  test::Xvfb x;
  test::TempDir dir;
  std::shared_ptr<Pasteboard> board;
};

TEST_F(X11Clipboard, AnotherClientsCopyIsSeenAndRead) {
  EXPECT_FALSE(board->read_text());  // nobody owns the selection
  const auto start = board->change_count();
  copy_with_xclip("héllo from xclip");
  ASSERT_TRUE(count_moves_past(start));
  const auto text = board->read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "héllo from xclip");
  EXPECT_FALSE(text->concealed);
  EXPECT_FALSE(board->read_file_paths());
}

TEST_F(X11Clipboard, OurWriteIsServedToOthersAndCountedOnce) {
  const auto before = board->change_count();
  const auto written = board->write_text("written by us");
  ASSERT_TRUE(written.ok);
  EXPECT_GT(written.change_count, before);
  EXPECT_EQ(board->change_count(), written.change_count);
  EXPECT_EQ(paste_with_xclip(), "written by us");
  EXPECT_EQ(board->read_text()->text, "written by us");
  EXPECT_EQ(board->change_count(), written.change_count);  // reading changes nothing

  // Another owner takes over; our copy is gone.
  copy_with_xclip("theirs");
  ASSERT_TRUE(count_moves_past(written.change_count));
  EXPECT_EQ(board->read_text()->text, "theirs");
}

TEST_F(X11Clipboard, FileListsAndLargeTexts) {
  const auto start = board->change_count();
  copy_with_xclip("# a comment\r\nfile:///tmp/a%20b.txt\r\nhttp://example.invalid/x\r\n", "text/uri-list");
  ASSERT_TRUE(count_moves_past(start));
  const auto files = board->read_file_paths();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->paths, std::vector<std::string>{"/tmp/a b.txt"});

  std::string big(3'000'000, 'q');
  big[1'500'000] = 'M';
  const auto mid = board->change_count();
  copy_with_xclip(big);
  ASSERT_TRUE(count_moves_past(mid));
  const auto text = board->read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.size(), big.size());
  EXPECT_EQ(text->text, big);
}

TEST(UriList, OnlyLocalFilesPercentDecoded) {
  EXPECT_EQ(parse_uri_list("file:///a%2Fb\nfile://localhost/c\nfile://host/d\nrel\nfile:///bad%zz\nfile:///n%00\n"),
            (std::vector<std::string>{"/a/b", "/c"}));
}

}  // namespace
}  // namespace talvenor::clipboard::os
