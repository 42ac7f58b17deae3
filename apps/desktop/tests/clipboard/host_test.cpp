// The host's answers to the three requests and its announcements, against
// an in-memory clipboard.
#include "clipboard/host.h"
#include "clipboard/history.h"
#include "clipboard/pasteboard.h"
#include "clipboard/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvenor::clipboard {
namespace {

using nlohmann::json;

// The context is worked out from config at the moment ctx() is called. A test that changes config
// must therefore call ctx() again to see the effect on permissions.
class HostClipboard : public ::testing::Test {
 protected:
  State clipboard_state;  // the history and the pasteboard, fresh for each test
  void SetUp() override {
    board = std::make_shared<os::MemoryPasteboard>();
    os::install(board);
  }

  // The defaults are the most permissive combination; a test switches off just what it is about.
  ClipboardCtx ctx(bool same_account = true, bool device_clipboard = true, bool device_history = true,
                   std::string device = "phone") const {
    return ctx_from(config, device, false, same_account, device_clipboard, device_history);
  }
  // A missing reply is recorded as a failure and gives a null value, so the empty optional is not
  // dereferenced.
  json ask(const wire::ClientMessage& m, const ClipboardCtx& c) const {
    auto reply = handle_with(m, c, config);
    EXPECT_TRUE(reply);
    return reply ? json::parse(*reply) : json();
  }
  static std::string error_of(const json& reply) { return reply.value("error", ""); }

  settings::ClipboardConfig config;
  std::shared_ptr<os::MemoryPasteboard> board;
};

TEST_F(HostClipboard, TheGateAndItsReasons) {
  struct Case {
    bool enabled, own_only, same, device;
    EffectiveState state;
  };
  // A closed gate names its reason. A disabled clipboard, or another account's device under
  // own_only, gives "host"; a device switched off gives "device".
  const Case cases[] = {
      {true, false, false, true, {true, std::nullopt}},
      {false, false, true, true, {false, "host"}},
      {true, false, true, false, {false, "device"}},
      {true, true, false, true, {false, "host"}},
      {true, true, false, false, {false, "device"}},  // the device switch is named first
      {true, true, true, true, {true, std::nullopt}},
  };
  for (const auto& c : cases) {
    config.enabled = c.enabled;
    config.own_devices_only = c.own_only;
    const auto x = ctx(c.same, c.device);
    EXPECT_EQ(gate_of(config, x), c.state);
    if (!c.state.allowed) {
      // The gate comes before a request's own checks. The history is empty here, so the get for id
      // 1 would otherwise answer not_found instead of clipboard_disabled.
      for (const wire::ClientMessage& m : {wire::ClientMessage{wire::ClipboardHistory{}},
                                          wire::ClientMessage{wire::ClipboardGet{1}},
                                          wire::ClientMessage{wire::ClipboardSet{"x"}}}) {
        EXPECT_EQ(error_of(ask(m, x)), "clipboard_disabled");
      }
    }
  }
  EXPECT_TRUE(board->writes() == 0);
  // A message that is not a clipboard request gets no reply at all, which is different from an
  // error reply.
  EXPECT_FALSE(handle_with(wire::ClientMessage{wire::GetStatus{}}, ctx(), config));
}

// The newest item can be fetched without the history permission; an older item or the whole list
// needs it.
TEST_F(HostClipboard, GetNewestWithoutHistoryPermissionOlderRefused) {
  const auto old_item = history::push_text("old", 25, std::nullopt);
  const auto new_item = history::push_text("new", 25, std::nullopt);
  const auto foreign = ctx(/*same_account=*/false);  // foreign history access off
  EXPECT_FALSE(foreign.history_allowed);
  const auto content = ask(wire::ClipboardGet{new_item.id}, foreign);
  EXPECT_EQ(content, json::parse(R"({"type":"clipboardContent","id":)" + std::to_string(new_item.id) +
                                 R"(,"content":"new"})"));
  EXPECT_EQ(error_of(ask(wire::ClipboardGet{old_item.id}, foreign)), "history_disabled");
  EXPECT_EQ(error_of(ask(wire::ClipboardHistory{}, foreign)), "history_disabled");
  // The two requests below repeat the refused ones with a context built after this change.
  config.foreign_history_access = true;
  EXPECT_EQ(ask(wire::ClipboardGet{old_item.id}, ctx(false))["content"], "old");
  EXPECT_EQ(ask(wire::ClipboardHistory{}, ctx(false))["items"].size(), 2u);
}

TEST_F(HostClipboard, GetErrorsInOrder) {
  EXPECT_EQ(error_of(ask(wire::ClipboardGet{0}, ctx())), "not_found");  // empty history: newest id is 0
  // One byte over the bound. The id is known and is the newest, but the text was not kept, so the
  // answer is too_large and not not_found.
  const auto big = history::push_text(std::string(kMaxTextBytes + 1, 'b'), 25, std::nullopt);
  EXPECT_EQ(error_of(ask(wire::ClipboardGet{big.id}, ctx())), "too_large");
  const auto file = history::push_file("f", "/f", 1, 25, std::nullopt);
  EXPECT_EQ(error_of(ask(wire::ClipboardGet{file.id}, ctx())), "file_entry");
  EXPECT_EQ(error_of(ask(wire::ClipboardGet{file.id + 100}, ctx())), "not_found");
}

TEST_F(HostClipboard, HistoryListNewestFirstAndOffWhenDisabled) {
  history::push_text("one", 25, std::nullopt);
  history::push_text("two", 25, std::string("pc"));
  const auto list = ask(wire::ClipboardHistory{}, ctx());
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["preview"], "two");
  EXPECT_EQ(list["items"][0]["src"], "pc");
  // An item without a source has no src key, not a null one.
  EXPECT_FALSE(list["items"][1].contains("src"));
  EXPECT_TRUE(list["historyEnabled"].get<bool>());
  config.history_enabled = false;
  EXPECT_EQ(error_of(ask(wire::ClipboardHistory{}, ctx())), "history_disabled");
  // Only one item is kept with the history off.
  ask(wire::ClipboardSet{"three"}, ctx());
  // The set was stored with the effective size of 1, which trimmed "one" and "two" away.
  EXPECT_EQ(history::list().size(), 1u);
}

TEST_F(HostClipboard, SetWritesAcknowledgesAndBoundsTheSize) {
  // Stands for a copy made by a local user: it raises the change count but is not counted in
  // writes(), as the zero below shows.
  board->copy_text("before");
  const auto before_count = board->change_count();
  EXPECT_EQ(error_of(ask(wire::ClipboardSet{" \n \r\n"}, ctx())), "write_failed");
  EXPECT_EQ(error_of(ask(wire::ClipboardSet{std::string(kMaxTextBytes + 1, 'x')}, ctx())), "too_large");
  EXPECT_EQ(board->writes(), 0);
  // Both requests were refused before the board was touched, so its count and its text are as they
  // were.
  EXPECT_EQ(board->change_count(), before_count);
  EXPECT_EQ(board->text(), "before");

  // Exactly kMaxTextBytes is accepted; the bound itself is allowed.
  const auto ack = ask(wire::ClipboardSet{std::string(kMaxTextBytes, 'x')}, ctx());
  EXPECT_EQ(ack["type"], "clipboardAck");
  EXPECT_EQ(last_change_count(), board->change_count());  // the watcher will not take it in again
  const auto id = ack["id"].get<std::uint64_t>();
  EXPECT_EQ(history::get(id)->source, "phone");

  // The same text again: the same item, nothing new to announce.
  const auto announced = changed_event_after(0, "pc");
  ASSERT_TRUE(announced);
  EXPECT_EQ(ask(wire::ClipboardSet{std::string(kMaxTextBytes, 'x')}, ctx())["id"], id);
  // The event carries the item's id. The repeated set kept that id, so asking for anything after
  // it finds nothing.
  EXPECT_FALSE(changed_event_after(announced->first, "pc"));

  board->refuse_writes(true);
  EXPECT_EQ(error_of(ask(wire::ClipboardSet{"refused"}, ctx())), "write_failed");
  // The refused text must not show up in the history either, or it would be announced to devices
  // although the clipboard never held it.
  EXPECT_EQ(history::latest_id(), id);
  // A NUL byte cannot go onto the system clipboard.
  board->refuse_writes(false);
  // The length is given explicitly, since a string built from the literal alone would end at the
  // NUL and arrive as plain "a".
  EXPECT_EQ(error_of(ask(wire::ClipboardSet{std::string("a\0b", 3)}, ctx())), "write_failed");
}

TEST_F(HostClipboard, AnnouncementIsOwnOnlyForTheWriter) {
  ask(wire::ClipboardSet{"mine"}, ctx(true, true, true, "phone"));
  // The same item is read for two devices. It came from "phone", so that device gets own set to
  // true, and for "tablet" the key is absent.
  const auto to_writer = changed_event_after(0, "phone");
  const auto to_other = changed_event_after(0, "tablet");
  ASSERT_TRUE(to_writer && to_other);
  EXPECT_TRUE(json::parse(to_writer->second)["own"].get<bool>());
  EXPECT_FALSE(json::parse(to_other->second).contains("own"));

  history::clear();
  EXPECT_FALSE(changed_event_after(0, "tablet"));
  const auto next = history::push_text("later", 25, std::nullopt);
  // Because ids go on after a clear, a device can keep using the last id it saw and still be told
  // of the next item.
  EXPECT_GT(next.id, to_writer->first);
  EXPECT_EQ(changed_event_after(to_writer->first, "tablet")->first, next.id);
}

}  // namespace
}  // namespace talvenor::clipboard
