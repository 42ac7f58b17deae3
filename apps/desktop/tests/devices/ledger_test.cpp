/*
 * Runs a ledger of paired devices against a JSON file in a temporary directory: tests pair, grant,
 * remove or reconcile devices, then compare the loaded list, and in places the raw file, with the
 * expected state. The ledger asks for the signed-in account and the time through callbacks bound
 * to the fixture, so a test can change either between two calls on the same ledger. Tests that
 * need existing entries write the file before the ledger first reads it, because loaded entries
 * are cached. A second ledger over the same file plays the part of a restarted program or a fresh
 * reader.
 */
#include "devices/ledger.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs_util.h"
#include "process.h"

namespace talvenor::devices {
namespace {

namespace fs = std::filesystem;
using talvenor::test::TempDir;

class LedgerTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "cfg" / "paired_devices.json"; }
  Ledger make() {
    // The lambdas hold the fixture pointer and read its fields when called, so assigning account
    // or now later takes effect without building a new ledger.
    return Ledger(file(), [this] { return account; }, [this] { return now; });
  }
  void write_file(const std::string& text) {
    // An ofstream does not create missing folders and would fail silently, so the folder comes
    // first. The temporary stream closes at the end of its statement, which puts the text on disk
    // before a ledger looks for it.
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  nlohmann::json on_disk() const {
    std::ifstream in(file());
    return nlohmann::json::parse(in);
  }

  TempDir dir;
  // Empty means that nobody is signed in, which is the state tests start from.
  std::optional<std::uint64_t> account;
  std::uint64_t now = 1000;
};

TEST_F(LedgerTest, PairWritesEveryKeyPrivatelyAndSurvivesARestart) {
  auto ledger = make();
  // Nothing has been written yet, so both questions are asked with no file present and must get a
  // plain no instead of an error.
  EXPECT_EQ(ledger.check_token("x").kind, TokenCheck::Kind::NotFound);
  EXPECT_FALSE(ledger.is_paired_active("phone"));
  const auto token = ledger.pair_device("phone", "Phone", std::string("ios"));
  // 128 hex digits carry 64 bytes.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{128}")));

  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto text = base::read_file(file()).value();
  // A match at offset 1 means that only the opening bracket comes before it. The raw text is
  // checked because parsing into nlohmann::json sorts the keys, which would hide the order in
  // which they were written.
  EXPECT_EQ(text.find("\n  {\n    \"deviceId\": \"phone\",\n    \"deviceName\": \"Phone\",\n    \"token\": "), 1u)
      << text;
  const auto j = on_disk();
  ASSERT_EQ(j.size(), 1u);
  // Values that are not set are still written, as null, so the key count does not depend on how
  // much is known about the device.
  EXPECT_EQ(j[0].size(), 18u);
  EXPECT_EQ(j[0]["connectionCount"], 1);
  EXPECT_EQ(j[0]["origin"], "pin");
  EXPECT_TRUE(j[0]["accountId"].is_null());
  EXPECT_EQ(j[0]["pairedAt"], 1000);

  auto restarted = make();
  auto check = restarted.check_token(token);
  ASSERT_EQ(check.kind, TokenCheck::Kind::Valid);
  EXPECT_EQ(check.device->device_id, "phone");
  EXPECT_EQ(check.device->os, "ios");
  EXPECT_TRUE(restarted.is_paired_active("phone"));
  // Replacing the last digit with 0 changes nothing when it already was 0. The expectation follows
  // that digit, since a flat false would fail for such a token.
  EXPECT_EQ(restarted.check_token(token.substr(0, 127) + "0").kind == TokenCheck::Kind::Valid,
            token.back() == '0');
}

// Only the id and the name are given. The unknown key is passed over without rejecting the file,
// and an entry that has no token does not count as active.
TEST_F(LedgerTest, MinimalEntryReadsWithDefaultsAndIsNotActive) {
  write_file(R"([{"deviceId":"a","deviceName":"A","extra":1}])");
  auto ledger = make();
  auto list = ledger.load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].origin, PairingOrigin::Pin);
  EXPECT_FALSE(list[0].token);
  EXPECT_EQ(list[0].connection_count, 0u);
  EXPECT_FALSE(ledger.is_paired_active("a"));
}

TEST_F(LedgerTest, UnreadableFileIsKeptAsideNotOverwritten) {
  // The texts fail in different ways: a missing name, an unknown origin, an object in place of the
  // list, JSON that is cut off, and a negative count.
  for (const char* bad : {R"([{"deviceId":"a"}])", R"([{"deviceId":"a","deviceName":"A","origin":"lan"}])",
                          R"({"deviceId":"a"})", "[{", R"([{"deviceId":"a","deviceName":"A","connectionCount":-1}])"}) {
    write_file(bad);
    // The copy from the previous round has to go, or it could be mistaken for this round's.
    fs::remove(fs::path(file().string() + ".bad"));
    auto ledger = make();
    EXPECT_TRUE(ledger.load().empty()) << bad;
    EXPECT_EQ(base::read_file(fs::path(file().string() + ".bad")).value_or(""), bad);
    // Pairing starts a new list with one entry and must leave the kept copy as it was.
    ledger.pair_device("b", "B", std::nullopt);
    EXPECT_EQ(base::read_file(fs::path(file().string() + ".bad")).value_or(""), bad);
    EXPECT_EQ(on_disk().size(), 1u);
  }
}

TEST_F(LedgerTest, PairingReplacesCloudEntryAndTombstone) {
  // Two entries share the id d, one of them waiting for deletion. Pairing d drops both and appends
  // the new one, so 3 - 2 + 1 = 2 entries remain, with x now first.
  write_file(R"([{"deviceId":"d","deviceName":"Cloud","token":"t1","origin":"cloud","accountId":7},
                 {"deviceId":"x","deviceName":"X","token":"t9"},
                 {"deviceId":"d","deviceName":"Old","deletePending":true}])");
  auto ledger = make();
  ledger.pair_device("d", "New", std::nullopt);
  auto list = ledger.load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "x");
  EXPECT_EQ(list[1].device_name, "New");
  EXPECT_EQ(list[1].origin, PairingOrigin::Pin);
}

TEST_F(LedgerTest, CloudEntriesFollowTheSignedInAccount) {
  write_file(R"([{"deviceId":"c","deviceName":"C","token":"tok","origin":"cloud","accountId":7}])");
  auto ledger = make();
  // A cloud entry opens only while the signed-in account equals its accountId of 7. Another
  // account or none at all gives Locked, which tells a known token from an unknown one.
  account = 9;
  EXPECT_EQ(ledger.check_token("tok").kind, TokenCheck::Kind::Locked);
  EXPECT_EQ(ledger.try_grant_token("c").kind, GrantOutcome::Kind::AccountMismatch);
  EXPECT_FALSE(ledger.is_paired_active("c"));
  account = std::nullopt;
  EXPECT_EQ(ledger.check_token("tok").kind, TokenCheck::Kind::Locked);
  account = 7;
  EXPECT_EQ(ledger.check_token("tok").kind, TokenCheck::Kind::Valid);
  EXPECT_TRUE(ledger.is_paired_active("c"));
  now = 5000;
  // A grant replaces the token and moves the pairing time, so the old token is unknown from here
  // on.
  auto grant = ledger.try_grant_token("c");
  ASSERT_EQ(grant.kind, GrantOutcome::Kind::Granted);
  EXPECT_EQ(ledger.check_token("tok").kind, TokenCheck::Kind::NotFound);
  EXPECT_EQ(ledger.check_token(grant.token).kind, TokenCheck::Kind::Valid);
  EXPECT_EQ(ledger.load()[0].status_id, 2);
  EXPECT_EQ(ledger.load()[0].paired_at, 5000u);
  EXPECT_EQ(ledger.try_grant_token("nobody").kind, GrantOutcome::Kind::NotPaired);
}

TEST_F(LedgerTest, SameAccountNeedsTheLedgerNotTheClaim) {
  write_file(R"([{"deviceId":"p","deviceName":"P","token":"t","accountId":5},
                 {"deviceId":"q","deviceName":"Q","token":"u"}])");
  auto ledger = make();
  // Two equal accounts pass even for an id that has no entry. When the second argument is empty,
  // the stored account is compared with the third: p holds 5, so 5 passes and 6 fails, while q
  // holds none and fails. An empty third argument fails although p's stored account is 5.
  EXPECT_TRUE(ledger.same_account("anything", 5, 5));
  EXPECT_FALSE(ledger.same_account("p", 5, std::nullopt));
  EXPECT_TRUE(ledger.same_account("p", std::nullopt, 5));
  EXPECT_FALSE(ledger.same_account("q", std::nullopt, 5));
  EXPECT_FALSE(ledger.same_account("p", std::nullopt, 6));
}

TEST_F(LedgerTest, RemoveRenameAndConnectionRecords) {
  write_file(R"([{"deviceId":"cloudknown","deviceName":"K","token":"tk","pairingId":3},
                 {"deviceId":"local","deviceName":"L","token":"tl"}])");
  auto ledger = make();
  EXPECT_TRUE(ledger.rename_paired("local", " Renamed "));
  EXPECT_FALSE(ledger.rename_paired("ghost", "x"));
  EXPECT_EQ(ledger.remove_paired("local", false), RemoveOutcome::Removed);
  now = 7000;
  // This removal keeps the entry as a tombstone with its time but without its token, so token
  // checks and renames no longer find it. The next removal drops the tombstone itself, and the one
  // after that finds nothing.
  EXPECT_EQ(ledger.remove_paired("cloudknown", true), RemoveOutcome::MarkedForCloud);
  auto tomb = ledger.load()[0];
  EXPECT_TRUE(tomb.delete_pending);
  EXPECT_TRUE(tomb.remove_all);
  EXPECT_EQ(tomb.deleted_at, 7000u);
  EXPECT_FALSE(tomb.token);
  EXPECT_EQ(ledger.check_token("tk").kind, TokenCheck::Kind::NotFound);
  EXPECT_FALSE(ledger.rename_paired("cloudknown", "x"));
  EXPECT_EQ(ledger.remove_paired("cloudknown", false), RemoveOutcome::Removed);
  EXPECT_EQ(ledger.remove_paired("cloudknown", false), RemoveOutcome::NotFound);
  EXPECT_TRUE(ledger.load().empty());

  ledger.pair_device("m", "M", std::nullopt);
  now = 9000;
  // Pairing already counted as the first connection, so one record makes 2. The record for ghost
  // must not create an entry.
  ledger.record_connection("m", "10.0.0.2");
  ledger.record_connection("ghost", "10.0.0.3");
  auto m = make().load();  // the cache matches what a fresh reader finds on disk
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].connection_count, 2u);
  EXPECT_EQ(m[0].last_ip, "10.0.0.2");
  EXPECT_EQ(m[0].last_connected, 9000u);
  now = 9500;
  // Only the time moves here; the count stays at 2.
  ledger.update_last_connected("m");
  EXPECT_EQ(ledger.load()[0].last_connected, 9500u);
  EXPECT_EQ(ledger.load()[0].connection_count, 2u);
}

TEST_F(LedgerTest, RemoteRemovalRespectsANewerPairing) {
  auto ledger = make();
  now = 2000;
  ledger.pair_device("r", "R", std::nullopt);
  // A removal older than the pairing time of 2000 is ignored, and one of the same time is carried
  // out. Time 0 removes the entry whatever its pairing time; the second attempt returns false
  // because nothing is left.
  EXPECT_FALSE(ledger.apply_remote_remove("r", 1999));
  EXPECT_TRUE(ledger.apply_remote_remove("r", 2000));
  ledger.pair_device("r", "R", std::nullopt);
  EXPECT_TRUE(ledger.apply_remote_remove("r", 0));
  EXPECT_FALSE(ledger.apply_remote_remove("r", 0));

  ledger.pair_device("s", "S", std::nullopt);
  // A true flag ties the device to the given account and a false one clears it, although both
  // calls pass 42. Index 0 is s because r was removed above.
  ledger.apply_reconcile({{"s", true}, {"ghost", true}}, 42);
  EXPECT_EQ(ledger.load()[0].account_id, 42u);
  ledger.apply_reconcile({{"s", false}}, 42);
  EXPECT_FALSE(ledger.load()[0].account_id);
}

// Readers that fill the cache for the first time while a writer saves must
// never put the older file's list over the writer's.
TEST_F(LedgerTest, AFirstLoadNeverOverwritesAConcurrentSave) {
  // A long list makes the first read slower, which gives the save more chance to land in the
  // middle of it.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 400; ++i) many.push_back({{"deviceId", "d" + std::to_string(i)}, {"deviceName", "Device"}});
  for (int round = 0; round < 30; ++round) {
    write_file(many.dump());
    // Each round needs a new ledger with an empty cache over the restored old file, since only a
    // first load can race in this way.
    auto ledger = make();
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        // The readers spin until the flag is set, so their loads start close to the pairing call
        // and not one by one as the threads are created.
        while (!go.load()) {
        }
        (void)ledger.load();
      });
    }
    go.store(true);
    ledger.pair_device("new", "New", std::nullopt);
    // Joining first means that any late write to the cache has happened before the final load
    // looks at it.
    for (auto& t : readers) t.join();
    const auto list = ledger.load();
    ASSERT_TRUE(std::ranges::any_of(list, [](const PairedDevice& d) { return d.device_id == "new"; }))
        << "round " << round;
  }
}

}  // namespace
}  // namespace talvenor::devices
