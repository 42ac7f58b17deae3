// What the viewer page tests share: an app serving the given pages with the
// real command table, viewer sessions on a clock that stands still, the
// viewer event hub feeding the pages, and the signaling side's command queue
// played by the test.
#pragma once

#include "app/app.h"
#include "commands/areas.h"
#include "commands/command_table.h"
#include "commands/state.h"
#include "core/dispatcher.h"
#include "core/framework_permissions.h"
#include "core/services.h"
#include "settings/state.h"
#include "../support/contract_check.h"
#include "support/display.h"
#include "support/harness.h"
#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "viewer_session/state.h"

#include "talvenor/rt/clock.h"
#include "talvenor/rt/task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::commands::testing {

namespace wt = webview::test;
namespace vs = talvenor::viewer_session;

// Events for a window reach that window's page, the others every page.
class PageSink final : public vs::ViewerEventSink {
 public:
  explicit PageSink(webview::App& app) : app_(app) {}
  std::string name() const override { return "test-pages"; }
  std::expected<void, vs::SinkError> deliver(const vs::ViewerEvent& event) override {
    if (event.window) app_.emit_to(*event.window, vs::event_name(event.kind), event.payload);
    else app_.emit(vs::event_name(event.kind), event.payload);
    return {};
  }

 private:
  webview::App& app_;
};

class ViewerPageFixture : public ::testing::Test {
 protected:
  using WindowEvents = std::function<void(webview::Window&, webview::WindowEvent&)>;
  // Serves `files`; window events go to `on_event`, by default the program's own handling.
  void start(std::map<std::string, webview::Asset> files, WindowEvents on_event = viewer_window_event) {
    auto config = wt::test_config(tmp.path(), std::move(files));
    config.permissions = core::framework_permissions();
    auto made = webview::App::create(std::move(config), {"talvenor"});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
    app->on_window_event(std::move(on_event));
    dispatcher.emplace(commands::command_table(), runtime.executor(),
                       std::make_shared<core::WebviewServices>(*app, core::ServiceHooks{}));
    core::install(*app, *dispatcher);

    sessions = vs::ViewerSessions::create(runtime.executor(), clock);
    vs::install_sessions(sessions);
    auto [sender, receiver] = rt::unbounded<vs::ViewerCommand>();
    commands = std::make_shared<rt::Receiver<vs::ViewerCommand>>(std::move(receiver));
    sessions->set_command_sender(std::move(sender));
    vs::hub()->add_sink(std::make_shared<PageSink>(*app));
  }

  void TearDown() override {
    vs::hub()->remove_sink("test-pages");
    vs::install_sessions(nullptr);
    handle.reset();
    if (sessions) {
      for (const auto& target : sessions->targets()) sessions->teardown(target);
    }
  }

  webview::Window& open_window(const std::string& label, int width = 320, int height = 240) {
    webview::WindowOptions o;
    o.label = label;
    o.width = width;
    o.height = height;
    auto w = app->create_window(o);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    EXPECT_TRUE(wt::wait_loaded(**w));
    return **w;
  }

  // What a page's `answer(key, promise)` settled to, as {ok} or {err}; the
  // answer of a command (a promise of the page's `I`) held to its declaration.
  nlohmann::json answer(webview::Window& w, const std::string& key) {
    auto a = wt::wait_for(w, "window.answers && window.answers['" + key + "'] || null", std::chrono::seconds(60));
    if (!a) return nlohmann::json();
    auto got = nlohmann::json::parse(*a);
    auto command = wt::eval(w, "window.answerCommands && window.answerCommands['" + key + "'] || null");
    const auto name = command ? nlohmann::json::parse(*command) : nlohmann::json();
    if (name.is_string() && test_contract::checking()) {
      EXPECT_TRUE(test_contract::answers_as_declared(name.get<std::string>(), got));
    }
    return got;
  }

  // The messages for the host so far; disconnects are answered at once, as
  // the signaling side does.
  const std::vector<std::string>& host_messages() {
    while (auto c = commands->try_recv()) {
      if (auto* input = std::get_if<vs::SendInputCommand>(&*c)) to_host.push_back(input->message);
      if (auto* disconnect = std::get_if<vs::DisconnectCommand>(&*c); disconnect && disconnect->reply) {
        (void)disconnect->reply->send(true);
      }
    }
    return to_host;
  }

  settings::State settings_state;  // the settings the commands read, kept between calls
  vs::State viewer_state;  // the hub and the sessions the pages reach; outlives them
  app::State app_state;  // the file-work pool of the commands; outlives the runtime
  State commands_state;  // the viewer windows' close requests
  wt::TempDir tmp;
  // The sessions' time stands still: a frame is only as old as the test
  // stamps it, however slowly a loaded machine runs the pump, and no
  // lifecycle timer fires behind the test's back.
  rt::ManualClock clock;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<webview::App> app;
  std::optional<core::Dispatcher> dispatcher;
  std::shared_ptr<vs::ViewerSessions> sessions;
  std::shared_ptr<rt::Receiver<vs::ViewerCommand>> commands;
  std::shared_ptr<vs::ViewerSessionHandle> handle;
  std::vector<std::string> to_host;
};

}  // namespace talvenor::commands::testing
