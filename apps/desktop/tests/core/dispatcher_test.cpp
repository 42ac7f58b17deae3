// The real command table behind the dispatcher: exact names, argument reading
// with its texts, the two ways of running, and the table's shape.
#include "fakes.h"

#include "commands/command_table.h"
#include "core/dispatcher.h"
#include "settings/settings.h"
#include "talvenor/rt/notify.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

namespace talvenor::core {
namespace {

using nlohmann::json;
using namespace commands;
using test::err_of;

class DispatcherTest : public ::testing::Test {
 protected:
  test::Dispatched run(const std::string& command, const json& args, const std::string& label = "main") {
    return test::dispatch(dispatcher, command, args, label);
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<test::FakeServices> services = std::make_shared<test::FakeServices>();
  Dispatcher dispatcher{command_table(), runtime.executor(), services};
};

TEST_F(DispatcherTest, OnlyTheExactNameIsACommand) {
  for (const char* name : {"UI_LOG", "Ui_log", " ui_log", "ui_log ", "ui_log\n", "ui_lo", "ui_logx", "", "plugin:ui_log"}) {
    EXPECT_FALSE(run(name, {{"message", "x"}}).handled) << '"' << name << '"';
  }
  auto exact = run("ui_log", {{"message", "x"}});
  EXPECT_TRUE(exact.handled);
  EXPECT_EQ(exact.answer, test::ok_of(nullptr));
}

struct DecodeCase {
  const char* command;
  const char* args;
  // The rejection text, or "" when the arguments read (the body then answers).
  const char* rejection;
};

const std::string kNotImplemented = "not_implemented";

// Every row goes through the real table; a row that reads reaches its body,
// which for commands whose service is not built answers "not_implemented".
TEST_F(DispatcherTest, ArgumentsReadByTheirRulesOrRejectWithTheArgumentsText) {
  const DecodeCase cases[] = {
      // missing, and keys matched with case
      {"audit_get", "{}", "invalid args `uuid` for command audit_get: missing required key `uuid`"},
      {"audit_get", R"({"UUID":"a"})", "invalid args `uuid` for command audit_get: missing required key `uuid`"},
      {"audit_get", R"({"uuid ":"a"})", "invalid args `uuid` for command audit_get: missing required key `uuid`"},
      // wrong types
      {"audit_get", R"({"uuid":5})", "invalid args `uuid` for command audit_get: invalid type: integer `5`, expected a string"},
      {"audit_get", R"({"uuid":null})", "invalid args `uuid` for command audit_get: invalid type: null, expected a string"},
      {"remove_device", R"({"deviceId":"d","removeAll":1})",
       "invalid args `removeAll` for command remove_device: invalid type: integer `1`, expected a boolean"},
      // extra keys change nothing
      {"audit_get", R"({"uuid":"a","extra":[1,{"x":null}],"Uuid":7})", ""},
      // widths, fractions and signs
      {"audit_get_filtered", R"({"uuid":"a","op":255})", ""},
      {"audit_get_filtered", R"({"uuid":"a","op":256})",
       "invalid args `op` for command audit_get_filtered: invalid value: integer `256`, expected u8"},
      {"audit_get_filtered", R"({"uuid":"a","op":2.5})",
       "invalid args `op` for command audit_get_filtered: invalid type: floating point `2.5`, expected u8"},
      {"audit_get_filtered", R"({"uuid":"a","op":-1})",
       "invalid args `op` for command audit_get_filtered: invalid value: integer `-1`, expected u8"},
      {"audit_get_filtered", R"({"uuid":"a","op":2.0})",
       "invalid args `op` for command audit_get_filtered: invalid type: floating point `2.0`, expected u8"},
      {"audit_get_filtered", R"({"uuid":"a","since":18446744073709551615})", ""},
      {"audit_get_filtered", R"({"uuid":"a","since":18446744073709551616})",
       "invalid args `since` for command audit_get_filtered: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"hotkey_window_key", R"({"code":4294967295,"ctrl":true,"alt":false,"shift":false,"meta":false})", ""},
      {"hotkey_window_key", R"({"code":4294967296,"ctrl":true,"alt":false,"shift":false,"meta":false})",
       "invalid args `code` for command hotkey_window_key: invalid value: integer `4294967296`, expected u32"},
      // optional: null is the same as absent; anything else must read
      {"audit_get_filtered", R"({"uuid":"a","op":null,"kind":null,"since":null})", ""},
      {"audit_get_filtered", R"({"uuid":"a","kind":5})",
       "invalid args `kind` for command audit_get_filtered: invalid type: integer `5`, expected a string"},
      // the first bad argument in parameter order is named
      {"hotkey_window_key", "{}", "invalid args `code` for command hotkey_window_key: missing required key `code`"},
      {"hotkey_window_key", R"({"code":1,"ctrl":true,"shift":"no"})",
       "invalid args `alt` for command hotkey_window_key: missing required key `alt`"},
      // the float takes integers
      {"module_control_set", R"({"key":"k","row":"r","code":"c","level":120})", ""},
      {"module_control_set", R"({"key":"k","row":"r","code":"c","level":"1"})",
       "invalid args `level` for command module_control_set: invalid type: string \"1\", expected f64"},
      // free JSON: anything, a missing key as null
      {"api_request", R"({"method":"GET","path":"/x"})", "path_not_allowed"},
      {"module_setting_set", R"({"key":"k","settingKey":"s","value":[{"deep":[null]}]})", ""},
      // channels
      // read, then refused: these services open no page channels
      {"ipc_channel_benchmark", R"({"channel":{"__channel__":3},"sizeKb":1,"count":2})", "channel_error"},
      {"ipc_channel_benchmark", R"({"channel":"__channel__:3","sizeKb":1,"count":2})",
       "invalid args `channel` for command ipc_channel_benchmark: invalid type: string \"__channel__:3\", expected a channel"},
      {"ipc_channel_benchmark", R"({"channel":{"__channel__":3,"x":1},"sizeKb":1,"count":2})",
       "invalid args `channel` for command ipc_channel_benchmark: invalid type: map, expected a channel"},
      // records and lists
      {"check_online", R"({"queries":[]})", ""},
      {"check_online", R"({"queries":{}})",
       "invalid args `queries` for command check_online: invalid type: map, expected a sequence"},
      {"connect_to_device", R"({"targetId":"t","capabilities":{"codecs":["h264"]}})", ""},
      {"connect_to_device", R"({"targetId":"t","capabilities":null})", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.command, json::parse(c.args));
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.answer);
    if (*c.rejection) {
      EXPECT_EQ(*r.answer, err_of(c.rejection));
    } else if (r.answer->contains("err")) {
      // Accepted: the body answered, or its service is not built or not
      // running here (no signaling run in this test).
      const json& e = (*r.answer)["err"];
      EXPECT_TRUE((e == kNotImplemented || e == json{{"code", kNotImplemented}} || e == "signaling_not_connected" ||
                   e == json{{"code", "unknown_module"}}))
          << e.dump();
    } else {
      EXPECT_TRUE(r.answer->contains("ok")) << r.answer->dump();
    }
  }
}

TEST_F(DispatcherTest, RecordArgumentsRejectWithTheirReadersText) {
  for (auto [command, args] : {std::pair{"audit_config_set", R"({"config":5})"},
                               std::pair{"save_app_settings", R"({"newSettings":[1]})"},
                               std::pair{"device_settings_set", R"({"uuid":"u","config":"x"})"},
                               std::pair{"connect_to_device", R"({"targetId":"t","capabilities":{"codecs":7}})"}}) {
    auto r = run(command, json::parse(args));
    ASSERT_TRUE(r.answer) << command;
    ASSERT_TRUE((*r.answer)["err"].is_string()) << r.answer->dump();
    const auto text = (*r.answer)["err"].get<std::string>();
    EXPECT_TRUE(text.starts_with("invalid args `")) << text;
    EXPECT_NE(text.find(std::string("for command ") + command + ": "), std::string::npos) << text;
  }
}

TEST_F(DispatcherTest, CommandsRejectInTheirOwnErrorForm) {
  // Ticket, store, module and confirmation commands reject with {code}; the
  // rest with the code; a bad argument is always the text.
  EXPECT_EQ(run("module_descriptor", {{"key", "k"}}).answer, err_of({{"code", "unknown_module"}}));
  // No signing key in the test build: the updater cannot be made.
  auto update = run("install_app_update", json::object()).answer;
  ASSERT_TRUE(update && (*update)["err"].is_string()) << (update ? update->dump() : "no answer");
  EXPECT_TRUE((*update)["err"].get<std::string>().starts_with("updater_init_failed: "));
  EXPECT_EQ(run("ticket_detail", {{"id", 1.5}}).answer,
            err_of("invalid args `id` for command ticket_detail: invalid type: floating point `1.5`, expected u64"));
}

// A task command: the dispatcher returns before the body ran, the answer
// comes from a runtime thread, and two calls may finish in either order.
TEST_F(DispatcherTest, TaskCommandsAnswerLaterInAnyOrder) {
  CommandTable table = command_table();
  auto gate = std::make_shared<rt::Notify>();
  std::atomic<int> ran{0};
  StandIns stand_in = CommandTable::stand_ins();
  stand_in.task("get_pin", params(u32("n")),
                [gate, &ran](Call&, std::uint32_t n) -> Awaitable<Outcome> {
                  ++ran;
                  if (n == 1) co_await gate->notified();
                  co_return ok(json(n));
                });
  table.replace("get_pin", *stand_in.find("get_pin"));
  Dispatcher d(std::move(table), runtime.executor(), services);

  test::Answers first, second, bad;
  auto r1 = first.reply();
  auto r2 = second.reply();
  auto r3 = bad.reply();
  EXPECT_TRUE(d.dispatch({"main", "", "get_pin", R"({"n":1})"}, r1));
  EXPECT_TRUE(d.dispatch({"main", "", "get_pin", R"({"n":2})"}, r2));
  // A bad argument of a task command is still handled; its rejection follows.
  EXPECT_TRUE(d.dispatch({"main", "", "get_pin", R"({"n":-2})"}, r3));
  EXPECT_EQ(second.wait(), test::ok_of(2));
  EXPECT_EQ(first.count(), 0u);
  gate->notify_one();
  EXPECT_EQ(first.wait(), test::ok_of(1));
  EXPECT_EQ(bad.wait(), err_of("invalid args `n` for command get_pin: invalid value: integer `-2`, expected u32"));
  EXPECT_EQ(ran.load(), 2);
}

TEST_F(DispatcherTest, ATaskThatThrowsIsRejectedNotLost) {
  CommandTable table = command_table();
  StandIns stand_in = CommandTable::stand_ins();
  stand_in.task("refresh_pin", params(), [](Call&) -> Awaitable<Outcome> {
    throw std::runtime_error("boom");
    co_return ok();
  });
  table.replace("refresh_pin", *stand_in.find("refresh_pin"));
  Dispatcher d(std::move(table), runtime.executor(), services);
  EXPECT_EQ(test::dispatch(d, "refresh_pin", json::object()).answer, err_of("internal_error"));
}

TEST_F(DispatcherTest, AResultThatCannotBeWrittenRejectsWithTheWritersMessage) {
  CommandTable table = command_table();
  StandIns stand_in = CommandTable::stand_ins();
  stand_in.sync("viewer_rules", params(), [](Call&) { return ok(nlohmann::json("\xff\xfe")); });
  table.replace("viewer_rules", *stand_in.find("viewer_rules"));
  Dispatcher d(std::move(table), runtime.executor(), services);
  const test_contract::Unchecked stand_in_answers;
  auto r = test::dispatch(d, "viewer_rules", json::object());
  ASSERT_TRUE(r.answer);
  ASSERT_TRUE((*r.answer)["err"].is_string()) << r.answer->dump();
  EXPECT_NE((*r.answer)["err"].get<std::string>().find("UTF-8"), std::string::npos);
}

TEST(CommandTableShape, HoldsEveryDeclaredCommandOnceWithItsWayOfRunning) {
  const CommandTable table = command_table();
  std::set<std::string> declared;
  for (const auto& c : contract::commands()) declared.emplace(c.name);
  EXPECT_EQ(declared.size(), 117u);
  const auto names = table.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), declared);
  const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  for (const auto& c : contract::commands()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(std::regex_match(std::string(c.name), snake));
    const Entry* e = table.find(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, c.mode);
    EXPECT_EQ(e->errors, c.errors);
    EXPECT_EQ(e->mode == Mode::sync, static_cast<bool>(e->run_sync));
    EXPECT_EQ(e->mode == Mode::task, static_cast<bool>(e->run_task));
  }
  // Input from a page reaches the host in the order it was sent.
  EXPECT_EQ(table.find("viewer_send")->mode, Mode::sync);
  EXPECT_THROW(CommandTable().replace("nope", Entry{}), std::logic_error);
}

// A registration names its command by its generated member of `cmd`: an
// undeclared name has none, and a body that runs otherwise or reads other
// arguments than declared is not a registration of it. Each of these would
// fail to compile as a table.add<...>(...) call.
template <class Table>
concept has_no_such_command = requires { typename Table::no_such_command; };
template <class Table>
concept has_audit_get = requires { typename Table::audit_get; };
static_assert(!has_no_such_command<cmd>);
static_assert(has_audit_get<cmd>);

auto sync_uuid = [](Call&, std::string) -> Outcome { return ok(); };
auto task_uuid = [](Call&, std::string) -> Awaitable<Outcome> { co_return ok(); };
auto sync_none = [](Call&) -> Outcome { return ok(); };
auto sync_u64 = [](Call&, std::uint64_t) -> Outcome { return ok(); };
auto sync_maybe = [](Call&, std::optional<std::string>) -> Outcome { return ok(); };
auto sync_two = [](Call&, std::string, std::string) -> Outcome { return ok(); };
static_assert(registers<cmd::audit_get, decltype(sync_uuid)>);
static_assert(!registers<cmd::audit_get, decltype(task_uuid)>, "task body for a command declared sync");
static_assert(!registers<cmd::get_pin, decltype(sync_none)>, "sync body for a command declared task");
static_assert(!registers<cmd::audit_get, decltype(sync_none)>, "argument missing");
static_assert(!registers<cmd::audit_get, decltype(sync_two)>, "argument too many");
static_assert(!registers<cmd::audit_get, decltype(sync_u64)>, "argument of another kind");
static_assert(!registers<cmd::audit_get, decltype(sync_maybe)>, "optional declared required");

// Object arguments: read by the given reader's type, and only by one.
using DeviceRead = std::expected<settings::DeviceSettings, talvenor::json::Error> (*)(const talvenor::json::Value&);
auto sync_device = [](Call&, std::string, settings::DeviceSettings) -> Outcome { return ok(); };
auto sync_device_json = [](Call&, std::string, talvenor::json::Value) -> Outcome { return ok(); };
static_assert(registers<cmd::device_settings_set, decltype(sync_device), DeviceRead>);
static_assert(registers<cmd::device_settings_set, decltype(sync_device_json)>);
static_assert(!registers<cmd::device_settings_set, decltype(sync_device)>, "no reader for the object");
static_assert(!registers<cmd::device_settings_set, decltype(sync_device), DeviceRead, DeviceRead>,
              "two readers for one type");
// An optional "any" reads a missing key as null; an optional object is a std::optional.
auto task_body_any = [](Call&, std::string, std::string, talvenor::json::Value) -> Awaitable<Outcome> { co_return ok(); };
auto sync_user_request = [](Call&, std::string, std::string, std::optional<talvenor::json::Value>) -> Outcome { return ok(); };
static_assert(registers<cmd::api_request, decltype(task_body_any)>);
static_assert(registers<cmd::viewer_send, decltype(sync_user_request)>);
static_assert(!registers<cmd::viewer_send, decltype(sync_two)>);

TEST(CommandTableShape, RefusesASecondBodyAndAnIncompleteTable) {
  CommandTable t;
  t.add<cmd::audit_get>(sync_uuid);
  EXPECT_THROW(t.add<cmd::audit_get>(sync_uuid), std::logic_error);
  EXPECT_THROW(t.check_complete(), std::logic_error);
  EXPECT_EQ(t.find("audit_get")->errors, contract::find("audit_get")->errors);
  // Stand-ins of tests are not held to the declaration.
  StandIns s = CommandTable::stand_ins();
  EXPECT_NO_THROW(s.sync("audit_get", params(u64("n")), sync_u64));
  EXPECT_NE(s.find("audit_get"), nullptr);
}

}  // namespace
}  // namespace talvenor::core
