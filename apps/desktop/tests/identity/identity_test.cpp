#include "identity/identity.h"

#include "base/fs_util.h"
#include "base/host_name.h"
#include "talvenor/log/testing.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace talvenor {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  fs::path device_file() const { return home_.config_dir() / "device.json"; }

  testing::TempHome home_;
};

TEST_F(IdentityTest, FirstCallCreatesAStableIdentity) {
  log::testing::CaptureLogs logs("info");
  const auto first = identity::load_or_create_identity();
  EXPECT_TRUE(std::regex_match(first.device_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << first.device_id;
  EXPECT_EQ(first.device_name, base::get_hostname());
  EXPECT_FALSE(first.pop_secret);
  EXPECT_EQ(logs.count("Yeni cihaz kimligi olusturuldu: " + first.device_id), 1u);

  const std::string text = *base::read_file(device_file());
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
  ASSERT_TRUE(base::write_file_atomic(
      device_file(), R"({"deviceName":"desk","extra":[1,{"a":null}],"deviceId":"0123abcd-0000-1111-2222-333344445555"})"));
  const auto id = identity::load_or_create_identity();
  EXPECT_EQ(id.device_id, "0123abcd-0000-1111-2222-333344445555");
  EXPECT_EQ(id.device_name, "desk");

  identity::save_pop_secret("s3cret");
  EXPECT_EQ(*base::read_file(device_file()),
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
    ASSERT_TRUE(base::write_file_atomic(device_file(), doc));
    const auto id = identity::load_or_create_identity();
    EXPECT_NE(id.device_id, "x") << doc;
    EXPECT_EQ(*base::read_file(device_file().string() + ".bad"), doc);
    EXPECT_EQ(identity::load_or_create_identity(), id) << doc;
  }
}

}  // namespace
}  // namespace talvenor
