// The viewing side: what it asks for, what it writes locally, what it pushes.
#include "clipboard/state.h"
#include "clipboard/viewer.h"
#include "clipboard/history.h"
#include "clipboard/host.h"
#include "clipboard/pasteboard.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace talvenor::clipboard {
namespace {

using nlohmann::json;
using viewer::Apply;
using viewer::Ignore;
using viewer::Request;

// The settings are not part of the fixture's state. SetUp puts own_devices_only back to off, so a
// test that turned it on does not affect the next one.
class ViewerClipboard : public ::testing::Test {
 protected:
  State clipboard_state;  // the history and the pasteboard, fresh for each test
  void SetUp() override {
    board = std::make_shared<os::MemoryPasteboard>();
    os::install(board);
    set_own_devices_only(false);
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  static void set_own_devices_only(bool on) {
    ASSERT_TRUE(settings::update_settings([on](settings::AppSettings& doc) { doc.clipboard.own_devices_only = on; }));
  }
  std::shared_ptr<os::MemoryPasteboard> board;
};

TEST_F(ViewerClipboard, OnlyForeignTextAnnouncementsAreRequested) {
  ViewerClipboardLink link;
  // The extra text goes in just before the closing brace and so has to start with its own comma.
  const auto changed = [](const char* extra) {
    return json::parse(std::string(R"({"type":"clipboardChanged","id":5,"itemKind":"text","preview":"p","ts":1)") +
                       extra + "}");
  };
  EXPECT_TRUE(std::holds_alternative<Ignore>(viewer::decide_incoming(link, "clipboardChanged", changed(R"(,"own":true)"))));
  auto file = changed("");
  file["itemKind"] = "file";
  EXPECT_TRUE(std::holds_alternative<Ignore>(viewer::decide_incoming(link, "clipboardChanged", file)));
  auto bad_id = changed("");
  bad_id["id"] = -1;
  EXPECT_TRUE(std::holds_alternative<Ignore>(viewer::decide_incoming(link, "clipboardChanged", bad_id)));
  // None of the ignored announcements may leave a request open, or a later content message with
  // that id would be applied.
  EXPECT_EQ(link.pending_id.load(), 0u);
  // "own" that is not a bool counts as not own.
  const auto d = viewer::decide_incoming(link, "clipboardChanged", changed(R"(,"own":"yes")"));
  ASSERT_TRUE(std::holds_alternative<Request>(d));
  EXPECT_EQ(std::get<Request>(d).id, 5u);
  // The id is remembered so that the host's answer can be matched to this request.
  EXPECT_EQ(link.pending_id.load(), 5u);
}

TEST_F(ViewerClipboard, OnlyTheContentOfTheLatestRequestIsApplied) {
  ViewerClipboardLink link;
  const auto content = [](std::uint64_t id) {
    return json{{"type", "clipboardContent"}, {"id", id}, {"content", "text " + std::to_string(id)}};
  };
  // Nothing has been requested yet, so content that arrives unasked is dropped.
  EXPECT_TRUE(std::holds_alternative<Ignore>(viewer::decide_incoming(link, "clipboardContent", content(5))));
  link.pending_id = 5;
  link.pending_id = 6;  // a newer announcement replaced the request
  EXPECT_TRUE(std::holds_alternative<Ignore>(viewer::decide_incoming(link, "clipboardContent", content(5))));
  const auto d = viewer::decide_incoming(link, "clipboardContent", content(6));
  ASSERT_TRUE(std::holds_alternative<Apply>(d));
  EXPECT_EQ(std::get<Apply>(d).text, "text 6");
  // Applying the content closes the request; the same message arriving again would be ignored like
  // the first one.
  EXPECT_EQ(link.pending_id.load(), 0u);
  // A matching id without a string content still clears the request.
  link.pending_id = 7;
  EXPECT_TRUE(std::holds_alternative<Ignore>(
      viewer::decide_incoming(link, "clipboardContent", json{{"type", "clipboardContent"}, {"id", 7u}})));
  EXPECT_EQ(link.pending_id.load(), 0u);
}

TEST_F(ViewerClipboard, HostTextIsWrittenLocallyAndNeverSentBack) {
  board->copy_text("made before the session");
  history::push_text("made before the session", 25, std::nullopt);
  // The link starts from the history as it is now. The item above counts as already dealt with, so
  // joining a session does not send older clipboard text to the host.
  auto link = ViewerClipboardLink::starting_now();
  EXPECT_FALSE(viewer::push_step(link, "host-1"));  // never pushed

  const auto request = viewer::on_host_message(
      json{{"type", "clipboardChanged"}, {"id", 9u}, {"itemKind", "text"}, {"preview", "h"}, {"ts", 1}}, "host-1", link);
  // An announcement carries just a preview, so the text has to be fetched. The content message
  // that follows needs no answer, hence the empty result there.
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, R"({"id":9,"type":"clipboardGet"})");
  EXPECT_FALSE(viewer::on_host_message(json{{"type", "clipboardContent"}, {"id", 9u}, {"content", "from host"}},
                                       "host-1", link));
  EXPECT_EQ(board->text(), "from host");
  // The viewer's own write is recorded as already seen, so it is not taken for a new local copy.
  EXPECT_EQ(last_change_count(), board->change_count());
  const auto newest = history::latest_meta();
  ASSERT_TRUE(newest);
  // The host's name is stored as the item's source, and this is what lets push_step hold the text
  // back from the same host.
  EXPECT_EQ(newest->source, "host-1");
  EXPECT_FALSE(viewer::push_step(link, "host-1"));  // it came from that host

  // A local copy is pushed once; large texts and files are not.
  history::push_text("local copy", 25, std::nullopt);
  EXPECT_EQ(viewer::push_step(link, "host-1"), R"({"content":"local copy","type":"clipboardSet"})");
  // The link remembers the item it has pushed, so a second step without a new copy sends nothing.
  EXPECT_FALSE(viewer::push_step(link, "host-1"));
  history::push_text(std::string(kMaxTextBytes + 1, 'L'), 25, std::nullopt);
  EXPECT_FALSE(viewer::push_step(link, "host-1"));
  history::push_file("f", "/f", 1, 25, std::nullopt);
  EXPECT_FALSE(viewer::push_step(link, "host-1"));
}

TEST_F(ViewerClipboard, OwnDevicesOnlyWithoutAKnownOwnerClosesBothWays) {
  set_own_devices_only(true);
  auto link = ViewerClipboardLink::starting_now();
  viewer::on_host_message(json{{"type", "hello"}}, "host-2", link);
  // The hello names no owner, so the owner stays 0, which counts as unknown. With own_devices_only
  // on, that closes the link in both directions.
  EXPECT_EQ(link.owner.load(), 0u);
  EXPECT_FALSE(viewer::on_host_message(
      json{{"type", "clipboardChanged"}, {"id", 3u}, {"itemKind", "text"}, {"preview", "h"}, {"ts", 1}}, "host-2", link));
  // The announcement was dropped before a request was noted, so a content message for id 3 would
  // find nothing to match.
  EXPECT_EQ(link.pending_id.load(), 0u);
  history::push_text("secret-ish", 25, std::nullopt);
  EXPECT_FALSE(viewer::push_step(link, "host-2"));
  EXPECT_EQ(board->writes(), 0);
}

}  // namespace
}  // namespace talvenor::clipboard
