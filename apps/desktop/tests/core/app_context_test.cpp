// The fixed application context, store-item checks and the panic hook.
#include "commands/app_update.h"
#include "core/app_context.h"
#include "core/main_window.h"
#include "core/run_events.h"

#include "talvenor/log/testing.h"
#include "talvenor/rt/panic.h"
#include "talvenor/rt/thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talvenor {
namespace {

TEST(AppContext, MainWindowAndContextHoldTheConfiguredValues) {
  const auto ctx = core::app_context::build_context_on_own_stack(ui_assets::embedded(), "/tmp/unused");
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  ASSERT_EQ(ctx->config.windows.size(), 1u);
  const auto& w = ctx->config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Talvenor");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1075, 650));
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 450);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(ctx->config.name, "Talvenor");
  EXPECT_EQ(ctx->config.deep_link_schemes, std::vector<std::string>{"talvenor"});
  EXPECT_EQ(ctx->config.icon_rgba.size(), 4096u);
  ASSERT_TRUE(ctx->config.assets);
  EXPECT_EQ(ctx->config.assets("/")->bytes, *ui_assets::embedded().get("/index.html"));
}

TEST(AppContext, BuiltInUpdateEndpointHasItsThreePlaceholders) {
  // The one built-in endpoint, with the three placeholders to fill.
  const auto built_in = commands::app_update::built_in_endpoint();
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  for (const char* p : {"{{target}}", "{{arch}}", "{{current_version}}"}) {
    EXPECT_NE(built_in.find(p), std::string_view::npos) << p;
  }
  EXPECT_EQ(core::app_context::build_context_on_own_stack(ui_assets::embedded(), "/tmp/unused")->update_endpoints,
            std::vector<std::string>{std::string(built_in)});
}

TEST(MainWindow, StoreItemIdentifiersAreChecked) {
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("Abc"), std::string("a_b"),
                                std::string("a.b"), std::string("a b")}) {
    const auto r = core::main_window::open_store_item(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "gecersiz magaza ogesi: " + bad);
  }
  EXPECT_TRUE(core::main_window::is_valid_store_item(std::string(64, 'z')));
  EXPECT_TRUE(core::main_window::is_valid_store_item("net-map-2"));
  // A valid item before the application exists.
  EXPECT_EQ(core::main_window::open_store_item("net-map").error(), "uygulama hazir degil");
}

TEST(PanicHook, APanicIsLoggedWithWhereItWasRaisedThenThePreviousHookReports) {
  log::testing::CaptureLogs logs;
  std::vector<std::string> earlier;
  rt::set_panic_handler([&](std::string_view message, std::string_view where) {
    earlier.push_back(std::string(message) + " @ " + std::string(where));
  });
  core::run_events::install_panic_hook();
  // Installing twice must not make the hook its own predecessor.
  core::run_events::install_panic_hook();
  const int line = __LINE__ + 1;
  { auto t = rt::spawn_thread("worker-x", [] { rt::panic("disk dolu"); }); }
  { auto t = rt::spawn_thread("worker-y", [] { throw std::runtime_error("yabanci"); }); }
  { auto t = rt::spawn_thread("worker-z", [] { throw 42; }); }
  EXPECT_EQ(logs.count("[PANIC] disk dolu (app_context_test.cpp:" + std::to_string(line) + ")"), 1u);
  EXPECT_EQ(logs.count("[PANIC] yabanci (bilinmeyen konum)"), 1u);
  EXPECT_EQ(logs.count("[PANIC] bilinmeyen panic (bilinmeyen konum)"), 1u);
  EXPECT_EQ(logs.count("[PANIC]"), 3u);
  EXPECT_EQ(earlier, (std::vector<std::string>{"disk dolu @ worker-x", "yabanci @ worker-y",
                                               "unknown exception @ worker-z"}));
  rt::set_panic_handler({});
}

TEST(PanicHookDeathTest, AnUncaughtExceptionIsLoggedThenThePreviousTerminateHandlerReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate([] {
          std::fputs("onceki rapor\n", stderr);
          std::abort();
        });
        core::run_events::install_panic_hook();
        std::thread([] { rt::panic("son"); }).join();
      },
      "onceki rapor");
}

}  // namespace
}  // namespace talvenor
