#include "base/fs_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <sys/stat.h>

#include <cstdlib>

namespace talvenor::base {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string t = (fs::temp_directory_path() / "tv-fs-XXXXXX").string();
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FsUtil, AtomicWriteReplacesWholeFileWithPrivateMode) {
  Scratch s;
  const fs::path file = s.dir / "doc.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  ASSERT_TRUE(write_file_atomic(file, "second, longer"));
  EXPECT_EQ(*read_file(file), "second, longer");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(s.dir / "doc.json.tmp"));
}

TEST(FsUtil, FailedWriteLeavesTheOldFileIntact) {
  Scratch s;
  const fs::path file = s.dir / "doc.json";
  ASSERT_TRUE(write_file_atomic(file, "keep me"));
  // A directory in the temporary's place makes the write fail before the rename.
  fs::create_directory(s.dir / "doc.json.tmp");
  auto r = write_file_atomic(file, "lost");
  EXPECT_FALSE(r);
  EXPECT_EQ(*read_file(file), "keep me");
  // Nothing can be written below a regular file, not even by root.
  EXPECT_FALSE(write_file_atomic(file / "child", "x"));
}

TEST(FsUtil, PrivateDirIsCreatedAndTightened) {
  Scratch s;
  const fs::path dir = s.dir / "a" / ".talvenor";
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  ASSERT_TRUE(write_file_atomic(s.dir / "plain", ""));
  EXPECT_FALSE(ensure_private_dir(s.dir / "plain" / ".talvenor"));
}

TEST(FsUtil, MoveAsideKeepsTheBytes) {
  Scratch s;
  const fs::path file = s.dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "{trunc"));
  ASSERT_TRUE(move_aside_bad(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*read_file(s.dir / "settings.json.bad"), "{trunc");
}

TEST(FsUtil, ALaterCorruptionKeepsTheEarlierCopiesUpToAFew) {
  Scratch s;
  const fs::path file = s.dir / "device.json";
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(write_file_atomic(file, "copy " + std::to_string(i)));
    ASSERT_TRUE(move_aside_bad(file));
  }
  EXPECT_EQ(*read_file(s.dir / "device.json.bad"), "copy 6");
  std::vector<std::string> older;
  for (const auto& entry : fs::directory_iterator(s.dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("device.json.bad.")) older.push_back(*read_file(entry.path()));
  }
  std::sort(older.begin(), older.end());
  EXPECT_EQ(older, (std::vector<std::string>{"copy 2", "copy 3", "copy 4", "copy 5"}));
}

}  // namespace
}  // namespace talvenor::base
