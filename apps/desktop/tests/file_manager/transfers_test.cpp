/*
 * Checks how the file manager takes uploads in and hands files out, working on real files below
 * the fixture's home_ and outside_ folders. An upload is prepared under a free name with a ".part"
 * file beside it, filled through the returned descriptor, then finalized onto a name that is
 * chosen again at that moment. Downloads and thumbnails are judged by resolved path, by hard links
 * into refused folders and by whether the content holds a live ledger token. The last test drives
 * the registry of resumable uploads, where a session holds an upload until it parks it and a
 * parked one expires by the test's clock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "devices/ledger.h"
#include "fixture.h"

namespace talvenor::file_manager {
namespace {

using testing::FmFixture;
using testing::read_file;
using testing::write_file;

class TransfersTest : public FmFixture {
 protected:
  // Without a `tracked` callback no part file counts as owned, so a leftover one may be replaced.
  // Tests that need an owned part file pass their own predicate on its full path.
  std::expected<PreparedUpload, std::string> prepare(std::string_view name,
                                                      std::function<bool(const std::string&)> tracked = nullptr) {
    return fm_->prepare_upload((home_ / "in").string(), name, tracked ? tracked : std::function<bool(const std::string&)>([](const std::string&) { return false; }));
  }
  void SetUp() override {
    FmFixture::SetUp();
    fs::create_directories(home_ / "in");
  }
};

TEST_F(TransfersTest, UploadNamesAvoidExistingFiles) {
  write_file(home_ / "in/a.txt", "old");
  write_file(home_ / "in/report", "old");
  write_file(home_ / "in/.profile", "old");
  write_file(home_ / "in/x.tar.gz", "old");
  // The counter goes before the last extension only, so "x.tar.gz" becomes "x.tar (1).gz". A
  // leading dot starts no extension, so ".profile" gets its counter at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "a (1).txt"}, {"report", "report (1)"}, {".profile", ".profile (1)"}, {"x.tar.gz", "x.tar (1).gz"},
      {"new.bin", "new.bin"}};
  for (const auto& [name, want] : cases) {
    auto up = prepare(name);
    ASSERT_TRUE(up) << name << " " << up.error();
    EXPECT_EQ(up->name, want);
    EXPECT_EQ(up->final_path, (home_ / "in" / want).string());
    // The part name follows the name finally chosen, not the one asked for: "a.txt" is taken, so
    // the bytes go to "a (1).txt.part".
    EXPECT_EQ(up->part_path, (home_ / "in" / (want + ".part")).string());
    // The part file exists as soon as prepare_upload returns, which is what holds the name while
    // bytes arrive.
    EXPECT_TRUE(fs::is_regular_file(up->part_path));
  }
}

TEST_F(TransfersTest, UploadRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"../escape", "access_denied"}, {"a/b", "access_denied"}, {"..", "access_denied"}, {"", "access_denied"},
      {"bad\xff", "invalid_name"}};
  // With in/a present, "a/b" has a real parent folder, so the refusal comes from the slash in the
  // name and not from a missing directory.
  fs::create_directories(home_ / "in/a");
  for (const auto& [name, code] : cases) {
    auto up = prepare(name);
    ASSERT_FALSE(up) << name;
    EXPECT_EQ(up.error(), code) << name;
  }
  EXPECT_EQ(fm_->prepare_upload(outside_.string(), "x", nullptr).error(), "access_denied");
  EXPECT_EQ(fm_->prepare_upload((home_ / ".ssh").string(), "authorized_keys", nullptr).error(), "access_denied");
  // Switched off last, because the refusals above need uploads enabled to show their own codes.
  // Both the early admission check and the preparation itself must report it.
  configure([](auto& c) { c.allow_upload = false; });
  EXPECT_EQ(prepare("ok").error(), "upload_disabled");
  EXPECT_EQ(fm_->admit_upload().error(), "upload_disabled");
  // A refused upload leaves nothing behind, not even an empty part file.
  EXPECT_FALSE(fs::exists(outside_ / "x.part"));
}

// A leftover part file is made anew (a link of that name is never written
// through); one that an upload still owns is passed over.
TEST_F(TransfersTest, LeftoverPartFiles) {
  write_file(outside_ / "victim", "precious");
  // The link sits exactly where the part file for "v.txt" belongs. Opening it in place would send
  // the upload's bytes into the victim outside home_.
  fs::create_symlink(outside_ / "victim", home_ / "in/v.txt.part");
  auto up = prepare("v.txt");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "v.txt");
  ASSERT_EQ(::write(up->file.get(), "new", 3), 3);
  EXPECT_EQ(read_file(outside_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(home_ / "in/v.txt.part"));

  write_file(home_ / "in/t.txt.part", "running");
  // Here "t.txt" itself is free and only its part file is owned, yet the whole name is skipped, so
  // two running uploads never share one part file.
  auto skipped = prepare("t.txt", [&](const std::string& p) { return p == (home_ / "in/t.txt.part").string(); });
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->name, "t (1).txt");
  EXPECT_EQ(read_file(home_ / "in/t.txt.part"), "running");
}

TEST_F(TransfersTest, FinalizeTakesTheNextFreeName) {
  auto up = prepare("doc.txt");
  ASSERT_TRUE(up);
  ASSERT_EQ(::write(up->file.get(), "mine", 4), 4);
  // The descriptor is closed before the part file is moved to its final name.
  up->file.reset();
  write_file(home_ / "in/doc.txt", "someone else's");  // appeared while the bytes arrived
  // final_path is only a wish by now: the name was free at preparation but is taken at the end, so
  // finalize_part counts on to "doc (1).txt" instead of overwriting.
  auto done = fm_->finalize_part(up->part_path, up->final_path);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->name, "doc (1).txt");
  EXPECT_EQ(read_file(home_ / "in/doc (1).txt"), "mine");
  EXPECT_EQ(read_file(home_ / "in/doc.txt"), "someone else's");
  EXPECT_FALSE(fs::exists(up->part_path));

  // A part file that has vanished is an error, and the failed attempt must not leave an empty file
  // under the final name.
  auto missing = fm_->finalize_part((home_ / "in/none.part").string(), (home_ / "in/none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "io_error");
  EXPECT_FALSE(fs::exists(home_ / "in/none"));
}

TEST_F(TransfersTest, DownloadChecks) {
  write_file(home_ / "f.bin", "12345");
  fs::create_symlink(home_ / "f.bin", home_ / "alias");
  fs::create_symlink(outside_, home_ / "outlink");
  auto ok = fm_->prepare_download((home_ / "alias").string());
  ASSERT_TRUE(ok);
  // The result carries the resolved target, not the alias, so later steps work on the path that
  // was checked.
  EXPECT_EQ(ok->path, (home_ / "f.bin").string());
  EXPECT_EQ(ok->size, 5u);
  // A missing file and a forbidden one give the same code, so the answer does not tell a caller
  // which paths exist. Relative paths are refused too; only a reachable folder gets "not_a_file".
  const std::pair<std::string, std::string> cases[] = {
      {(home_ / "in").string(), "not_a_file"},
      {(home_ / "missing").string(), "access_denied"},
      {"in/x", "access_denied"},
      {(home_ / "outlink").string(), "access_denied"},
  };
  for (const auto& [path, code] : cases) {
    auto r = fm_->prepare_download(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), code) << path;
  }
}

// Another name of a file below a refused folder is refused, whichever
// refused folder holds it; other multiply-linked files are served.
TEST_F(TransfersTest, HardLinksIntoRefusedFoldersAreRefused) {
  write_file(home_ / ".talvenor/paired_devices.json", "tokens");
  write_file(home_ / ".local/share/keyrings/login.keyring", "keys");
  // Three levels below the refused folder, so the search for the other name has to descend and not
  // just look at direct children.
  write_file(home_ / "vault/deep/er/secret.txt", "configured");
  write_file(home_ / "a.txt", "shared");
  // The vault is refused through the configured denylist, while the other two folders are refused
  // without any entry made here.
  configure([&](auto& c) { c.denylist.push_back((home_ / "vault").string()); });
  fs::create_hard_link(home_ / ".talvenor/paired_devices.json", home_ / "in/loot.json");
  fs::create_hard_link(home_ / ".local/share/keyrings/login.keyring", home_ / "in/login.png");
  fs::create_hard_link(home_ / "vault/deep/er/secret.txt", home_ / "in/secret.txt");
  // This file also has two links, but its other name lies in an allowed folder, so a link count
  // above one is not enough to refuse.
  fs::create_hard_link(home_ / "a.txt", home_ / "in/b.txt");
  for (const char* name : {"loot.json", "login.png", "secret.txt"}) {
    const std::string path = (home_ / "in" / name).string();
    ASSERT_FALSE(fm_->prepare_download(path)) << name;
    EXPECT_EQ(fm_->prepare_download(path).error(), "access_denied") << name;
    EXPECT_EQ(fm_->prepare_thumbnail(path).error(), "access_denied") << name;
  }
  auto ok = fm_->prepare_download((home_ / "in/b.txt").string());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size, 6u);
}

// A name linked to the ledger before a rewrite keeps the old version, with
// a single link and tokens still in use: it is refused for what it holds,
// as is a copy anywhere with bytes added; a file with no live token is served.
TEST_F(TransfersTest, AFileHoldingTheLedgersTokensIsRefusedWhateverItsName) {
  devices::Ledger ledger(home_ / ".talvenor/paired_devices.json", [] { return std::optional<std::uint64_t>{}; },
                         [n = std::uint64_t{0}]() mutable { return ++n; });
  {
    // The predicate is replaced under mu_. It asks the ledger anew at each call, so later changes
    // to the ledger alter the verdict without another set-up.
    std::lock_guard lock(mu_);
    holds_secrets_ = [&ledger](std::string_view content) { return ledger.mentions_token(content); };
  }
  const std::string token = ledger.pair_device("uuid-phone", "Phone", std::string("ios"));
  (void)ledger.pair_device("uuid-laptop", "Laptop", std::nullopt);
  const fs::path link = home_ / "in/notes.txt";
  fs::create_hard_link(ledger.file(), link);
  ledger.update_last_connected("uuid-phone");  // rewritten by rename
  // The update replaced the ledger by a new file, so the link is now the only name of the old one.
  // The hard-link check has nothing left to find, and the content check must decide.
  ASSERT_EQ(fs::hard_link_count(link), 1u);
  ASSERT_TRUE(read_file(link) != read_file(ledger.file()));
  ASSERT_TRUE(read_file(link).find(token) != std::string::npos);
  write_file(outside_ / "copy.json", read_file(ledger.file()));
  // Making outside_ a root removes the refusal by location, so the copy can only be refused for
  // its tokens.
  configure([&](auto& c) { c.roots.push_back(outside_.string()); });
  {
    std::ofstream grow(outside_ / "copy.json", std::ios::binary | std::ios::app);
    // Appends 9 x 1048576 = 9437184 spaces, so the copy neither equals the ledger nor is small,
    // yet still holds the tokens at its start.
    grow << std::string(9u << 20, ' ');
  }
  for (const fs::path& p : {link, outside_ / "copy.json"}) {
    auto r = fm_->prepare_download(p.string());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "access_denied") << p;
    EXPECT_EQ(fm_->prepare_thumbnail(p.string()).error(), "access_denied") << p;
  }

  // Paired anew, the phone's old token is dead; the laptop's still lives.
  (void)ledger.pair_device("uuid-phone", "Phone", std::string("ios"));
  // One live token is enough: the old file still names the laptop's.
  EXPECT_FALSE(fm_->prepare_download(link.string()));
  // With the laptop gone, neither token in the old file is live. Its bytes have not changed, only
  // the ledger has, and it is served.
  ledger.with_ledger([](auto& list) { std::erase_if(list, [](const auto& d) { return d.device_id == "uuid-laptop"; }); });
  auto served = fm_->prepare_download(link.string());
  ASSERT_TRUE(served) << served.error();
  write_file(home_ / "in/plain.txt", "nothing secret");
  EXPECT_TRUE(fm_->prepare_download((home_ / "in/plain.txt").string()));
}

// Names that end like a part file would be hidden and taken for a leftover;
// a size beyond the free space is refused before any file is made.
TEST_F(TransfersTest, PartNamesAndSizesBeyondTheFreeSpace) {
  for (const char* name : {"x.part", "x (1).part", ".part"}) {
    auto up = prepare(name);
    ASSERT_FALSE(up) << name;
    EXPECT_EQ(up.error(), "invalid_name") << name;
  }
  // Only the complete ".part" ending is reserved.
  EXPECT_TRUE(prepare("x.partial"));
  auto none = [](const std::string&) { return false; };
  // The first size is 2^64 - 1, which would wrap to a small number if anything were added to it.
  // The second, 2^62 bytes or 4 EiB, tests the plain comparison without wrapping.
  for (std::uint64_t size : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 62}) {
    auto up = fm_->prepare_upload((home_ / "in").string(), "huge.bin", none, size);
    ASSERT_FALSE(up) << size;
    EXPECT_EQ(up.error(), "io_error");
  }
  EXPECT_FALSE(fs::exists(home_ / "in/huge.bin.part"));
  EXPECT_TRUE(fm_->prepare_upload((home_ / "in").string(), "small.bin", none, 4096));
}

TEST_F(TransfersTest, ResumableUploadsLifecycle) {
  using namespace resume;
  auto& reg = fm_->resumable_uploads();
  auto part = [&](const std::string& n) {
    write_file(home_ / n, "p");
    return (home_ / n).string();
  };
  const SessionToken s1 = 1, s2 = 2;
  reg.insert("viewer", 7, part("a.part"), "/f/a", "a", 10, s1, 0, 0);
  // The lookup compares normalised paths, so a "./" in the middle still finds the entry.
  EXPECT_TRUE(reg.is_tracked_path((home_ / "./a.part").string()));
  // s1 has not parked the upload, so another session is told to wait and not that it is unknown. A
  // different viewer with the same id learns nothing of it.
  EXPECT_TRUE(std::holds_alternative<NotReady>(reg.claim("viewer", 7, 10, s2)));
  EXPECT_TRUE(std::holds_alternative<NotFound>(reg.claim("other-viewer", 7, 10, s2)));
  reg.park("viewer", 7, s2);  // not its owner: nothing changes
  EXPECT_TRUE(std::holds_alternative<NotReady>(reg.claim("viewer", 7, 10, s2)));
  reg.park("viewer", 7, s1);
  auto claimed = reg.claim("viewer", 7, 10, s2);
  ASSERT_TRUE(std::holds_alternative<Claimed>(claimed));
  EXPECT_EQ(std::get<Claimed>(claimed).name, "a");
  reg.park("viewer", 7, s1);  // the old session no longer owns it
  // The session that holds an upload may claim it again; NotReady is for the others.
  EXPECT_TRUE(std::holds_alternative<Claimed>(reg.claim("viewer", 7, 10, s2)));

  // A different size forgets the upload and its part file.
  EXPECT_TRUE(std::holds_alternative<NotFound>(reg.claim("viewer", 7, 11, s2)));
  EXPECT_FALSE(fs::exists(home_ / "a.part"));
  EXPECT_EQ(reg.size(), 0u);

  // Parked uploads live 1800 s and go at the next insert, park or claim.
  reg.insert("viewer", 8, part("b.part"), "/f/b", "b", 10, s1, 0, 0);
  reg.park("viewer", 8, s1);
  advance(std::chrono::seconds(1800));
  reg.sweep();
  EXPECT_TRUE(fs::exists(home_ / "b.part"));
  // Parking again does not restart the clock. At 1800 s the entry is still kept, and one second
  // later it is 1801 s old and goes; a restarted clock would show only 1 s.
  reg.park("viewer", 8, s1);
  advance(std::chrono::seconds(1));
  // The id is unknown on purpose: a claim for any upload clears out the expired ones first.
  reg.claim("viewer", 99, 1, s2);
  EXPECT_FALSE(fs::exists(home_ / "b.part"));
  EXPECT_EQ(reg.size(), 0u);

  reg.insert("viewer", 9, part("c.part"), "/f/c", "c", 10, s1, 0, 0);
  // remove() forgets the entry and leaves the part file, whereas discard() below deletes both.
  // Once removed, the id can be inserted again.
  reg.remove("viewer", 9);
  EXPECT_TRUE(fs::exists(home_ / "c.part"));
  reg.insert("viewer", 9, part("d.part"), "/f/d", "d", 10, s1, 0, 0);
  reg.discard("viewer", 9);
  EXPECT_FALSE(fs::exists(home_ / "d.part"));
}

}  // namespace
}  // namespace talvenor::file_manager
