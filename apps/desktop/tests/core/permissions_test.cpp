// Which window may call what: the framework's commands by the grant table,
// the program's own commands by the per-window lists.
#include "fakes.h"

#include "commands/command_table.h"
#include "core/framework_permissions.h"
#include "core/window_policy.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <set>

namespace talvenor::core {
namespace {

using nlohmann::json;
using namespace commands;

TEST(FrameworkPermissions, GrantTheSameKeysToTheThreeWindowKindsOnly) {
  const auto table = framework_permissions();
  const auto keys = framework_command_keys();
  EXPECT_EQ(keys.size(), 109u);
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), keys.size());

  const char* granted[] = {"plugin:dialog|open",        "plugin:window|set_size",  "plugin:window|start_dragging",
                           "plugin:window|is_maximized", "plugin:event|listen",     "plugin:event|emit_to",
                           "plugin:shell|open",          "plugin:app|version",      "plugin:deep-link|get_current",
                           "plugin:process|restart",     "plugin:updater|check",    "plugin:window|current_monitor"};
  const char* refused[] = {"plugin:dialog|message",     "plugin:dialog|save",        "plugin:dialog|ask",
                           "plugin:window|set_title",   "plugin:window|create",      "plugin:window|set_always_on_top",
                           "plugin:window|unminimize",  "plugin:webview|create_webview", "plugin:opener|open_url",
                           "plugin:opener|open_path",   "plugin:shell|execute",      "plugin:shell|spawn",
                           "plugin:shell|kill",         "plugin:autostart|enable",   "plugin:window|set_size ",
                           "plugin:Window|set_size",    "get_settings"};
  for (const char* label : {"main", "tray-popup", "viewer-123-456-789", "viewer-"}) {
    for (const char* key : granted) EXPECT_TRUE(table.allows(label, key)) << label << " " << key;
    for (const char* key : refused) EXPECT_FALSE(table.allows(label, key)) << label << " " << key;
  }
  for (const char* label : {"settings", "", "Main", "main2", "xviewer-1"}) {
    for (auto key : keys) EXPECT_FALSE(table.allows(label, key)) << label << " " << key;
  }
}

class WindowPolicyTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<test::FakeServices> fake = std::make_shared<test::FakeServices>();
  Dispatcher dispatcher{command_table(), runtime.executor(), fake};
};

TEST_F(WindowPolicyTest, EachWindowReachesOnlyTheCommandsItsPageUses) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "api_request", true},
      {"main", "get_device_info", true},
      {"main", "auth_login", true},
      {"main", "module_install", true},
      {"tray-popup", "ui_pong", true},
      {"tray-popup", "quit_app", true},
      {"tray-popup", "open_viewer_window", true},
      {"tray-popup", "tray_popup_resize", true},
      {"tray-popup", "generate_qr", true},
      {"tray-popup", "kick_active_device", true},
      {"tray-popup", "cut_vpn_channel", false},
      {"tray-popup", "api_request", false},
      {"tray-popup", "save_app_settings", false},
      {"tray-popup", "get_device_info", false},
      {"tray-popup", "open_url", false},
      {"viewer-123-456-789", "viewer_send", true},
      {"viewer-123-456-789", "subscribe_viewer_frames", true},
      {"viewer-123-456-789", "connect_to_device", true},
      {"viewer-123-456-789", "get_settings", true},
      {"viewer-123-456-789", "api_request", false},
      {"viewer-123-456-789", "get_device_info", false},
      {"viewer-123-456-789", "auth_adopt_token", false},
      {"viewer-123-456-789", "set_recent_permissions", false},
      {"viewer-123-456-789", "respond_connection_request", false},
      {"viewer-123-456-789", "open_url", false},
      {"viewer-123-456-789", "quit_app", false},
      {"viewer-123-456-789", "ui_pong", false},
      {"viewer-", "viewer_send", false},
      {"settings", "get_settings", false},
      {"", "get_settings", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    // No arguments at all: a refused call never gets as far as reading them.
    auto r = test::dispatch(dispatcher, c.command, json::object(), c.label);
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.answer);
    const json refusal = test::err_of(std::string("Command ") + c.command + " not allowed by ACL");
    if (c.allowed) {
      EXPECT_NE(*r.answer, refusal);
    } else {
      EXPECT_EQ(*r.answer, refusal);
    }
  }
  EXPECT_EQ(fake->pongs, std::vector<std::string>{"tray-popup"});
  EXPECT_TRUE(fake->opened.empty());
  EXPECT_EQ(fake->quits, std::vector<int>{0});  // the pop-up's
}

TEST_F(WindowPolicyTest, AnUnknownNameIsNotFoundWhateverTheWindow) {
  for (const char* label : {"main", "tray-popup", "viewer-1", "other"}) {
    EXPECT_FALSE(test::dispatch(dispatcher, "no_such_command", json::object(), label).handled) << label;
  }
}

TEST(WindowPolicy, ListsNameOnlyCommandsOfTheTable) {
  const CommandTable table = command_table();
  for (auto name : tray_popup_commands()) EXPECT_NE(table.find(name), nullptr) << name;
  for (auto name : viewer_window_commands()) EXPECT_NE(table.find(name), nullptr) << name;
  for (const auto& name : table.names()) EXPECT_TRUE(window_may_call("main", name)) << name;
}

}  // namespace
}  // namespace talvenor::core
