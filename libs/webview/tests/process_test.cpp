// Whole processes of a small program on the framework: a second launch hands
// its arguments and link to the first, a restart comes back as the primary
// with its page storage, and exit runs its events with the page's code.
#include "support/display.h"
#include "talvenor/built_path.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#ifndef TALVENOR_WEBVIEW_TEST_APP
#error "TALVENOR_WEBVIEW_TEST_APP must name the test program"
#endif

namespace talvenor::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Owns one process of the test program: starts it in the constructor, collects its exit status in
// wait(), and kills it in the destructor if it is still there, so that a failed test leaves no
// process behind.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, because inserting into the vector
    // moves its strings.
    args.insert(args.begin(), TALVENOR_WEBVIEW_TEST_APP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execv finds the end of the list by this null pointer. The list is built before the fork, so
    // the child has nothing to allocate.
    argv.push_back(nullptr);
    // Read before the fork so that the child can compare against it.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before the death signal was set up, that signal would not come. The
      // child then has another parent already and leaves by itself.
      if (::getppid() != parent) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A known status means the process has been reaped and its number may belong to another one by
    // now, so there is nothing to kill. Otherwise the waitpid after the kill keeps it from staying
    // behind as a zombie.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or nullopt when it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int status = 0;
      // With WNOHANG the call returns 0 while the process is running, and its pid once it has
      // ended.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by signal is reported the way shells do it: SIGKILL, signal 9, gives 137, so it
        // cannot be taken for a plain exit with 9.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  // Set once the process has been reaped; later calls of wait() return it without asking the
  // system again.
  std::optional<int> status_;
};

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::display(false); }

  // The processes of one test share a configuration and a log, so their events can be read from a
  // single file.
  std::vector<std::string> base_args() const { return {"--config", config.string(), "--log", log.string()}; }

  // Reads the whole log anew on each call. A line that does not parse, such as one still being
  // written, is left out without an exception and is found on a later read.
  std::vector<json> lines() const {
    std::vector<json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto doc = json::parse(line, nullptr, false);
      if (!doc.is_discarded()) out.push_back(doc);
    }
    return out;
  }

  // Waits until the log holds `count` lines matching `pred`.
  bool wait_lines(const std::function<bool(const json&)>& pred, std::size_t count = 1,
                  std::chrono::milliseconds deadline = 30s) const {
    // Counts matches from the start of the log each time, so events from before the call count as
    // well and none can be missed between two polls.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      std::size_t n = 0;
      for (const auto& l : lines()) n += pred(l) ? 1 : 0;
      if (n >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::function<bool(const json&)> event(const std::string& name) {
    return [name](const json& l) { return l.value("event", "") == name; };
  }
  static std::function<bool(const json&)> report(const std::string& kind) {
    // The body is looked at after the event name has matched, since other events need not have
    // one.
    return [kind](const json& l) { return l.value("event", "") == "report" && l["body"].value("kind", "") == kind; };
  }

  test::TempDir tmp;
  std::filesystem::path config = tmp.path() / "config";
  std::filesystem::path log = tmp.path() / "events.log";
};

TEST_F(ProcessTest, SecondLaunchHandsItsArgumentsAndLinkToTheFirst) {
  Child first(base_args());
  // The first process has to be up before the second starts; otherwise the second could become the
  // primary itself.
  ASSERT_TRUE(wait_lines(report("loaded"))) << "the first instance did not come up";

  auto second_args = base_args();
  second_args.insert(second_args.end(), {"--flag", "talvenor://pair?code=9"});
  Child second(second_args);
  ASSERT_EQ(second.wait(), 0);
  // The page's report is the last step of the hand-over, so once it is there the log can be read
  // in one go.
  ASSERT_TRUE(wait_lines(report("page_deep_link")));

  json handed, received, link, page_link;
  bool reopened = false;
  for (const auto& l : lines()) {
    const auto kind = l.value("event", "");
    if (kind == "handed_over") handed = l;
    if (kind == "second_instance") received = l;
    if (kind == "deep_link") link = l;
    if (kind == "report" && l["body"]["kind"] == "page_deep_link") page_link = l;
    if (kind == "run" && l["kind"] == "reopen") reopened = true;
  }
  // The process numbers show who wrote what: the second launch reported handing over, and the
  // first reported receiving.
  EXPECT_EQ(handed.value("pid", 0), second.pid());
  EXPECT_EQ(received.value("pid", 0), first.pid());
  ASSERT_TRUE(received.contains("args"));
  const auto args = received["args"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 2u);
  // The received list may start with the program and the base arguments, so just its last two
  // entries are compared. The size check above keeps end() - 2 within the list.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--flag", "talvenor://pair?code=9"}));
  EXPECT_EQ(received["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(link["urls"], json::array({"talvenor://pair?code=9"}));
  EXPECT_EQ(page_link["body"]["urls"], json::array({"talvenor://pair?code=9"}));
  EXPECT_TRUE(reopened);
  // The first start had no link.
  EXPECT_TRUE(wait_lines([](const json& l) {
    return l.value("event", "") == "report" && l["body"]["kind"] == "loaded" && l["body"]["start"].is_null();
  }));

  auto quit_args = base_args();
  quit_args.push_back("--quit");
  // A further launch passes '--quit' on to the running instance, and both are expected to end with
  // 0.
  Child quitter(quit_args);
  EXPECT_EQ(quitter.wait(), 0);
  EXPECT_EQ(first.wait(), 0);
  // One second is enough, because the process that writes this line has already ended.
  EXPECT_TRUE(wait_lines([](const json& l) { return l.value("event", "") == "run" && l["kind"] == "exit"; }, 1, 1s));
}

TEST_F(ProcessTest, RestartComesBackAsThePrimaryWithItsPageStorage) {
  auto args = base_args();
  args.insert(args.end(), {"--restart-once", "talvenor://open?from=start"});
  Child app(args);
  // One wait covers both runs, as the restart keeps the process and its number. The longer
  // deadline leaves room for two starts.
  ASSERT_EQ(app.wait(60s), 0);

  std::vector<json> primaries, loads;
  for (const auto& l : lines()) {
    if (l.value("event", "") == "primary") primaries.push_back(l);
    if (l.value("event", "") == "report" && l["body"]["kind"] == "loaded") loads.push_back(l);
    EXPECT_NE(l.value("event", ""), "handed_over") << "the restarted copy took itself for a second instance";
    EXPECT_NE(l.value("event", ""), "error") << l.dump();
  }
  ASSERT_EQ(primaries.size(), 2u);
  EXPECT_EQ(primaries[0]["pid"], primaries[1]["pid"]);  // replaced in place
  ASSERT_EQ(loads.size(), 2u);
  // The page counts its runs in its storage; a lost storage would give 1 again after the restart.
  EXPECT_EQ(loads[0]["body"]["runs"], 1);
  EXPECT_EQ(loads[1]["body"]["runs"], 2);  // localStorage outlived the restart
  // The new copy got the original arguments, link included.
  EXPECT_EQ(loads[1]["body"]["start"], json::array({"talvenor://open?from=start"}));
}

TEST_F(ProcessTest, PageExitCanBePreventedThenEndsWithItsCode) {
  auto args = base_args();
  args.insert(args.end(), {"--page-exit", "3"});
  Child app(args);
  ASSERT_EQ(app.wait(), 3);
  std::vector<std::string> run;
  for (const auto& l : lines()) {
    // Writes an event as its kind plus the code where there is one, such as "exit:3", while
    // "ready" stays without.
    if (l.value("event", "") == "run") run.push_back(l["kind"].get<std::string>() + (l.contains("code") ? ":" + l["code"].dump() : ""));
  }
  // The request shows up twice because the first one was prevented; the second went through, and
  // the page's code 3 is also the exit status of the process.
  EXPECT_EQ(run, (std::vector<std::string>{"ready", "exit_requested:3", "exit_requested:3", "exit:3"}));
}

}  // namespace
}  // namespace talvenor::webview
