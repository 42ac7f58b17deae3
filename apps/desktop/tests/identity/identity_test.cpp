#include "identity/identity.h"

#include "settings/fs_util.h"
#include "identity/net_identity.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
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

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tv-id-XXXXXX").string();
    home_ = ::mkdtemp(t.data());
    env_.set("HOME", home_.c_str());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path device_file() const { return home_ / ".talvenor" / "device.json"; }

  fs::path home_;
  EnvGuard env_;
};

TEST_F(IdentityTest, DirectoriesFollowHomeThenUserProfileThenWorkingDir) {
  env_.set("USERPROFILE", "/profile");
  EXPECT_EQ(identity::config_dir(), home_ / ".talvenor");
  EXPECT_EQ(identity::log_dir(), home_ / ".talvenor");
  env_.set("HOME", nullptr);
  EXPECT_EQ(identity::config_dir(), fs::path(".") / ".talvenor");
  EXPECT_EQ(identity::log_dir(), fs::path("/profile") / ".talvenor");
  env_.set("USERPROFILE", nullptr);
  EXPECT_EQ(identity::log_dir(), fs::path(".") / ".talvenor");
  env_.set("HOME", "/home/\xff\xfe");  // not UTF-8
  EXPECT_EQ(identity::config_dir(), fs::path(".") / ".talvenor");
}

TEST_F(IdentityTest, FirstCallCreatesAStableIdentity) {
  log::testing::CaptureLogs logs("info");
  const auto first = identity::load_or_create_identity();
  EXPECT_TRUE(std::regex_match(first.device_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << first.device_id;
  EXPECT_EQ(first.device_name, net_identity::get_hostname());
  EXPECT_FALSE(first.pop_secret);
  EXPECT_EQ(logs.count("Yeni cihaz kimligi olusturuldu: " + first.device_id), 1u);

  const std::string text = *fs_util::read_file(device_file());
  EXPECT_EQ(text, "{\n  \"deviceId\": \"" + first.device_id + "\",\n  \"deviceName\": \"" +
                      first.device_name + "\"\n}");
  struct stat st {};
  ::stat(device_file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::stat(device_file().parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(identity::load_or_create_identity(), first);
  EXPECT_EQ(logs.count("Yeni cihaz kimligi"), 1u);
}

TEST_F(IdentityTest, ExtraKeysAreReadAndDroppedOnTheNextWrite) {
  fs::create_directories(device_file().parent_path());
  ASSERT_TRUE(fs_util::write_file_atomic(
      device_file(), R"({"deviceName":"desk","extra":[1,{"a":null}],"deviceId":"0123abcd-0000-1111-2222-333344445555"})"));
  const auto id = identity::load_or_create_identity();
  EXPECT_EQ(id.device_id, "0123abcd-0000-1111-2222-333344445555");
  EXPECT_EQ(id.device_name, "desk");

  identity::save_pop_secret("s3cret");
  EXPECT_EQ(*fs_util::read_file(device_file()),
            "{\n  \"deviceId\": \"0123abcd-0000-1111-2222-333344445555\",\n  \"deviceName\": \"desk\",\n"
            "  \"popSecret\": \"s3cret\"\n}");
  EXPECT_EQ(identity::load_or_create_identity().pop_secret, "s3cret");
}

TEST_F(IdentityTest, UnreadableFileIsKeptAsBadAndReplaced) {
  const char* bad_docs[] = {
      "{\"deviceId\":\"x\"",                                  // truncated
      "{\"deviceId\":\"x\"}",                                 // no name
      "{\"deviceId\":5,\"deviceName\":\"n\"}",                // wrong type
      "{\"deviceId\":\"../0123abcd-0000-1111-2222-3333444455\",\"deviceName\":\"n\"}",  // not an id's shape
      "{\"deviceId\":\"x\",\"deviceName\":\"n\",\"popSecret\":1}",
      "[]",
  };
  for (const char* doc : bad_docs) {
    fs::create_directories(device_file().parent_path());
    ASSERT_TRUE(fs_util::write_file_atomic(device_file(), doc));
    const auto id = identity::load_or_create_identity();
    EXPECT_NE(id.device_id, "x") << doc;
    EXPECT_EQ(*fs_util::read_file(device_file().string() + ".bad"), doc);
    EXPECT_EQ(identity::load_or_create_identity(), id) << doc;
  }
}

TEST(NetIdentity, LocalSuffixAndFallback) {
  EXPECT_EQ(net_identity::display_name_from(std::string("studio.local")), "studio");
  EXPECT_EQ(net_identity::display_name_from(std::string("studio.localdomain")), "studio.localdomain");
  EXPECT_EQ(net_identity::display_name_from(std::string("studio")), "studio");
  EXPECT_EQ(net_identity::display_name_from(std::nullopt), "Talvenor Desktop");
  EXPECT_EQ(net_identity::display_name_from(std::string("")), "Talvenor Desktop");
}

TEST(Identity, NowMsIsWallClockMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = identity::now_ms();
  EXPECT_GE(static_cast<long long>(now), before);
  EXPECT_LT(static_cast<long long>(now), before + 60'000);
}

}  // namespace
}  // namespace talvenor
