// The catalog cache's key in a real Secret Service: gnome-keyring-daemon on
// a private session bus of the test's own, with a fresh unlocked keyring.
#include "base/fs_util.h"
#include "base/paths.h"
#include "base/persist.h"
#include "identity/secret_store.h"
#include "modules/catalog.h"
#include "process.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <thread>

namespace talvenor::modules::catalog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A cache file as the catalog writes it, tagged under `key`.
std::string tagged(const std::string& key, std::string_view name, const std::string& data) {
  const std::string message = std::string(name) + "\n" + data;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(key.data()));
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  nlohmann::ordered_json file;
  file["data"] = data;
  file["sig"] = hex;
  return file.dump();
}

TEST(SecretServiceKey, TheCatalogCacheKeyLivesInThePrivateKeyringNotBesideTheCache) {
  ASSERT_GE(sodium_init(), 0);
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
  auto missing = store->read("Talvenor", "store-cache");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  // A key file left beside the caches, and an item tagged under it: a
  // process of the user could have written both.
  const fs::path key_file = base::config_dir() / "cache" / "store.key";
  const std::string file_key(crypto_auth_hmacsha256_KEYBYTES, 'k');
  fs::create_directories(key_file.parent_path());
  ASSERT_TRUE(base::write_file_atomic(key_file, file_key));
  const std::string forged = R"({"items":[{"key":"x","needsConfirmation":false}]})";
  ASSERT_TRUE(base::write_file_atomic(base::persist::cache_path("store_index"), tagged(file_key, "store_index", forged)));

  EXPECT_FALSE(load_cache("store_index"));
  EXPECT_FALSE(fs::exists(base::persist::cache_path("store_index")));
  EXPECT_FALSE(fs::exists(key_file));
  auto stored = store->read("Talvenor", "store-cache");
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->size(), 2u * crypto_auth_hmacsha256_KEYBYTES);
  EXPECT_EQ((*stored)->find_first_not_of("0123456789abcdef"), std::string::npos);

  // What the catalog saves reads back, and the keyring's key is the one
  // that tags it.
  const Json value = {{"items", Json::array({1, 2})}};
  save_cache("store_index", value);
  EXPECT_EQ(load_cache("store_index"), value);
  EXPECT_FALSE(fs::exists(key_file));
  std::string keyring_key(crypto_auth_hmacsha256_KEYBYTES, '\0');
  ASSERT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(keyring_key.data()), keyring_key.size(), (*stored)->data(),
                           (*stored)->size(), nullptr, nullptr, nullptr),
            0);
  ASSERT_TRUE(base::write_file_atomic(base::persist::cache_path("store_details"),
                                         tagged(keyring_key, "store_details", R"({"a":1})")));
  EXPECT_EQ(load_cache("store_details"), (Json{{"a", 1}}));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace talvenor::modules::catalog
