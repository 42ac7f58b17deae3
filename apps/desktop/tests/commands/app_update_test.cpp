// g++ 12 takes the sized delete of a coroutine frame for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Update checks and installs against the cloud stand-in serving release
// descriptions and packages signed with the minisign command; the program
// replaced is a file in a temporary folder.
#include "app/app.h"
#include "cloud/core.h"
#include "commands/app_update.h"
#include "commands/updater_plugin.h"
#include "minisign_cli.h"
#include "notify/notify.h"
#include "process.h"
#include "talvenor/log/testing.h"
#include "talvenor/rt/task.h"
#include "updater/install.h"

#include "../cloud/standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace talvenor::commands::app_update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Keeps what the program emits so that a test can read it afterwards. Emits can come from the
// runtime's thread while the test thread reads, so the list is touched under the mutex.
class Pages final : public app::AppHandle {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void reveal_main() override {}
  // Removes and returns the events called `name` in the order they came, and leaves the others for
  // a later take. A second take of the same name is empty until something new is emitted, which is
  // how the prompt test sees that nothing was announced.
  std::vector<std::pair<std::string, json>> take(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, json>> out, rest;
    for (auto& e : events) (e.first == name ? out : rest).push_back(e);
    events = rest;
    return out;
  }
  std::vector<std::pair<std::string, json>> take_all() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

// Owned by UpdateServer: set in its SetUp and deleted in its TearDown, so they are null during
// static initialisation and usable only while tests run.
cloud::testing::StandIn* standin = nullptr;
test::TempDir* keys_dir = nullptr;
test::SigningKey* release_key = nullptr;
test::SigningKey* foreign_key = nullptr;

// Made once for the whole run, repeats included: the program's TLS context
// reads the stand-in's CA once, as it reads the trust store once.
class UpdateServer : public ::testing::Environment {
 public:
  void SetUp() override {
    standin = new cloud::testing::StandIn();
    ::setenv("SSL_CERT_FILE", standin->ca().c_str(), 1);
    keys_dir = new test::TempDir();
    release_key = new test::SigningKey(keys_dir->path(), "release");
    foreign_key = new test::SigningKey(keys_dir->path(), "foreign");
    const std::string endpoint = "https://localhost:" + std::to_string(standin->port()) +
                                 "/updates/{{target}}/{{arch}}/{{current_version}}";
    ::setenv("TALVENOR_UPDATE_ENDPOINT", endpoint.c_str(), 1);
    ::setenv("TALVENOR_UPDATE_PUBKEY", release_key->public_key_setting().c_str(), 1);
  }
  // The reverse of SetUp: the keys go before the folder that holds them.
  void TearDown() override {
    delete foreign_key;
    delete release_key;
    delete keys_dir;
    delete standin;
  }
};
// The constant is there for its initialiser, which registers the environment before main runs the
// tests. GoogleTest owns the object from then on, so it is not deleted here.
const auto* const kUpdateServer = ::testing::AddGlobalTestEnvironment(new UpdateServer);

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    standin->control("reset");
    app::set_handle(pages);
    // The version the offers are measured against: 0.2.0 and 0.3.0 are newer, 0.1.15 is the same
    // and 0.1.9 is older.
    app::set_version("0.1.15");
    notify::testing::set_synchronous(true);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Written afresh for each test, with TMPDIR pointing at a folder of the test's own. That lets
    // expect_untouched compare exact bytes and take anything left in TMPDIR for a forgotten
    // download.
    program = dir.path() / "talvenor";
    test::write_text(program, "#!/bin/sh\necho old\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
  }

  std::string base() const { return "https://localhost:" + std::to_string(standin->port()); }

  // A package with `content`, signed for `signed_version`, described as
  // `version`; the stand-in serves `served` (default: the signed bytes).
  void offer(const std::string& version, const std::string& content, const std::string& signed_version,
             std::optional<std::string> served = std::nullopt, const test::SigningKey* key = nullptr,
             bool chunked = false) {
    const fs::path pkg = dir.path() / ("pkg-" + version);
    test::write_text(pkg, content);
    // The signed version is a text handed to sign next to the package, apart from the version in
    // the description. offer("0.3.0", content, "0.1.0") therefore gives a genuine signature whose
    // version disagrees with the description.
    const std::string signature = (key ? key : release_key)->sign(pkg, "version:" + signed_version);
    standin->control("script", {{"path", "/updates/linux/*"},
                                {"times", 0},
                                {"body",
                                 {{"version", version},
                                  {"notes", "What is new"},
                                  {"url", base() + "/packages/" + version},
                                  {"signature", signature}}}});
    // `served` replaces the bytes only after `content` was signed. With "echo evil" served, the
    // signature still belongs to "echo new" and the check of the package has to fail.
    standin->control("script", {{"path", "/packages/" + version},
                                {"times", 0},
                                {"raw", served.value_or(content)},
                                {"content_type", "application/octet-stream"},
                                {"chunked", chunked}});
  }

  // Starts the task on the runtime and blocks the test thread until it ends. An exception thrown
  // in the task comes out of get(), and the 60 second limit turns a hang into a failed test. Not
  // for use on the runtime's own threads, which would then wait for themselves.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }
  // Preferred over the template for a task without a result, because a non-template function wins
  // when both fit equally well.
  void run(asio::awaitable<void> task) {
    auto f = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    f.get();
  }
  // The default argument is evaluated on each call, so a Config that one test alters does not
  // carry over to the next call. Passing `program` keeps the replacement inside the temporary
  // folder.
  std::expected<void, std::string> install(Config c = config()) { return run(install_sequence(c, program)); }
  // A refused update must leave three things alone: the program's bytes, the absence of a backup
  // beside it, and an empty TMPDIR.
  void expect_untouched() {
    EXPECT_EQ(test::read_text(program), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(updater::backup_path(program)));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "download folder left behind";
  }

  // Members are built before SetUp runs, so this one already exists when SetUp hands over the
  // pages and the version.
  app::State app_state;
  rt::Runtime runtime;
  test::TempDir dir, tmp;
  fs::path program;
  // Shared, because SetUp passes it to the app while the tests go on reading from it.
  std::shared_ptr<Pages> pages = std::make_shared<Pages>();
  notify::State notices;
  State updates;
};

TEST_F(Updates, ASignedNewerPackageReplacesTheProgramWithProgressEvents) {
  const std::string content = "#!/bin/sh\necho new\n";
  offer("0.2.0", content, "0.2.0");
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_text(program), content);
  // The replaced program is kept as a backup, and its bytes are the old ones.
  EXPECT_EQ(test::read_text(updater::backup_path(program)), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  std::vector<std::string> statuses;
  json last_progress;
  // A single pass keeps the order of the statuses and overwrites the progress each time, so
  // `last_progress` ends as the final report.
  for (auto& [name, payload] : pages->take_all()) {
    if (name == "update-status") statuses.push_back(payload.get<std::string>());
    if (name == "update-progress") last_progress = payload;
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"downloading", "installing", "restarting"}));
  // The script is 19 bytes long, so the final report has to say 19 of 19. A smaller count would
  // mean the last chunk went unreported.
  EXPECT_EQ(last_progress, (json{{"downloaded", content.size()}, {"total", content.size()}}));

  // The check carried the language and the running version in its path.
  auto logged = standin->requests();
  bool found = false;
  for (const auto& r : logged) {
    const auto path = r["path"].get<std::string>();
    // Only the two ends of the path are compared, since the part between them depends on the
    // machine's architecture.
    if (path.starts_with("/updates/linux/") && path.ends_with("/0.1.15")) {
      found = true;
      EXPECT_FALSE(r["accept_language"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Updates, TamperedForgedOrOversizedPackagesAreNotInstalled) {
  struct Case {
    const char* what;
    // A function and not a finished offer, so that signing and scripting happen inside the loop,
    // after the reset for that case.
    std::function<void()> serve;
    // Most cases use 512u << 20, which is 536870912 bytes and far above the package. The last two
    // use 8, below its 19 bytes, so that only the cap can stop them.
    std::uint64_t cap;
    std::string error;
  };
  const std::string content = "#!/bin/sh\necho new\n";
  // Each case breaks one thing and leaves the rest valid, so the error text shows which check
  // refused it. The second keeps an old, genuinely signed package from passing as a new one. The
  // last sends no length, so the cap has to hold against the bytes received and not against an
  // announced size.
  const Case cases[] = {
      {"bytes changed after signing", [&] { offer("0.2.0", content, "0.2.0", "#!/bin/sh\necho evil\n"); },
       512u << 20, "update_install_failed: signature: does not match the package"},
      {"an older signed package described as newer", [&] { offer("0.3.0", content, "0.1.0"); }, 512u << 20,
       "update_install_failed: signature: the signed version is not 0.3.0"},
      {"signed with another key", [&] { offer("0.2.0", content, "0.2.0", std::nullopt, foreign_key); },
       512u << 20, "update_install_failed: signature: made with another key"},
      {"larger than the cap", [&] { offer("0.2.0", content, "0.2.0"); }, 8,
       "update_install_failed: download: too_large"},
      {"larger than the cap, no length", [&] { offer("0.2.0", content, "0.2.0", std::nullopt, nullptr, true); }, 8,
       "update_install_failed: download: too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before serve(), because several cases script the same paths and a later reset
    // would wipe the new offer.
    standin->control("reset");
    c.serve();
    Config cfg = config();
    cfg.max_package = c.cap;
    auto done = install(cfg);
    // Ends the test on a wrong success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    // The cases share one program file, so each must leave it as it was for the next one to mean
    // anything.
    expect_untouched();
  }
}

TEST_F(Updates, NothingNewerOrNoDescriptionAnswersTheCommandsTexts) {
  standin->control("script", {{"path", "/updates/linux/*"}, {"status", 204}, {"times", 0}});
  EXPECT_EQ(install().error(), "no_update_available");
  // 0.1.9 is older because 9 is less than 15, yet as plain text it would sort after 0.1.15. The
  // pair catches a comparison by characters as well as one that accepts an equal version.
  for (const char* version : {"0.1.15", "0.1.9"}) {
    standin->control("reset");
    // The package is correctly signed for its version, so the version alone is the reason to
    // refuse it.
    offer(version, "x", version);
    EXPECT_EQ(install().error(), "no_update_available") << version;
  }
  standin->control("reset");
  standin->control("script", {{"path", "/updates/linux/*"}, {"status", 500}, {"times", 0}});
  EXPECT_EQ(install().error(), "update_check_failed: status: 500");
  Config keyless = config();
  keyless.public_key.clear();
  EXPECT_TRUE(install(keyless).error().starts_with("updater_init_failed: "));
  Config plain = config();
  plain.endpoint = "http://localhost/updates";
  EXPECT_TRUE(install(plain).error().starts_with("updater_init_failed: "));
  expect_untouched();
}

TEST_F(Updates, ADownloadWithoutLengthReportsNoTotal) {
  const std::string content = "#!/bin/sh\necho new\n";
  offer("0.2.0", content, "0.2.0", std::nullopt, nullptr, true);
  ASSERT_TRUE(install());
  auto progress = pages->take("update-progress");
  ASSERT_FALSE(progress.empty());
  // The total is null and not 0 or a guess, while the downloaded count still reaches the full 19
  // bytes.
  EXPECT_TRUE(progress.back().second["total"].is_null());
  EXPECT_EQ(progress.back().second["downloaded"], content.size());
  EXPECT_EQ(test::read_text(program), content);
}

// The framework's updater group served by the program's updater: a page's
// call as the plugin gets it, answered as {"ok": ...} or {"err": ...}.
class UpdaterGroup : public Updates {
 protected:
  void SetUp() override {
    Updates::SetUp();
    commands::updater_plugin::Options o;
    o.executor = runtime.executor();
    o.program = program;
    // The plugin asks for a sink with the window and the channel number of the page's call. "main"
    // comes from call() and 7 from the `__channel__` argument, so the expectations show that both
    // arrive unchanged.
    o.events = [this](const std::string& window, std::uint64_t channel) -> commands::updater_plugin::EventSink {
      EXPECT_EQ(window, "main");
      EXPECT_EQ(channel, 7u);
      return [this](const json& e) {
        std::lock_guard lock(events_mutex);
        events.push_back(e);
        return true;
      };
    };
    // Built only here because the options need the program path that Updates::SetUp has just set.
    // Being optional, it can also be destroyed before the test ends, to look at what it leaves in
    // TMPDIR.
    plugin.emplace(std::move(o));
  }
  json call(const std::string& command, const json& args = json::object()) {
    // Shared with the reply, which may still be held after this function has thrown on a timeout.
    // A second answer to the same call would make set_value throw.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    plugin->handle(command, "main", args, webview::Reply([answer](std::string e) { answer->set_value(std::move(e)); }));
    if (got.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer to " + command);
    return json::parse(got.get());
  }
  // Records a failure and returns 0 when there is no update. ASSERT macros return without a value
  // and cannot be used in a function that returns one.
  std::uint64_t found_rid() {
    const json found = call("check");
    EXPECT_TRUE(found.contains("ok") && found["ok"].is_object()) << found.dump();
    return found.contains("ok") && found["ok"].is_object() ? found["ok"]["rid"].get<std::uint64_t>() : 0;
  }

  std::mutex events_mutex;
  std::vector<json> events;
  // Declared last and so destroyed first, while the mutex and the list its sinks write to, and the
  // base class's runtime, are still alive.
  std::optional<commands::updater_plugin::Plugin> plugin;
};

TEST_F(UpdaterGroup, CheckDownloadAndInstallAVerifiedNewerPackage) {
  const std::string content = "#!/bin/sh\necho new\n";
  offer("0.2.0", content, "0.2.0");
  const json found = call("check");
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  EXPECT_EQ(found["ok"]["version"], "0.2.0");
  EXPECT_EQ(found["ok"]["currentVersion"], "0.1.15");
  EXPECT_EQ(found["ok"]["body"], "What is new");
  // Ties the later calls to this particular find. download and install name the update by it and
  // not by version.
  const json rid = found["ok"]["rid"];

  // Nothing is installed before a download verified it.
  EXPECT_EQ(call("install", {{"rid", rid}}), json({{"err", "update_not_downloaded"}}));
  EXPECT_EQ(test::read_text(program), "#!/bin/sh\necho old\n");

  EXPECT_EQ(call("download", {{"rid", rid}, {"onEvent", {{"__channel__", 7}}}}), json({{"ok", nullptr}}));
  {
    std::lock_guard lock(events_mutex);
    // At least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", content.size()}}}}));
    EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
    std::uint64_t sum = 0;
    // Skips the first and last events. Each chunkLength is the size of one chunk, not a running
    // total as in update-progress, so the sizes have to add up to 19.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, content.size());
  }
  EXPECT_EQ(test::read_text(program), "#!/bin/sh\necho old\n") << "a download alone installs nothing";
  EXPECT_EQ(call("install", {{"rid", rid}}), json({{"ok", nullptr}}));
  EXPECT_EQ(test::read_text(program), content);
  EXPECT_EQ(test::read_text(updater::backup_path(program)), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "download folder left behind";
  // An installed update is gone.
  EXPECT_EQ(call("install", {{"rid", rid}}), json({{"err", "unknown_update"}}));

  // Both steps in one call, without progress.
  fs::remove(updater::backup_path(program));
  standin->control("reset");
  offer("0.3.0", "#!/bin/sh\necho newer\n", "0.3.0");
  // found_rid() is an argument, so its check has finished before download_and_install is sent.
  EXPECT_EQ(call("download_and_install", {{"rid", found_rid()}, {"onEvent", nullptr}}), json({{"ok", nullptr}}));
  EXPECT_EQ(test::read_text(program), "#!/bin/sh\necho newer\n");
}

TEST_F(UpdaterGroup, TamperedOlderOrForgedPackagesAndBadCallsAreRefused) {
  const std::string content = "#!/bin/sh\necho new\n";
  struct Case {
    const char* what;
    std::function<void()> serve;
    std::string error;
  };
  // The forgeries of the install test again. Here the error names the download, since that is the
  // step that verifies the package.
  const Case cases[] = {
      {"bytes changed after signing", [&] { offer("0.2.0", content, "0.2.0", "#!/bin/sh\necho evil\n"); },
       "update_download_failed: signature: does not match the package"},
      {"an older signed package described as newer", [&] { offer("0.3.0", content, "0.1.0"); },
       "update_download_failed: signature: the signed version is not 0.3.0"},
      {"signed with another key", [&] { offer("0.2.0", content, "0.2.0", std::nullopt, foreign_key); },
       "update_download_failed: signature: made with another key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin->control("reset");
    c.serve();
    // The check still succeeds for a forged package, because only the description has been read so
    // far. The forgery shows once the bytes are there.
    const std::uint64_t rid = found_rid();
    EXPECT_EQ(call("download_and_install", {{"rid", rid}}), json({{"err", c.error}}));
    // A failed download leaves the update known but not installable: the answer is
    // update_not_downloaded and not unknown_update.
    EXPECT_EQ(call("install", {{"rid", rid}}), json({{"err", "update_not_downloaded"}}));
    EXPECT_EQ(test::read_text(program), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(updater::backup_path(program)));
  }

  // Nothing newer is no update; a build without a key cannot check.
  for (const char* version : {"0.1.15", "0.1.9"}) {
    standin->control("reset");
    offer(version, "x", version);
    // Finding nothing newer is an ordinary answer for a page, whereas install_sequence reports it
    // as the error no_update_available.
    EXPECT_EQ(call("check"), json({{"ok", nullptr}})) << version;
  }
  standin->control("reset");
  standin->control("script", {{"path", "/updates/linux/*"}, {"status", 500}, {"times", 0}});
  EXPECT_EQ(call("check"), json({{"err", "update_check_failed: status: 500"}}));

  EXPECT_EQ(call("install", {{"rid", 999}}), json({{"err", "unknown_update"}}));
  EXPECT_TRUE(call("download", json::object())["err"].get<std::string>().starts_with("invalid args `rid`"));
  EXPECT_TRUE(call("download", {{"rid", 1}, {"onEvent", "x"}})["err"].get<std::string>().starts_with(
      "invalid args `onEvent`"));
  EXPECT_EQ(call("launch"), json({{"err", "unknown updater command: launch"}}));

  // The plugin's private folders go with it.
  plugin.reset();
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "download folder left behind";
}

TEST_F(Updates, WithoutASigningKeyTheUpdaterGroupCannotCheck) {
  commands::updater_plugin::Options o;
  o.executor = runtime.executor();
  o.program = program;
  // The plugin gets its settings from a function, so this test can take away the key without
  // touching the environment the other tests share.
  o.config = [] {
    Config c = config();
    c.public_key.clear();
    return c;
  };
  // Local to the test, so it is gone before the fixture's runtime.
  commands::updater_plugin::Plugin plugin(std::move(o));
  auto answer = std::make_shared<std::promise<std::string>>();
  auto got = answer->get_future();
  plugin.handle("check", "main", json::object(), webview::Reply([answer](std::string e) { answer->set_value(e); }));
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(json::parse(got.get())["err"].get<std::string>().starts_with("updater_init_failed: "));
}

// Takes the events out, so each call shows only the states announced since the previous one.
json states(Pages& pages) {
  json out = json::array();
  for (auto& [name, payload] : pages.take("update:state")) out.push_back(payload);
  return out;
}

// One continuous story: each step relies on the version already prompted, the scripts and the
// drained events that the steps before it left behind.
TEST_F(Updates, PromptRulesOfAutomaticManualFocusChecks) {
  log::testing::CaptureLogs logs;
  offer("0.2.0", "new", "0.2.0");
  notify::set_window_focused(false);
  run(check(false));
  auto first = states(*pages);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["status"], "available");
  EXPECT_EQ(first[0]["version"], "0.2.0");
  EXPECT_EQ(first[0]["notes"], "What is new");
  // Without focus the page is told of the version but not asked to prompt. The notification logged
  // below takes that place.
  EXPECT_EQ(first[0]["prompt"], false);
  EXPECT_TRUE(logs.contains("[Notify] tur=update_ready odak=false"));

  // The first focus prompts the version once; later ones do not.
  prompt_pending("focus");
  auto focused = states(*pages);
  ASSERT_EQ(focused.size(), 1u);
  EXPECT_EQ(focused[0]["reason"], "focus");
  EXPECT_EQ(focused[0]["prompt"], true);
  prompt_pending("focus");
  EXPECT_TRUE(states(*pages).empty());

  // Once prompted, the next automatic check announces nothing.
  logs.clear();
  run(check(false));
  EXPECT_EQ(states(*pages)[0]["prompt"], false);
  EXPECT_FALSE(logs.contains("[Notify]"));

  // A manual check prompts whatever it finds.
  standin->control("reset");
  standin->control("script", {{"path", "/updates/linux/*"}, {"status", 204}, {"times", 0}});
  run(check(true));
  EXPECT_EQ(states(*pages)[0], (json{{"current_version", "0.1.15"}, {"notes", nullptr}, {"prompt", true},
                                     {"reason", "manual"}, {"status", "up_to_date"}, {"version", nullptr}}));
  standin->control("reset");
  standin->control("script", {{"path", "/updates/linux/*"}, {"status", 503}, {"times", 0}});
  run(check(true));
  auto failed = states(*pages);
  EXPECT_EQ(failed[0]["status"], "failed");
  EXPECT_EQ(failed[0]["prompt"], true);
  run(check(false));
  EXPECT_EQ(states(*pages)[0]["prompt"], false);
}

TEST_F(Updates, AnAutomaticCheckWhileFocusedPromptsAtOnce) {
  offer("0.2.0", "new", "0.2.0");
  notify::set_window_focused(true);
  run(check(false));
  auto s = states(*pages);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["prompt"], true);
  // The check has already used up the one prompt for this version, so gaining focus adds nothing.
  prompt_pending("focus");
  EXPECT_TRUE(states(*pages).empty());
}

}  // namespace
}  // namespace talvenor::commands::app_update
