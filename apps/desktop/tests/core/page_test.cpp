// The dispatcher installed in a real web-view application under Xvfb: pages
// in real windows call commands and get their answers.
#include "commands/command_table.h"
#include "core/dispatcher.h"
#include "core/framework_permissions.h"
#include "core/services.h"
#include "support/display.h"
#include "support/harness.h"
#include "ui_assets/serve.h"
#include "ui_assets/table.h"
#include "ui_watchdog/watchdog.h"
#include "talvenor/rt/notify.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>
#include <atomic>
#include <nlohmann/json.hpp>

namespace talvenor::core {
namespace {

using nlohmann::json;
using namespace commands;
using namespace std::chrono_literals;
namespace wt = webview::test;

constexpr const char* kNote = R"JS(
  window.out = {}; window.order = [];
  window.I = window.__TALVENOR__.core.invoke;
  window.note = (k, p) => p.then(v => { out[k] = {ok: v}; order.push(k); },
                                 e => { out[k] = {err: e}; order.push(k); });
  null)JS";

class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wt::display(false); }

  // The shipped pages in place of the test's own.
  virtual bool shipped_pages() const { return false; }

  void SetUp() override {
    auto config = wt::test_config(tmp.path(), {{"/index.html", {"<!doctype html><title>t</title>", "text/html", {}}}});
    if (shipped_pages()) config.assets = ui_assets::provider(ui_assets::embedded());
    config.permissions = framework_permissions();
    auto made = webview::App::create(std::move(config), {"talvenor"});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);

    ServiceHooks hooks;
    hooks.ui_pong = [this](std::string_view label) { pongs.emplace_back(label); };
    CommandTable table = command_table();
    // A task whose answer the test releases: call n waits for gates[n].
    StandIns stand_in = CommandTable::stand_ins();
    stand_in.task("get_pin", params(u32("n")),
                  [gates = gates, started = started](Call&, std::uint32_t n) -> Awaitable<Outcome> {
                    ++*started;
                    if (n < gates.size()) co_await gates[n]->notified();
                    co_return ok(json{{"n", n}});
                  });
    table.replace("get_pin", *stand_in.find("get_pin"));
    dispatcher.emplace(std::move(table), runtime.executor(), std::make_shared<WebviewServices>(*app, hooks));
    install(*app, *dispatcher);
  }

  webview::Window& open(const std::string& label) {
    webview::WindowOptions o;
    o.label = label;
    o.width = 400;
    o.height = 300;
    auto w = app->create_window(o);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    EXPECT_TRUE(wt::wait_loaded(**w)) << label << " did not load";
    EXPECT_TRUE(wt::eval(**w, kNote));
    return **w;
  }

  json outcome(webview::Window& w, int expected) {
    auto out = wt::wait_for(w, "Object.keys(window.out).length === " + std::to_string(expected) + " ? {out, order} : null");
    EXPECT_TRUE(out) << "the page did not get all its answers";
    return out ? json::parse(*out) : json();
  }

  wt::TempDir tmp;
  std::vector<std::shared_ptr<rt::Notify>> gates = {std::make_shared<rt::Notify>(), std::make_shared<rt::Notify>(),
                                                    std::make_shared<rt::Notify>()};
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<webview::App> app;
  std::optional<Dispatcher> dispatcher;
  std::vector<std::string> pongs;
};

TEST_F(PageTest, TwoTaskCallsAreAnsweredInTheOrderTheyFinish) {
  webview::Window& w = open("main");
  ASSERT_TRUE(wt::eval(w, R"JS(
    note('first', I('get_pin', {n: 1}));
    note('second', I('get_pin', {n: 2}));
    null)JS"));
  // Both are running; the later one is let go first.
  ASSERT_TRUE(wt::spin_until([&] { return started->load() == 2; }));
  gates[2]->notify_one();
  ASSERT_TRUE(wt::wait_for(w, "window.out.second || null"));
  EXPECT_EQ(*wt::eval(w, "window.out.first === undefined"), "true");
  gates[1]->notify_one();
  auto doc = outcome(w, 2);
  EXPECT_EQ(doc["out"]["first"], json({{"ok", {{"n", 1}}}}));
  EXPECT_EQ(doc["out"]["second"], json({{"ok", {{"n", 2}}}}));
  EXPECT_EQ(doc["order"], json({"second", "first"}));
}

TEST_F(PageTest, AnswersAndRejectionsReachThePageAsTheyAre) {
  webview::Window& w = open("main");
  ASSERT_TRUE(wt::eval(w, R"JS(
    note('pong', I('ui_pong'));
    note('unknown', I('UI_PONG'));
    note('badTask', I('auth_login', {email: 'a@b.c'}));
    note('badSync', I('tray_popup_resize', {height: '7'}));
    note('object', I('module_descriptor', {key: 'k'}));
    note('code', I('get_pin', {n: 7}));
    note('refused', I('open_url', {url: 'file:///etc/passwd'}));
    null)JS"));
  auto doc = outcome(w, 7);
  const json& o = doc["out"];
  EXPECT_EQ(o["pong"], json({{"ok", nullptr}}));
  EXPECT_EQ(o["unknown"], json({{"err", "Command UI_PONG not found"}}));
  EXPECT_EQ(o["badTask"],
            json({{"err", "invalid args `password` for command auth_login: missing required key `password`"}}));
  EXPECT_EQ(o["badSync"], json({{"err", "invalid args `height` for command tray_popup_resize: invalid type: "
                                        "string \"7\", expected f64"}}));
  EXPECT_EQ(o["object"], json({{"err", {{"code", "unknown_module"}}}}));
  EXPECT_EQ(o["code"], json({{"ok", {{"n", 7}}}}));
  EXPECT_EQ(o["refused"], json({{"err", "unsupported_scheme"}}));
  EXPECT_EQ(pongs, std::vector<std::string>{"main"});
}

TEST_F(PageTest, AViewerWindowIsRefusedTheAccountAndTheFrameworkGrantsHold) {
  webview::Window& w = open("viewer-123-456-789");
  ASSERT_TRUE(wt::eval(w, R"JS(
    note('proxy', I('api_request', {method: 'GET', path: '/me', body: null}));
    note('pong', I('ui_pong'));
    note('viewer', I('viewer_heartbeat', {targetId: '123-456-789', subscriberId: 1}));
    note('size', I('plugin:window|set_size', {width: 420, height: 320}));
    note('title', I('plugin:window|set_title', {title: 'x'}));
    null)JS"));
  auto doc = outcome(w, 5);
  const json& o = doc["out"];
  EXPECT_EQ(o["proxy"], json({{"err", "Command api_request not allowed by ACL"}}));
  EXPECT_EQ(o["pong"], json({{"err", "Command ui_pong not allowed by ACL"}}));
  EXPECT_EQ(o["viewer"], json({{"err", "session_not_found"}}));
  EXPECT_EQ(o["size"], json({{"ok", nullptr}}));
  EXPECT_EQ(o["title"], json({{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_TRUE(pongs.empty());
}

TEST_F(PageTest, ThePopupPageSizesItsOwnWindow) {
  webview::Window& w = open("tray-popup");
  ASSERT_TRUE(wt::eval(w, "note('resize', I('tray_popup_resize', {height: 400})); null"));
  auto doc = outcome(w, 1);
  EXPECT_EQ(doc["out"]["resize"], json({{"ok", nullptr}}));
  webview::Window* popup = app->window("tray-popup");
  ASSERT_NE(popup, nullptr);
  // Xvfb has one monitor at scale 1: 312 by the reported height.
  EXPECT_TRUE(wt::spin_until([&] { return popup->size().width == 312 && popup->size().height == 400; }, 5s))
      << popup->size().width << "x" << popup->size().height;
}

class ShippedPageTest : public PageTest {
 protected:
  bool shipped_pages() const override { return true; }
};

TEST_F(ShippedPageTest, TheMainPageAnswersTheWatchdogsPing) {
  auto& main = open("main");
  ASSERT_TRUE(wt::wait_for(main, "document.readyState === 'complete' || null"));
  // One answer at load, so a reloaded page starts with a fresh count.
  EXPECT_TRUE(wt::spin_until([&] { return pongs.size() == 1; }));
  app->emit_to("main", ui_watchdog::kPingEvent, nullptr);
  EXPECT_TRUE(wt::spin_until([&] { return pongs.size() == 2; }));
  app->emit_to("main", ui_watchdog::kPingEvent, nullptr);
  EXPECT_TRUE(wt::spin_until([&] { return pongs.size() == 3; }));
  EXPECT_EQ(pongs, (std::vector<std::string>{"main", "main", "main"}));
}

}  // namespace
}  // namespace talvenor::core
