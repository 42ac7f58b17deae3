// The audit key in a real Secret Service: gnome-keyring-daemon on a private
// session bus of the test's own, with a fresh unlocked login keyring.
#include "base/paths.h"
#include "identity/audit.h"
#include "identity/secret_store.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace talvenor::identity::audit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SecretServiceKey, TheAuditKeyRoundTripsThroughAPrivateKeyring) {
  test::PrivateBus bus;
  test::TempDir runtime_dir;
  fs::permissions(runtime_dir.path(), fs::perms::owner_all);
  // libsecret reaches the session bus named here, never the machine's.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const std::string home = std::getenv("HOME");
  test::Child keyring("/bin/sh",
                      {"-c", "printf talvenor-test | exec gnome-keyring-daemon --unlock --foreground --components=secrets"},
                      {{"HOME", home},
                       {"XDG_RUNTIME_DIR", runtime_dir.path().string()},
                       {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                       {"PATH", "/usr/bin:/bin"}});

  std::unique_ptr<identity::secret_store::Store> store;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!(store = identity::secret_store::open_secret_service(5s)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(store) << "no Secret Service on the private bus";
  EXPECT_EQ(store->backend(), identity::secret_store::Backend::SecretService);
  auto missing = store->read("Talvenor", "audit-hmac");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  // The program's own choice finds the keyring.
  std::optional<Log> log;
  log.emplace(LogOptions{[] { return identity::secret_store::open_default(); }, {}});
  log_login("dev-1", 1, 2, {talvenor::devices::accept_policy::ConnectionKind::General});
  EXPECT_EQ(key_state(), KeyState::Key);
  auto stored = store->read("Talvenor", "audit-hmac");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 64u);
  EXPECT_EQ((*stored)->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(fs::exists(base::config_dir() / "audit-hmac.key"));

  // A new run finds the same key in the keyring: the file verifies.
  log.reset();
  log.emplace(LogOptions{[] { return identity::secret_store::open_default(); }, {}});
  const auto s = integrity();
  EXPECT_EQ(s.key, "ok");
  EXPECT_TRUE(s.issues.empty());
  EXPECT_FALSE(s.header_tampered);
  EXPECT_EQ(s.key_store, identity::secret_store::Backend::SecretService);
  EXPECT_EQ(to_json(s)["keyStore"], "secret_service");
  EXPECT_EQ(to_json(s)["tamperEvidentAgainst"], "no_keyring_access");
  // The last file's sequence number sits beside the key, not in the folder.
  auto anchor = store->read("Talvenor", "audit-anchor");
  ASSERT_TRUE(anchor && *anchor);
  EXPECT_TRUE((*anchor)->starts_with("1 ")) << **anchor;
  EXPECT_FALSE(fs::exists(base::config_dir() / "audit-anchor.key"));
  // So the file put back by someone who can write the folder shows.
  const auto log_path = base::config_dir() / "device_audit.json";
  const auto old_copy = log_path.string() + ".copy";
  fs::copy_file(log_path, old_copy, fs::copy_options::overwrite_existing);
  log_login("dev-1", 1, 2, {talvenor::devices::accept_policy::ConnectionKind::General});
  log.reset();
  fs::copy_file(old_copy, log_path, fs::copy_options::overwrite_existing);
  log.emplace(LogOptions{[] { return identity::secret_store::open_default(); }, {}});
  EXPECT_TRUE(integrity().rolled_back);
  log.reset();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace talvenor::identity::audit
