/*
 * Runs the host's file operations on real files in the temporary HOME: listing, making folders,
 * renaming, deleting, moving to the trash and making thumbnails. The operations take the policy
 * from the fixture's manager, and the tests then look at the disk as well as at the returned
 * error. Thumbnails go through their provider directly, with images written on the spot and the
 * resulting JPEG header read back.
 */
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "file_manager/ops.h"
#include "file_manager/thumbnail.h"
#include "fixture.h"

namespace talvenor::file_manager {
namespace {

using testing::FmFixture;
using testing::read_file;
using testing::write_file;

class OpsTest : public FmFixture {};

TEST_F(OpsTest, ListDirKeepsLinksAsNonFolders) {
  write_file(home_ / "d/file", "12345");
  fs::create_directories(home_ / "d/sub");
  fs::create_symlink("/nonexistent/target/path", home_ / "d/broken");
  fs::create_symlink(home_ / "d/sub", home_ / "d/dirlink");
  auto listed = ops::list_dir(fm_->host_policy(), (home_ / "d").string());
  ASSERT_TRUE(listed);
  std::map<std::string, FileEntry> by_name;
  for (auto& e : *listed) by_name[e.name] = e;
  // Checked before the lookups, since by_name[...] would quietly add an empty entry for a missing
  // name.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["file"].size, 5u);
  EXPECT_FALSE(by_name["file"].is_dir);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_FALSE(by_name["broken"].is_dir);
  // The size is that of the link itself, the 24 characters of its target text, which shows that
  // the link is not followed.
  EXPECT_EQ(by_name["broken"].size, std::string("/nonexistent/target/path").size());
  EXPECT_FALSE(by_name["dirlink"].is_dir);
  EXPECT_EQ(by_name["file"].path, (home_ / "d/file").string());
  EXPECT_GT(by_name["file"].modified, 0u);
}

TEST_F(OpsTest, ListDirErrors) {
  write_file(home_ / "f", "x");
  auto policy = fm_->host_policy();
  auto file = ops::list_dir(policy, (home_ / "f").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, FsError::Kind::NotADirectory);
  auto missing = ops::list_dir(policy, (home_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FsError::Kind::Path);
  EXPECT_EQ(missing.error().path, path_security::PathError::Unresolved);
}

TEST_F(OpsTest, MkdirAndRenameNeverReplace) {
  auto policy = fm_->host_policy();
  ASSERT_TRUE(ops::mkdir(policy, (home_ / "n").string()));
  EXPECT_TRUE(fs::is_directory(home_ / "n"));
  auto again = ops::mkdir(policy, (home_ / "n").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(error_code(again.error()), "already_exists");

  write_file(home_ / "a", "A");
  write_file(home_ / "b", "B");
  // A plain POSIX rename() would replace "b" without a word, so the refusal has to come from the
  // operation itself, and the content of "b" is checked too.
  auto onto = ops::rename(policy, (home_ / "a").string(), (home_ / "b").string());
  ASSERT_FALSE(onto);
  EXPECT_EQ(error_code(onto.error()), "already_exists");
  EXPECT_EQ(read_file(home_ / "b"), "B");
  ASSERT_TRUE(ops::rename(policy, (home_ / "a").string(), (home_ / "n/a").string()));
  EXPECT_EQ(read_file(home_ / "n/a"), "A");
}

// The target is bad as well, since its folder does not exist. Getting Denylisted rather than an
// error about the target proves that the source is judged first.
TEST_F(OpsTest, RenameFromDenylistIsRefusedBeforeTheTarget) {
  write_file(home_ / ".ssh/id", "k");
  auto r = ops::rename(fm_->host_policy(), (home_ / ".ssh/id").string(), "/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, path_security::PathError::Denylisted);
  EXPECT_TRUE(fs::exists(home_ / ".ssh/id"));
}

// Deleting a link removes the link, never what it leads to.
TEST_F(OpsTest, DeleteOfALinkKeepsItsTarget) {
  write_file(home_ / "tree/keep/f", "f");
  fs::create_symlink(home_ / "tree", home_ / "link");
  fs::create_directories(home_ / "victim");
  fs::create_symlink(home_ / "tree/keep", home_ / "victim/inner");
  auto policy = fm_->host_policy();
  ASSERT_TRUE(ops::delete_permanent(policy, (home_ / "link").string()));
  // symlink_status() looks at the link itself. A plain exists() on the path would follow the link
  // and answer for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "link")));
  EXPECT_TRUE(fs::exists(home_ / "tree/keep/f"));
  // Here the link lies inside the folder being deleted, so the recursive removal has to unlink it
  // without going down into it.
  ASSERT_TRUE(ops::delete_permanent(policy, (home_ / "victim").string()));
  EXPECT_FALSE(fs::exists(home_ / "victim"));
  EXPECT_TRUE(fs::exists(home_ / "tree/keep/f"));
}

TEST_F(OpsTest, TrashWritesFreedesktopEntries) {
  write_file(home_ / "docs/my file.txt", "x");
  write_file(home_ / "docs2/my file.txt", "y");
  auto policy = fm_->host_policy();
  ASSERT_TRUE(platform::move_to_trash(policy, (home_ / "docs/my file.txt").string()));
  ASSERT_TRUE(platform::move_to_trash(policy, (home_ / "docs2/my file.txt").string()));
  const fs::path trash = home_ / ".local/share/Trash";
  EXPECT_EQ(read_file(trash / "files/my file.txt"), "x");
  // Both files have the same name, so the second gets a suffix instead of replacing the first.
  EXPECT_EQ(read_file(trash / "files/my file.txt.1"), "y");
  const std::string info = read_file(trash / "info/my file.txt.trashinfo");
  // The original path is percent-encoded, the space as %20, while its slashes stay as they are.
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (home_ / "docs/my%20file.txt").string() + "\nDeletionDate="))
      << info;
  EXPECT_FALSE(fs::exists(home_ / "docs/my file.txt"));
  auto refused = platform::move_to_trash(policy, (outside_ / "nothing").string());
  EXPECT_FALSE(refused);
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table. The bomb test needs it
// to give its edited header a matching checksum.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // 0u - (c & 1u) is a mask: all ones when the low bit is set, so the polynomial is mixed in,
    // and zero otherwise, which leaves a plain shift.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void write_png(const fs::path& p, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pb, p.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs);
  tjDestroy(h);
  return {w, hh};
}

// Gives no value both when the file cannot be opened and when the provider refuses it. The
// provider gets an open descriptor and only the file name, which it needs for the extension.
std::optional<std::vector<std::uint8_t>> thumb(const fs::path& p, std::uint32_t side) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ImageCrateProvider provider;
  auto out = provider.generate(fd, p.filename().string(), side);
  ::close(fd);
  return out;
}

TEST_F(OpsTest, ThumbnailsFitTheBoxAndRefuseWhatTheyCannotBound) {
  write_png(home_ / "wide.png", 4000, 1000);
  auto wide = thumb(home_ / "wide.png", 128);
  ASSERT_TRUE(wide);
  // The longer side sets the scale: 4000 becomes 128, and 1000 * 128 / 4000 is 32.
  EXPECT_EQ(jpeg_size(*wide), (std::pair{128, 32}));

  write_png(home_ / "tall.PNG", 10, 300);
  auto tall = thumb(home_ / "tall.PNG", 512);
  ASSERT_TRUE(tall);
  // Already inside the 512 box, so it keeps its size and is not enlarged. The upper-case extension
  // is accepted as well.
  EXPECT_EQ(jpeg_size(*tall), (std::pair{10, 300}));

  // The same bytes as the image that worked above, so only the name can be the reason for the
  // refusal.
  fs::copy_file(home_ / "wide.png", home_ / "wide.dat");
  EXPECT_FALSE(thumb(home_ / "wide.dat", 128));
  write_file(home_ / "broken.png", "not an image");
  EXPECT_FALSE(thumb(home_ / "broken.png", 128));

  // A file over 40 MiB is not decoded at all.
  {
    std::ofstream big(home_ / "big.png", std::ios::binary);
    // Seeking to 50 MiB and writing one byte gives the file its length without writing the rest.
    big.seekp(50 << 20);
    big.put('\0');
  }
  EXPECT_FALSE(thumb(home_ / "big.png", 128));

  // A tiny file that declares 60000 by 60000 pixels is refused by its header.
  write_png(home_ / "bomb.png", 1, 1);
  std::string png = read_file(home_ / "bomb.png");
  const std::uint8_t dims[] = {0x00, 0x00, 0xEA, 0x60, 0x00, 0x00, 0xEA, 0x60};
  // Width and height are big-endian at offset 16, after the 8-byte signature and the chunk's
  // 4-byte length and 4-byte type.
  png.replace(16, 8, reinterpret_cast<const char*>(dims), 8);
  // The checksum covers the type and the 13 data bytes, 17 from offset 12, and is stored
  // big-endian at 29. Left stale, it could get the file refused as damaged, and the size limit
  // would go untested.
  const std::uint32_t crc = crc32(std::string_view(png).substr(12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  write_file(home_ / "bomb.png", png);
  EXPECT_FALSE(thumb(home_ / "bomb.png", 128));
}

}  // namespace
}  // namespace talvenor::file_manager
