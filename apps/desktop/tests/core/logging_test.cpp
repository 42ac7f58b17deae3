// Log files and the logger of the real executable.
#include "process.h"
#include "talvenor/built_path.h"
#include "core/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the desktop application, waits until it is up, stops it.
test::ProcessResult start_and_stop(const fs::path& home, std::map<std::string, std::string> extra_env = {}) {
  auto env = test::app_env(home);
  env.merge(extra_env);
  test::Child child(TALVENOR_BIN, {}, env);
  EXPECT_TRUE(child.wait_for_stderr("basladi", test::kProgramDeadline));
  child.signal(SIGTERM);
  auto r = child.wait(test::kProgramDeadline);
  EXPECT_EQ(r.exit_code, 0) << test::describe(r);
  return r;
}

void write_bytes(const fs::path& p, size_t n, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LogFiles, RotationHappensOnlyAboveTheLimit) {
  test::TempDir home;
  const fs::path dir = home.path() / ".talvenor";
  write_bytes(dir / "talvenor.log", core::run::kMainLogLimit, 'a');
  write_bytes(dir / "talvenor_encoder.log", core::run::kEncoderLogLimit + 1, 'e');
  write_bytes(dir / "talvenor_encoder.log.old", 3, 'o');
  start_and_stop(home.path());
  // Exactly at the limit: kept and appended to.
  EXPECT_GT(fs::file_size(dir / "talvenor.log"), core::run::kMainLogLimit);
  EXPECT_FALSE(fs::exists(dir / "talvenor.log.old"));
  // One byte over: moved aside, replacing the older copy, and not recreated here.
  EXPECT_EQ(fs::file_size(dir / "talvenor_encoder.log.old"), core::run::kEncoderLogLimit + 1);
  EXPECT_FALSE(fs::exists(dir / "talvenor_encoder.log"));

  write_bytes(dir / "talvenor.log", core::run::kMainLogLimit + 1, '\x01');
  start_and_stop(home.path());
  EXPECT_EQ(fs::file_size(dir / "talvenor.log.old"), core::run::kMainLogLimit + 1);
  EXPECT_EQ(slurp(dir / "talvenor.log").find('\x01'), std::string::npos);
  EXPECT_GT(fs::file_size(dir / "talvenor.log"), 0u);
}

TEST(LogFiles, StderrAndFileGetTheSameRecordsAndTheFileIsPrivate) {
  test::TempDir home;
  const auto r = start_and_stop(home.path());
  const fs::path log = home.path() / ".talvenor" / "talvenor.log";
  const std::string file = slurp(log);
  // Standard error has the "[Log] path" line first, then exactly the file's bytes.
  const std::string first_line = "[Log] " + log.string() + "\n";
  ASSERT_TRUE(r.err.starts_with(first_line)) << r.err;
  EXPECT_EQ(r.err.substr(first_line.size()), file);
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);
  const std::regex record(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (INFO |WARN |ERROR|DEBUG|TRACE) talvenor_desktop::[a-z_:]+\] .*)");
  std::istringstream lines(file);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(std::regex_match(line, record)) << line;
  EXPECT_GE(n, 2);
}

TEST(LogFiles, ExistingLogIsAppendedNotTruncated) {
  test::TempDir home;
  const fs::path log = home.path() / ".talvenor" / "talvenor.log";
  start_and_stop(home.path());
  const std::string first = slurp(log);
  start_and_stop(home.path());
  EXPECT_TRUE(slurp(log).starts_with(first));
  EXPECT_GT(slurp(log).size(), first.size());
}

TEST(LogFiles, FilterComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> spec;
    bool info_shown;
  };
  const Case cases[] = {{std::nullopt, true}, {"info", true}, {"warn", false},
                        {"warn,talvenor_desktop::run=info", true}, {"talvenor_desktop::identity=info", false}};
  for (const auto& c : cases) {
    test::TempDir home;
    std::map<std::string, std::string> env;
    if (c.spec) env[core::run::kFilterEnv] = *c.spec;
    auto e = test::app_env(home.path());
    e.merge(env);
    test::Child child(TALVENOR_BIN, {}, e);
    // device.json is written once termination signals are held for sigwait.
    const fs::path device = home.path() / ".talvenor" / "device.json";
    const auto until = std::chrono::steady_clock::now() + test::kProgramDeadline;
    while (!fs::exists(device) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(device));
    child.signal(SIGTERM);
    const auto r = child.wait(test::kProgramDeadline);
    const bool shown = r.err.find("basladi") != std::string::npos;
    EXPECT_EQ(shown, c.info_shown) << c.spec.value_or("(unset)");
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(LogFiles, ASecondLaunchLeavesTheRunningCopysLogWhereItIs) {
  test::TempDir home;
  const fs::path dir = home.path() / ".talvenor";
  const auto env = test::app_env(home.path());
  test::Child first(TALVENOR_BIN, {}, env);
  ASSERT_TRUE(first.wait_for_stderr("basladi", test::kProgramDeadline));
  // The running copy's log grows past the limit while it runs.
  {
    std::ofstream grow(dir / "talvenor.log", std::ios::binary | std::ios::app);
    grow << std::string(core::run::kMainLogLimit + 1, '\x01');
  }
  const auto second = test::run_process(TALVENOR_BIN, {"--second"}, env, test::kProgramDeadline);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(fs::exists(dir / "talvenor.log.old"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(test::kProgramDeadline).exit_code, 0);
  // What the running copy logged last is in the log it kept.
  EXPECT_NE(slurp(dir / "talvenor.log").find("[App] cikis"), std::string::npos);

  // The next copy to hold the lock moves the oversized log aside.
  start_and_stop(home.path());
  EXPECT_GT(fs::file_size(dir / "talvenor.log.old"), core::run::kMainLogLimit);
  EXPECT_EQ(slurp(dir / "talvenor.log").find('\x01'), std::string::npos);
}

TEST(LogFiles, UnopenableMainLogEndsWithStatus101) {
  test::TempDir home;
  // A regular file where the directory should be: nothing can be created below it.
  write_bytes(home.path() / ".talvenor", 1, 'x');
  const auto r = test::run_process(TALVENOR_BIN, {}, test::app_env(home.path()));
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("talvenor.log"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace talvenor
