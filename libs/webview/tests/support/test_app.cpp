// A small program on the framework for the process tests: single instance,
// deep links, page storage, exit and restart. It writes what happens as JSON
// lines to the --log file.
//   webview_test_app --config DIR --log FILE [--restart-once] [--page-exit N] [more args]
#include "talvenor/webview/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace talvenor::webview;
using nlohmann::json;

namespace {

// Opened in main before the first note, and shared by the callbacks from then on.
int g_log = -1;

// Writes one JSON object per line in a single call. The process id tells copies apart when several
// of them log to the same file.
void note(json line) {
  line["pid"] = ::getpid();
  const std::string text = line.dump() + "\n";
  [[maybe_unused]] auto n = ::write(g_log, text.data(), text.size());
}

constexpr const char* kPage = R"(<!doctype html><html><head><script src="/page.js"></script></head><body>app</body></html>)";

// Counts its runs in localStorage, which shows whether page storage survives a restart, and
// reports them with the starting links. The answer to that report decides what follows. An exit
// code of 0 counts too, hence the test against undefined. The exit is asked for twice, 200 ms
// apart, because main refuses the first request when --page-exit is given.
constexpr const char* kScript = R"JS(
(async () => {
  const T = window.__TALVENOR__;
  T.deepLink.onOpenUrl(urls => T.core.invoke('report', {kind: 'page_deep_link', urls}));
  const runs = Number(localStorage.getItem('runs') || '0') + 1;
  localStorage.setItem('runs', String(runs));
  const start = await T.deepLink.getCurrent();
  const answer = await T.core.invoke('report', {kind: 'loaded', runs, start});
  if (answer && answer.exit !== undefined) {
    await T.process.exit(answer.exit);
    await new Promise(r => setTimeout(r, 200));
    await T.process.exit(answer.exit);
  }
})();
)JS";

// Returns the argument after the first match. A name in last place has no value and gives the
// empty string, just like a missing one.
std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

}  // namespace

// Exit status 2 means missing options or a log that cannot be opened, 3 a failed lock or app, and
// 4 a hand-over that failed.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::filesystem::path config_dir = option(args, "--config");
  const std::string log_path = option(args, "--log");
  if (config_dir.empty() || log_path.empty()) return 2;
  // Appending lets a second copy or a restarted one add to the same log without overwriting
  // earlier lines.
  g_log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_log < 0) return 2;

  auto instance = SingleInstance::acquire(config_dir);
  if (!instance) {
    note({{"event", "error"}, {"what", instance.error()}});
    return 3;
  }
  // A later copy passes on its whole command line and working directory, then ends before any
  // window is made.
  if (!instance->is_primary()) {
    auto handed = instance->hand_over({args, std::filesystem::current_path().string()});
    note({{"event", handed ? "handed_over" : "hand_over_failed"}});
    return handed ? 0 : 4;
  }
  note({{"event", "primary"}});

  AppConfig config;
  config.name = "Talvenor";
  config.version = "0.1.15";
  config.data_dir = config_dir / "webdata";
  config.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{kPage, "text/html", {}};
    if (path == "/page.js") return Asset{kScript, "text/javascript", {}};
    return std::nullopt;
  };
  // Granted to the label "main" alone, which is the label of the one window configured below.
  for (const char* key : {"plugin:deep-link|get_current", "plugin:event|listen", "plugin:process|exit"}) {
    config.permissions.allow(key, {"main"});
  }
  WindowOptions main_window;
  main_window.label = "main";
  main_window.width = 400;
  main_window.height = 300;
  config.windows.push_back(main_window);

  // The instance moves into the app and must not be used here afterwards.
  auto made = App::create(std::move(config), args, std::move(*instance));
  if (!made) {
    note({{"event", "error"}, {"what", made.error()}});
    return 3;
  }
  App& app = **made;
  const bool restart_once = flag(args, "--restart-once");
  const std::string page_exit = option(args, "--page-exit");
  int prevented = 0;

  // The callbacks refer to locals of main, which stay alive while run() below is turning.
  app.on_run_event([&](App&, RunEvent& e) {
    // Indexed by the numeric value of the event kind, so the order must match the enum.
    static const char* names[] = {"ready", "reopen", "exit_requested", "exit"};
    json line = {{"event", "run"}, {"kind", names[static_cast<int>(e.kind)]}};
    if (e.exit_code) line["code"] = *e.exit_code;
    note(line);
    // The counter moves only when the first two conditions hold. The first exit request is refused
    // and the second, with the counter at 1, goes through.
    if (e.kind == RunEventKind::ExitRequested && !page_exit.empty() && prevented++ == 0) e.prevent_exit();
  });
  app.on_second_instance([](App& a, const InstanceMessage& m) {
    note({{"event", "second_instance"}, {"args", m.args}, {"cwd", m.cwd}});
    // Lets a test end the running copy by launching another with --quit.
    if (flag(m.args, "--quit")) a.exit(0);
  });
  app.on_deep_link([](App&, const std::vector<std::string>& urls) { note({{"event", "deep_link"}, {"urls", urls}}); });
  app.on_command([&](const CommandRequest& req, Reply& reply) {
    // False says that the command is not handled here.
    if (req.command != "report") return false;
    auto body = json::parse(req.args_json);
    note({{"event", "report"}, {"window", req.window_label}, {"body", body}});
    json answer = nullptr;
    if (body["kind"] == "loaded") {
      // With --page-exit 7 the page receives {"exit": 7}; without the option it receives null and
      // stays open.
      if (!page_exit.empty()) answer = {{"exit", std::atoi(page_exit.c_str())}};
      // The first run restarts. The next one finds runs at 2 and exits with 0, so the program does
      // not restart forever.
      if (restart_once && body["runs"] == 1) app.restart();
      else if (restart_once) app.exit(0);
    }
    reply.resolve(answer);
    return true;
  });
  return app.run();
}
