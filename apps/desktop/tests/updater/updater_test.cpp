// The updater's parts: minisign signatures made by the minisign command,
// version order, the release description and the replacement of a program.
#include "minisign_cli.h"
#include "process.h"
#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace talvenor::updater {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

class Signatures : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::SigningKey key{dir.path(), "release"};
  test::SigningKey other{dir.path(), "other"};

  PublicKey public_key(const test::SigningKey& k) {
    auto parsed = parse_public_key(k.public_key_setting());
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }
  fs::path file(const std::string& name, const std::string& content) {
    write_text(dir.path() / name, content);
    return dir.path() / name;
  }
};

TEST_F(Signatures, BothAlgorithmsVerifyAndAnswerTheSignedComment) {
  for (bool legacy : {false, true}) {
    const auto pkg = file("pkg", "program bytes\n");
    auto sig = parse_signature(key.sign(pkg, "version:1.2.0 build:7", legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    auto ok = verify_file(public_key(key), *sig, pkg);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "version:1.2.0 build:7");
    EXPECT_EQ(signed_version(*ok), "1.2.0");
  }
}

TEST_F(Signatures, TamperedPackagesCommentsAndForeignKeysAreRefused) {
  const auto pkg = file("pkg", "program bytes\n");
  const std::string text = key.sign(pkg, "version:1.2.0");

  // One byte of the package changed.
  auto sig = parse_signature(text);
  ASSERT_TRUE(sig);
  const auto changed = file("changed", "program bytez\n");
  EXPECT_EQ(verify_file(public_key(key), *sig, changed).error(), "signature: does not match the package");

  // The trusted comment rewritten to claim another version.
  std::string forged = text;
  forged.replace(forged.find("version:1.2.0"), 13, "version:9.9.9");
  auto forged_sig = parse_signature(forged);
  ASSERT_TRUE(forged_sig);
  EXPECT_EQ(verify_file(public_key(key), *forged_sig, pkg).error(), "signature: trusted comment altered");

  // Signed by a key that is not the configured one.
  auto foreign = parse_signature(other.sign(pkg, "version:1.2.0"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(verify_file(public_key(key), *foreign, pkg).error(), "signature: made with another key");
}

TEST_F(Signatures, KeysReadFromTheFileOrItsKeyLineAndJunkIsRefused) {
  const std::string file_text = read_text(dir.path() / "release.pub");
  const std::string line = file_text.substr(file_text.find('\n') + 1, 56);
  auto from_line = parse_public_key(line);
  ASSERT_TRUE(from_line);
  EXPECT_EQ(from_line->key, public_key(key).key);
  // The setting is the base64 of the whole file. minisign writes the key id
  // without its leading zeros, so the file's length varies with the key.
  EXPECT_EQ(key.public_key_setting().size(), (file_text.size() + 2) / 3 * 4);
  // A key id with leading zeros: a shorter first line reads the same.
  write_text(dir.path() / "release.pub", "untrusted comment: minisign public key 2A\n" + line + "\n");
  auto short_comment = parse_public_key(key.public_key_setting());
  ASSERT_TRUE(short_comment) << short_comment.error();
  EXPECT_EQ(short_comment->key, from_line->key);
  for (const char* bad : {"", "not base64 !", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  EXPECT_FALSE(parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"));
  EXPECT_FALSE(parse_signature(""));
}

TEST(Versions, OrderAndNewness) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.16", "0.1.15", true},  {"0.1.15", "0.1.15", false}, {"0.1.9", "0.1.15", false},
      {"1.0", "0.9.9", true},      {"1.0.0", "1.0", false},     {"v2.0.0", "1.9.0", true},
      {"1.0.0", "1.0.0-rc.1", true}, {"1.0.0-rc.2", "1.0.0-rc.10", false}, {"1.0.0-rc.1", "1.0.0-beta", true},
      {"1.0.0+build.5", "1.0.0", false}, {"garbage", "0.1.0", false}, {"1..2", "0.1.0", false},
      {"1.2.3", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Releases, DescriptionFieldsAreChecked) {
  const nlohmann::json good{{"version", "1.2.0"}, {"notes", "Fixes"}, {"url", "https://h/p"}, {"signature", "s"}};
  auto r = parse_release(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes, "Fixes");
  auto no_notes = good;
  no_notes["notes"] = "";
  EXPECT_EQ(parse_release(no_notes)->notes, std::nullopt);
  for (auto [key, value] : {std::pair<const char*, nlohmann::json>{"version", "x.y"}, {"version", 3},
                            {"url", "http://h/p"}, {"signature", nullptr}}) {
    auto bad = good;
    bad[key] = value;
    EXPECT_FALSE(parse_release(bad)) << key;
  }
  EXPECT_EQ(endpoint_url("https://u/updates/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "1.0/../x"),
            "https://u/updates/linux/x86_64/1.0%2F..%2Fx");
}

TEST(Install, ReplacesTheProgramKeepingItsModeAndABackup) {
  test::TempDir dir;
  const fs::path program = dir.path() / "talvenor";
  write_text(program, "old program");
  ::chmod(program.c_str(), 0750);
  write_text(dir.path() / "package", "new program");
  ASSERT_TRUE(install(dir.path() / "package", program));
  EXPECT_EQ(read_text(program), "new program");
  EXPECT_EQ(read_text(backup_path(program)), "old program");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  remove_backup(program);
  EXPECT_FALSE(fs::exists(backup_path(program)));

  // A package that cannot be read leaves the program and its folder as they were.
  EXPECT_FALSE(install(dir.path() / "missing", program));
  EXPECT_EQ(read_text(program), "new program");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"package", "talvenor"}));
}

TEST(Install, DownloadsGoToAPrivateFolder) {
  auto made = make_private_dir();
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(*made);
}

}  // namespace
}  // namespace talvenor::updater
