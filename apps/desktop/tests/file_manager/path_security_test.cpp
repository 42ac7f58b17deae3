/*
 * Checks which paths a viewer may reach, and under which error the others are refused. Small tests
 * cover comparing paths, the form sent to clients and the names of locations. The table tests then
 * build a real tree with links in the temporary HOME, take a policy from the manager and resolve
 * paths against it, both for things that exist and for things about to be made. A policy reflects
 * the settings and disks at the time it is taken, so tests change those first and then ask for a
 * new one.
 */
#include <gtest/gtest.h>

#include "file_manager/config_rules.h"
#include "file_manager/path_security.h"
#include "fixture.h"

namespace talvenor::file_manager {
namespace {

using namespace path_security;
using testing::FmFixture;
using testing::write_file;

class PathSecurityTest : public FmFixture {};

TEST(PathCompare, ByComponents) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b/./", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a"));
  // "/a" is a prefix of "/ab" as text but not as a component, so a plain string comparison would
  // get this wrong.
  EXPECT_FALSE(is_within("/ab", "/a"));
  EXPECT_FALSE(is_within("/a", "/a/b"));
}

TEST(ClientPath, PrefixesAndLossyText) {
  // The Windows verbatim prefix is dropped, and its UNC form turns back into a leading double
  // backslash. Other paths pass unchanged.
  EXPECT_EQ(client_path("\\\\?\\C:\\data"), "C:\\data");
  EXPECT_EQ(client_path("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(client_path("/Users/a/x"), "/Users/a/x");
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, so the text can go into
  // JSON. Such a path no longer names the original file.
  EXPECT_EQ(client_path("/a/\xff"), "/a/\xEF\xBF\xBD");
}

TEST(LocationName, Table) {
  // Separators at the end, of either kind, do not count. The root has no last component and stands
  // for itself.
  EXPECT_EQ(location_name("/media/u/USB/"), "USB");
  EXPECT_EQ(location_name("/"), "/");
  EXPECT_EQ(location_name(""), "");
  EXPECT_EQ(location_name("C:\\data\\"), "data");
}

// The access-policy table over a real tree with links out of the roots and
// into the denylist.
TEST_F(PathSecurityTest, AccessPolicyTable) {
  write_file(home_ / ".ssh/id", "k");
  write_file(home_ / ".sshkeys", "k");
  write_file(home_ / "docs/a.txt", "a");
  write_file(outside_ / "x", "x");
  write_file(home_ / ".talvenor/device.json", "{}");
  fs::create_symlink(outside_ / "x", home_ / "out");
  fs::create_symlink(home_ / ".ssh", home_ / "keys");
  fs::create_symlink(home_ / ".talvenor", home_ / "conf");

  // Taken before the settings change below and kept as a value, so the table can use both policies
  // side by side.
  const AccessPolicy restricted = fm_->host_policy();
  configure([](auto& c) { c.access_scope = "full"; });
  // A disk mounted at "/" goes with the full scope, and the disk roots are refreshed before the
  // second policy is taken. This is the policy under which /etc/hosts must resolve.
  disks_ = {Disk{"", "ext4", "/", "/dev/sda1", 100, 50}};
  (void)fm_->refresh_disk_roots();
  const AccessPolicy full = fm_->host_policy();

  struct Case {
    const AccessPolicy* policy;
    std::string path;
    std::optional<PathError> want;
  };
  const std::string h = home_.string();
  // Links and ".." are judged by where they lead: "keys/id" ends in .ssh and is refused, while
  // ".sshkeys" only shares its first letters and is allowed. The denylist holds in the full scope
  // too. A relative path is Invalid, whatever it might point to.
  const Case cases[] = {
      {&restricted, h + "/.ssh/id", PathError::Denylisted},
      {&restricted, h + "/.sshkeys", std::nullopt},
      {&restricted, h + "/docs/a.txt", std::nullopt},
      {&restricted, "/etc/hosts", PathError::OutsideRoots},
      {&full, "/etc/hosts", std::nullopt},
      {&restricted, h + "/out", PathError::OutsideRoots},
      {&full, h + "/out", std::nullopt},
      {&restricted, h + "/keys/id", PathError::Denylisted},
      {&full, h + "/.talvenor/device.json", PathError::Denylisted},
      {&full, h + "/conf/device.json", PathError::Denylisted},
      {&restricted, h + "/docs/../.ssh/id", PathError::Denylisted},
      {&restricted, "docs/a.txt", PathError::Invalid},
      {&restricted, h + "/missing", PathError::Unresolved},
  };
  for (const auto& c : cases) {
    auto r = resolve_existing(*c.policy, c.path);
    if (c.want) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.want) << c.path;
    } else {
      EXPECT_TRUE(r) << c.path << " " << (r ? "" : path_error_name(r.error()));
    }
  }
}

TEST_F(PathSecurityTest, ResolveNewTable) {
  fs::create_directories(home_ / "docs");
  const AccessPolicy policy = fm_->host_policy();
  const std::string h = home_.string();
  struct Case {
    std::string path;
    std::optional<PathError> want;
  };
  // The last component need not exist, but its parent must, and the name has to be a usable one:
  // no backslash, no "..", no invalid UTF-8, and not the bare root. The last two rows are refused
  // although this test creates neither folder.
  const Case cases[] = {
      {h + "/docs/new", std::nullopt},
      {h + "/docs/a\\b", PathError::Invalid},
      {h + "/docs/..", PathError::Invalid},
      {"/", PathError::Invalid},
      {h + "/docs/\xff", PathError::Invalid},
      {h + "/missing/dir", PathError::Unresolved},
      {outside_.string() + "/new", PathError::OutsideRoots},
      {h + "/.ssh", PathError::Denylisted},
      {h + "/.talvenor", PathError::Denylisted},
  };
  for (const auto& c : cases) {
    auto r = resolve_new(policy, c.path);
    if (c.want) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.want) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path;
      // Only the first row is accepted, so the expected path is written out. Another accepted row
      // would need an expected value of its own.
      EXPECT_EQ(*r, h + "/docs/new");
    }
  }
}

// A configured entry that does not exist stays out of the policy until it
// exists; then everything below it is refused.
TEST_F(PathSecurityTest, DenylistEntryAppliesOnceItExists) {
  const std::string aws = (home_ / ".aws").string();
  // The policy is asked for anew on each call. One kept from before the folder was made would not
  // show the change.
  ASSERT_TRUE(resolve_new(fm_->host_policy(), aws));
  fs::create_directories(aws);
  write_file(home_ / ".aws/credentials", "k");
  auto r = resolve_existing(fm_->host_policy(), aws + "/credentials");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PathError::Denylisted);
}

// Settings cannot open the configuration directory or the secret stores.
TEST_F(PathSecurityTest, BuiltInDenialsSurviveAnEmptyDenylist) {
  write_file(home_ / ".gnupg/key", "k");
  write_file(home_ / ".pki/nssdb", "k");
  configure([](auto& c) { c.denylist.clear(); });
  const AccessPolicy policy = fm_->host_policy();
  for (const char* p : {"/.gnupg/key", "/.pki/nssdb", "/.talvenor"}) {
    auto r = resolve_existing(policy, home_.string() + p);
    auto n = resolve_new(policy, home_.string() + p);
    // Either call may give the denial, because this test does not create .talvenor and resolving
    // it as an existing path can fail for that reason first. error() may only be read once the
    // result is known to hold one, hence the order inside each pair.
    EXPECT_TRUE((!r && r.error() == PathError::Denylisted) || (!n && n.error() == PathError::Denylisted)) << p;
  }
}

TEST(FmConfigNormalized, RootsAndDenylistTakeClientForm) {
  config::FmConfig c;
  c.roots = {"\\\\?\\C:\\data", "\\\\?\\UNC\\srv\\share", "/home/a"};
  c.denylist = {"\\\\?\\D:\\x"};
  c.delete_mode = "bogus";
  auto n = config::normalized(std::move(c));
  EXPECT_EQ(n.roots, (std::vector<std::string>{"C:\\data", "\\\\srv\\share", "/home/a"}));
  EXPECT_EQ(n.denylist, std::vector<std::string>{"D:\\x"});
  // Normalizing rewrites the form of paths and does not validate: an unknown delete mode passes
  // through unchanged.
  EXPECT_EQ(n.delete_mode, "bogus");
}

}  // namespace
}  // namespace talvenor::file_manager
