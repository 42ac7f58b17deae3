/*
 * Checks where config_dir and log_dir point as the environment changes. Both prefer HOME, only
 * log_dir goes on to USERPROFILE, and the working directory is the last resort for both.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace talvenor::base {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    // Only the first change of a name records its old value; a second one would otherwise save the
    // test's own value. An empty optional means the variable was unset, so the destructor unsets
    // it again.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};


TEST(Paths, DirectoriesFollowHomeThenUserProfileThenWorkingDir) {
  EnvGuard env;
  env.set("HOME", "/home/tv");
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(config_dir(), fs::path("/home/tv") / ".talvenor");
  EXPECT_EQ(log_dir(), fs::path("/home/tv") / ".talvenor");
  env.set("HOME", nullptr);
  EXPECT_EQ(config_dir(), fs::path(".") / ".talvenor");
  EXPECT_EQ(log_dir(), fs::path("/profile") / ".talvenor");
  env.set("USERPROFILE", nullptr);
  EXPECT_EQ(log_dir(), fs::path(".") / ".talvenor");
  // A value that is not UTF-8 counts as unset, so config_dir skips HOME and has nothing left but
  // the working directory.
  env.set("HOME", "/home/\xff\xfe");  // not UTF-8
  EXPECT_EQ(config_dir(), fs::path(".") / ".talvenor");
  env.set("USERPROFILE", "/profile/\xed\xa0\x80");  // a surrogate is not UTF-8 either
  EXPECT_EQ(log_dir(), fs::path(".") / ".talvenor");
}

}  // namespace
}  // namespace talvenor::base
