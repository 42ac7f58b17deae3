// The history's rules: duplicates, sources, trimming, ids across a clear.
#include "clipboard/history.h"
#include "clipboard/protocol.h"
#include "clipboard/state.h"

#include <gtest/gtest.h>

namespace talvenor::clipboard {
namespace {

// The history functions take no handle, so what they act on is the state held by this fixture.
// previews() keeps the order of list(), newest first, and the expected lists are written that way
// round.
class History : public ::testing::Test {
 protected:
  State clipboard_state;  // the history, fresh for each test
  static std::vector<std::string> previews() {
    std::vector<std::string> out;
    for (const auto& item : history::list()) out.push_back(item.preview);
    return out;
  }
};

TEST_F(History, DuplicatesOnlyAgainstTheNewestItem) {
  // Text that is only white space is refused and leaves no item behind.
  EXPECT_FALSE(history::push_text(" \n\t ", 25, std::nullopt).ok);
  EXPECT_TRUE(history::list().empty());

  const auto a = history::push_text("a", 25, std::nullopt);
  // A repeat of the newest text hands back the existing id. Once "b" lies in between, the same "a"
  // becomes a third item with a higher id.
  EXPECT_EQ(history::push_text("a", 25, std::nullopt).id, a.id);
  const auto b = history::push_text("b", 25, std::nullopt);
  const auto a2 = history::push_text("a", 25, std::nullopt);
  EXPECT_LT(a.id, b.id);
  EXPECT_LT(b.id, a2.id);
  EXPECT_EQ(previews(), (std::vector<std::string>{"a", "b", "a"}));

  // Surrounding white space makes a new item with the same preview.
  const auto spaced = history::push_text("  a\n", 25, std::nullopt);
  // The comparison is made on the whole text, not on the preview: "  a\n" and "a" look alike in
  // the list but are two items.
  EXPECT_GT(spaced.id, a2.id);
  EXPECT_EQ(history::get(spaced.id)->preview, "a");
  EXPECT_EQ(*history::get(spaced.id)->text, "  a\n");
}

TEST_F(History, ALaterSourceIsRecordedOnTheSameItem) {
  const auto local = history::push_text("x", 25, std::nullopt);
  // The text equals the newest item, so no item is added, but the source that was missing is
  // filled in.
  const auto remote = history::push_text("x", 25, std::string("viewer-1"));
  EXPECT_EQ(remote.id, local.id);
  EXPECT_EQ(history::get(local.id)->source, "viewer-1");
  // An existing source is kept.
  history::push_text("x", 25, std::string("viewer-2"));
  EXPECT_EQ(history::get(local.id)->source, "viewer-1");
}

TEST_F(History, LargeTextsKeepOnlyTheirPreview) {
  // Well over kMaxTextBytes. The item is still stored, with its text dropped and the first 200
  // characters kept as the preview.
  const std::string big(2'000'000, 'z');
  const auto first = history::push_text(big, 25, std::nullopt);
  const auto item = history::get(first.id);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->too_large);
  EXPECT_FALSE(item->text);
  EXPECT_EQ(item->preview, std::string(200, 'z'));
  // No text to compare with: the same text again is a new item.
  EXPECT_GT(history::push_text(big, 25, std::nullopt).id, first.id);
  // Exactly the bound is kept.
  const auto edge = history::push_text(std::string(kMaxTextBytes, 'e'), 25, std::nullopt);
  EXPECT_FALSE(history::get(edge.id)->too_large);
}

TEST_F(History, PreviewIsTrimmedFlattenedAndCountsCharacters) {
  // The ends are trimmed, and the tab, newline and carriage return inside each become one space.
  EXPECT_EQ(history::preview_of("  a\tb\nc\rd  "), "a b c d");
  // The two-byte character stands at position 251, past the cut at 200, so 200 bytes remain.
  const std::string wide = std::string(250, 'x') + "\xC3\xA9";
  EXPECT_EQ(history::preview_of(wide).size(), 200u);
  std::string accents;
  // 250 characters are 500 bytes here. Cutting at 200 bytes would leave just 100 characters, so
  // the 400 below shows that characters are counted.
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(history::preview_of(accents).size(), 400u);  // 200 two-byte characters
}

TEST_F(History, TrimsToTheLimitOldestFirst) {
  // The limit comes with each push and trimming happens then: the third push finds three items
  // against a limit of 2 and drops "1".
  for (const char* t : {"1", "2", "3"}) history::push_text(t, 2, std::nullopt);
  EXPECT_EQ(previews(), (std::vector<std::string>{"3", "2"}));
  history::push_text("4", 0, std::nullopt);  // 0 counts as 1
  EXPECT_EQ(previews(), (std::vector<std::string>{"4"}));
}

TEST_F(History, ClearKeepsTheIdCounter) {
  const auto last = history::push_text("before", 25, std::nullopt);
  history::clear();
  EXPECT_FALSE(history::latest_meta());
  // An empty history reports 0 as its newest id, although the counter itself goes on.
  EXPECT_EQ(history::latest_id(), 0u);
  const auto next = history::push_text("after", 25, std::nullopt);
  // Ids must not start again after a clear. Someone who remembers the last id seen would otherwise
  // take new items for old ones.
  EXPECT_EQ(next.id, last.id + 1);
}

TEST_F(History, FilesDeduplicateByPathAgainstTheNewest) {
  const auto f = history::push_file("a.txt", "/tmp/a.txt", 3, 25, std::nullopt);
  EXPECT_EQ(history::push_file("a.txt", "/tmp/a.txt", 3, 25, std::string("remote")).id, f.id);
  EXPECT_FALSE(history::get(f.id)->source);  // a file's source is not changed
  // With a text on top, the file is no longer the newest item, so pushing the same path again
  // makes a new one.
  history::push_text("t", 25, std::nullopt);
  EXPECT_GT(history::push_file("a.txt", "/tmp/a.txt", 3, 25, std::nullopt).id, f.id);
  EXPECT_FALSE(history::push_file("", "/tmp/x", 1, 25, std::nullopt).ok);
  EXPECT_FALSE(history::push_file("x", "", 1, 25, std::nullopt).ok);
}

TEST(HistorySize, EffectiveSizeFromTheSettings) {
  struct Case {
    std::uint32_t limit;
    bool enabled;
    std::uint32_t size;
  };
  // The limit is held between 5 and 50, so 3 becomes 5 and 80 becomes 50. With the history off the
  // size is 1 rather than 0, which still leaves room for the newest item.
  for (const Case c : {Case{3, true, 5}, Case{80, true, 50}, Case{25, true, 25}, Case{25, false, 1}}) {
    settings::ClipboardConfig cfg;
    cfg.history_limit = c.limit;
    cfg.history_enabled = c.enabled;
    EXPECT_EQ(effective_history_size(cfg), c.size) << c.limit << " " << c.enabled;
  }
}

// Whole strings are compared, so a change in key order or an extra field fails. Fields without a
// value are left out, not written as null: the text item has no src, tooLarge or file.
TEST(Protocol, ItemsAndEventsByteForByte) {
  history::Item text;
  text.id = 7;
  text.preview = "hi";
  text.text = "hi";
  text.ts = 12;
  EXPECT_EQ(protocol::to_json(protocol::to_dto(text)).dump(), R"({"id":7,"kind":"text","preview":"hi","ts":12})");

  history::Item file;
  file.id = 8;
  file.kind = history::Kind::File;
  file.preview = "a b.txt";
  file.ts = 13;
  file.source = "remote";
  file.too_large = true;
  file.file = history::FileMeta{"a b.txt", "/h/a b.txt", 42};
  // An announcement calls the kind itemKind, where a list item calls it kind. own is written when
  // true and left out when false, as the next message shows.
  EXPECT_EQ(protocol::changed_message(file, true),
            R"({"type":"clipboardChanged","id":8,"itemKind":"file","preview":"a b.txt","ts":13,"tooLarge":true,)"
            R"("src":"remote","own":true,"file":{"name":"a b.txt","path":"/h/a b.txt","size":42}})");
  EXPECT_EQ(protocol::changed_message(text, false),
            R"({"type":"clipboardChanged","id":7,"itemKind":"text","preview":"hi","ts":12})");
  EXPECT_EQ(protocol::error_message("clipboardGet", "not_found"),
            R"({"type":"clipboardError","command":"clipboardGet","error":"not_found"})");
  EXPECT_EQ(protocol::history_message({}), R"({"type":"clipboardHistory","items":[],"historyEnabled":true})");
  // In the two requests the keys stand in alphabetical order, while in the messages above type
  // comes first.
  EXPECT_EQ(protocol::get_request(3), R"({"id":3,"type":"clipboardGet"})");
  EXPECT_EQ(protocol::set_request("x"), R"({"content":"x","type":"clipboardSet"})");
  EXPECT_EQ(protocol::kSerializeError.size(), 67u);
}

}  // namespace
}  // namespace talvenor::clipboard
