/*
 * Checks how a raw host name becomes the name shown to people, first through display_name_from
 * with given text and then through get_hostname reading the real system name. The second test
 * forks a child that renames its own host, case by case, and sends the results back through a
 * pipe; the parent compares them as one joined text and reads the child's exit code to tell a skip
 * from a failure.
 */
#include "base/host_name.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace talvenor::base {
namespace {

TEST(HostName, LocalSuffixAndFallback) {
  // Only a whole final .local is cut, so studio.localdomain stays. A name with nothing before the
  // suffix falls back just like an empty or unreadable one.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"studio.local", "studio"},
      {"studio.localdomain", "studio.localdomain"},
      {"studio", "studio"},
      {".local", "Talvenor Desktop"},
      {"", "Talvenor Desktop"},
      {std::nullopt, "Talvenor Desktop"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(display_name_from(raw), want) << raw.value_or("(unreadable)");
  EXPECT_EQ(display_name_from(std::nullopt, "Unknown"), "Unknown");
}

// The system's own host name, set in a UTS namespace of a child process so
// the machine's name is never touched.
TEST(HostName, TheSystemNameIsReadAsTextWithoutItsLocalSuffix) {
  // The byte 0xFF never occurs in UTF-8, so it comes out as U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"studio.local", "studio"},
      {"bad\xff.local", "bad\xEF\xBF\xBD"},
      {".local", "Unknown"},
  };
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // Exit code 77 makes the parent skip, because a new UTS namespace needs a privilege the user
    // may lack; 78 and 79 stay failures.
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(77);
    for (const auto& [name, want] : cases) {
      if (::sethostname(name.data(), name.size()) != 0) ::_exit(78);
      const std::string got = get_hostname("Unknown") + '\n';
      if (::write(out[1], got.data(), got.size()) != static_cast<ssize_t>(got.size())) ::_exit(79);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  // End of file comes only because the parent has closed its own write end and the child's end
  // closes at exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no UTS namespace for this user";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string want;
  for (const auto& c : cases) want += c.second + '\n';
  EXPECT_EQ(text, want);
}

}  // namespace
}  // namespace talvenor::base
