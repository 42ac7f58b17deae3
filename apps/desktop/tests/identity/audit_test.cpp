// The audit log on disk: its tags, the checks of the next start against an
// edited file, the caps, the size budget and the filters. The key lives in
// the key-file fallback of the temporary configuration directory; a "restart"
// forgets everything the process held.
#include "identity/audit.h"

#include "settings/settings.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>

namespace talvenor::identity::audit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using talvenor::devices::accept_policy::ConnectionKind;

fs::path config_dir() { return fs::path(std::getenv("HOME")) / ".talvenor"; }
fs::path log_file() { return config_dir() / "device_audit.json"; }
fs::path key_file() { return config_dir() / "audit-hmac.key"; }
fs::path anchor_file() { return config_dir() / "audit-anchor.key"; }

std::string key_bytes() {
  std::ifstream in(key_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size() && i < 64; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(config_dir());
    set_config(AuditConfig{});
    restart();
  }
  void TearDown() override {
    log_.reset();
    set_config(AuditConfig{});
  }
  static void set_config(AuditConfig c) {
    ASSERT_TRUE(settings::update_settings([&](settings::AppSettings& d) { d.audit = c; }));
  }
  // Everything the process held is gone, as in a new run.
  void restart() {
    log_.reset();
    log_.emplace(LogOptions{[] { return identity::secret_store::open_key_file(config_dir()); }, [this] { return now; }});
  }
  json file() const { return json::parse(read_text(log_file())); }
  void write_file(const json& j) const { std::ofstream(log_file()) << j.dump(); }

  // Two logins and two file actions of one device, and a login of another.
  void record_sample() {
    now = 1000;
    log_login("dev-1", 0, 3, {ConnectionKind::General});
    now = 1010;
    log_fm("dev-1", FmOperation::Download, "/home/u/a.txt", false);
    now = 1020;
    log_login("dev-1", 1, 1, {ConnectionKind::General, ConnectionKind::Vpn});
    now = 1030;
    log_fm("dev-1", FmOperation::Delete, "/home/u/b.txt", true);
    log_login("dev-2", 1, 4, {});
  }

  std::uint64_t now = 1000;
  std::optional<Log> log_;
};

// Before the program made its log and after it dropped it, nothing is
// recorded, kept or read, and the file on disk stays as it was.
TEST_F(AuditLog, WithoutALogNothingIsRecordedOrRead) {
  log_login("dev-1", 0, 2, {ConnectionKind::General});
  const std::string before = read_text(log_file());
  log_.reset();
  log_login("dev-1", 0, 2, {ConnectionKind::General});
  log_fm("dev-1", FmOperation::Download, "/a", false);
  flush();
  EXPECT_FALSE(get("dev-1"));
  EXPECT_EQ(key_state(), KeyState::NotInitialised);
  EXPECT_EQ(read_text(log_file()), before);
  restart();
  ASSERT_TRUE(get("dev-1"));
  EXPECT_EQ(get("dev-1")->l.size(), 1u) << "only the row recorded while a log lived";
}

TEST_F(AuditLog, FirstLoginCreatesTheKeyAndTaggedRowsThatVerifyAfterARestart) {
  log_login("dev-1", 0, 2, {ConnectionKind::General});
  ASSERT_TRUE(fs::exists(key_file()));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key_text = read_text(key_file());
  EXPECT_EQ(key_text.size(), 64u);
  EXPECT_EQ(key_text.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const json f = file();
  EXPECT_EQ(f["v"], 3);
  EXPECT_EQ(f["seq"], 1);
  EXPECT_EQ(f["kid"].get<std::string>().size(), 8u);
  EXPECT_FALSE(f.contains("kca"));
  EXPECT_EQ(f["hm"].get<std::string>().size(), 16u);
  const json& bucket = f["devices"]["dev-1"];
  EXPECT_EQ(bucket["first"]["k"], 1);
  EXPECT_EQ(bucket["first"]["m"].get<std::string>().size(), 16u);
  EXPECT_EQ(bucket["l"].size(), 1u);
  EXPECT_NE(bucket["l"][0]["m"], bucket["first"]["m"]);  // bucket byte differs
  // The text is compact, keys in the declared order.
  EXPECT_EQ(read_text(log_file()).rfind("{\"v\":3,\"kid\":", 0), 0u);
  EXPECT_EQ(bucket["lm"].get<std::string>().size(), 16u);
  EXPECT_EQ(f["lm"].get<std::string>().size(), 16u);

  restart();
  const auto s = integrity();
  EXPECT_EQ(s.key, "ok");
  EXPECT_FALSE(s.header_tampered);
  EXPECT_EQ(s.legacy_rows, 0u);
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(s.key_store, identity::secret_store::Backend::File);
  EXPECT_EQ(to_json(s)["keyStore"], "file");
  EXPECT_EQ(to_json(s)["tamperEvidentAgainst"], "no_config_dir_access");
  EXPECT_EQ(to_json(s)["rolledBack"], false);
  EXPECT_EQ(to_json(s)["fileMissing"], false);
  EXPECT_FALSE(to_json(s).contains("prevKid"));
}

TEST_F(AuditLog, CanonicalTextsHaveTheirFixedLayout) {
  LoginEntry l{0x0102030405060708ull, 1, 3, 2, std::nullopt};
  const std::string text = testing::login_text("ab", false, l);
  ASSERT_EQ(text.size(), 20u + 2 + 1);
  EXPECT_EQ(text.substr(4, 2), std::string("1\x01", 2));
  EXPECT_EQ(text.substr(6, 6), std::string("\x02\0\0\0ab", 6));
  EXPECT_EQ(text.substr(12, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(text.substr(20), std::string("\x01\x03\x02", 3));
  l.k.reset();
  EXPECT_EQ(testing::login_text("ab", true, l).size(), 22u);
  EXPECT_EQ(testing::login_text("ab", true, l)[5], '\0');
  EXPECT_EQ(testing::fm_text("ab", FmEntry{1, 2, "pq", 1, std::nullopt}).size(), 24u + 2 + 2);
  EXPECT_EQ(testing::header_text("abcd1234", std::nullopt).size(), 17u + 8);
  EXPECT_EQ(testing::header_text("abcd1234", std::nullopt, 2).size(), 17u + 8 + 9);
  EXPECT_EQ(testing::mac16(std::string(32, 'k'), "x").size(), 16u);
}

// Each hand edit of the file is reported by the next start exactly as it
// should be; the rows stay readable.
TEST_F(AuditLog, TamperingIsReportedAfterARestart) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string key;
    bool header_tampered;
    std::uint64_t legacy;
    std::vector<IntegrityIssue> issues;
  };
  const std::vector<Case> cases = {
      {"untouched", [](json&) {}, "ok", false, 0, {}},
      // An edited row no longer matches its device's list either.
      {"login outcome edited", [](json& f) { f["devices"]["dev-1"]["l"][1]["a"] = 2; }, "ok", false, 0,
       {{"dev-1", "login", 1020, "bad_mac"}, {"dev-1", "list", 0, "bad_mac"}}},
      {"first row edited", [](json& f) { f["devices"]["dev-1"]["first"]["x"] = 1; }, "ok", false, 0,
       {{"dev-1", "first", 1000, "bad_mac"}, {"dev-1", "list", 0, "bad_mac"}}},
      {"file path edited", [](json& f) { f["devices"]["dev-1"]["f"][0]["p"] = "/etc/shadow"; }, "ok", false, 0,
       {{"dev-1", "fm", 1010, "bad_mac"}, {"dev-1", "list", 0, "bad_mac"}}},
      {"row deleted", [](json& f) { f["devices"]["dev-1"]["l"].erase(0); }, "ok", false, 0,
       {{"dev-1", "list", 0, "bad_mac"}}},
      {"rows swapped",
       [](json& f) {
         auto& l = f["devices"]["dev-1"]["l"];
         std::swap(l[0], l[1]);
       },
       "ok", false, 0, {{"dev-1", "list", 0, "bad_mac"}}},
      {"device deleted", [](json& f) { f["devices"].erase("dev-2"); }, "ok", false, 0, {{"", "devices", 0, "bad_mac"}}},
      {"list tag removed", [](json& f) { f["devices"]["dev-2"].erase("lm"); }, "ok", false, 0,
       {{"dev-2", "list", 0, "missing_mac"}, {"", "devices", 0, "bad_mac"}}},
      // Passed off as a file from before the list tags: the header tag
      // covers the version.
      {"downgraded to version 1",
       [](json& f) {
         f["v"] = 1;
         f.erase("lm");
         for (auto& [id, d] : f["devices"].items()) d.erase("lm");
         f["devices"]["dev-1"]["l"].erase(0);
       },
       "ok", true, 0, {}},
      {"tag removed", [](json& f) { f["devices"]["dev-1"]["f"][1].erase("m"); }, "ok", false, 0,
       {{"dev-1", "fm", 1030, "missing_mac"}}},
      {"row moved to another device",
       [](json& f) {
         f["devices"]["dev-2"]["f"] = json::array({f["devices"]["dev-1"]["f"][0]});
         f["devices"]["dev-1"]["f"].erase(0);
       },
       "ok", false, 0,
       {{"dev-2", "fm", 1010, "bad_mac"}, {"dev-1", "list", 0, "bad_mac"}, {"dev-2", "list", 0, "bad_mac"}}},
      {"kid changed",
       [](json& f) { f["kid"] = "00000000"; }, "key_changed", false, 7, {}},
      // kca now covers every row, but the header tag no longer verifies: kca
      // counts as absent, so a tag removed as well is a missing one.
      {"kca changed",
       [](json& f) {
         f["kca"] = 5000;
         f["devices"]["dev-2"]["l"][0].erase("m");
       },
       "ok", true, 0, {{"dev-2", "login", 1030, "missing_mac"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_dir());
    restart();
    record_sample();
    json f = file();
    c.edit(f);
    write_file(f);
    restart();
    const auto s = integrity();
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(s.header_tampered, c.header_tampered);
    EXPECT_EQ(s.legacy_rows, c.legacy);
    EXPECT_EQ(s.issues, c.issues);
    if (c.key == "key_changed") {
      EXPECT_EQ(s.prev_kid, "00000000");
      EXPECT_EQ(to_json(s)["prevKid"], "00000000");
    }
    // Rows that failed are kept as they were found.
    ASSERT_TRUE(get("dev-1"));
  }
}

// The key's store keeps the sequence number and list tag of the last file
// written: an older genuine copy put back, or the file deleted, shows at the
// next start and, recorded in the log, after it; so does an untagged map
// once a key exists.
TEST_F(AuditLog, RollbackDeletionAndAnUntaggedMapUnderAKeyAreReported) {
  log::testing::CaptureLogs logs;
  record_sample();
  const std::string old_copy = read_text(log_file());
  const auto old_seq = file()["seq"].get<std::uint64_t>();
  now = 2000;
  log_login("dev-1", 0, 3, {ConnectionKind::General});
  restart();
  EXPECT_EQ(read_text(anchor_file()), std::to_string(old_seq + 1) + " " + file()["lm"].get<std::string>());
  auto s = integrity();
  EXPECT_FALSE(s.rolled_back);
  EXPECT_FALSE(s.file_missing);

  // The older copy, every tag of it genuine.
  std::ofstream(log_file()) << old_copy;
  restart();
  s = integrity();
  EXPECT_TRUE(s.issues.empty());
  EXPECT_FALSE(s.header_tampered);
  EXPECT_TRUE(s.rolled_back);
  EXPECT_EQ(s.found_seq, old_seq);
  EXPECT_EQ(s.expected_seq, old_seq + 1);
  EXPECT_EQ(to_json(s)["rolledBack"], true);
  EXPECT_EQ(to_json(s)["foundSeq"], old_seq);
  EXPECT_TRUE(logs.contains("eski bir kopyayla degistirilmis"));
  // The next write goes on after the newest number known, and keeps the
  // evidence: the flag outlasts it and a restart.
  log_login("dev-3", 0, 3, {ConnectionKind::General});
  EXPECT_EQ(file()["seq"], old_seq + 2);
  restart();
  s = integrity();
  EXPECT_TRUE(s.rolled_back);
  EXPECT_EQ(s.found_seq, old_seq);
  EXPECT_EQ(s.expected_seq, old_seq + 1);
  EXPECT_TRUE(s.issues.empty());
  // Taking the record out of the file breaks the file's tag.
  {
    json f = file();
    ASSERT_EQ(f["tv"].size(), 1u);
    f.erase("tv");
    write_file(f);
  }
  restart();
  s = integrity();
  EXPECT_FALSE(s.rolled_back);
  EXPECT_EQ(s.issues, (std::vector<IntegrityIssue>{{"", "devices", 0, "bad_mac"}}));

  // The file deleted: a new file after it still says so.
  fs::remove(log_file());
  restart();
  s = integrity();
  EXPECT_TRUE(s.file_missing);
  EXPECT_EQ(s.expected_seq, old_seq + 2);
  EXPECT_EQ(to_json(s)["fileMissing"], true);
  EXPECT_TRUE(logs.contains("kayit dosyasi silinmis"));
  log_login("dev-1", 0, 3, {ConnectionKind::General});
  restart();
  s = integrity();
  EXPECT_TRUE(s.file_missing);
  EXPECT_EQ(s.expected_seq, old_seq + 2);
  EXPECT_TRUE(s.issues.empty());

  // An untagged map with a forged time, written over the log of a key that
  // exists: tampered, though its rows still read.
  write_file(json{{"dev-1", {{"l", json::array({{{"t", 5}, {"x", 0}, {"a", 3}}})}}}});
  restart();
  s = integrity();
  EXPECT_TRUE(s.header_tampered);
  EXPECT_EQ(s.legacy_rows, 1u);
  ASSERT_TRUE(get("dev-1"));
}

// A genuine file of the version before the sequence numbers, and a store
// without one yet: read without any flag, numbered from its next write.
TEST_F(AuditLog, AFileFromBeforeTheSequenceNumbersLoadsCleanOnce) {
  record_sample();
  restart();
  fs::remove(anchor_file());
  json f = file();
  f["v"] = 2;
  f.erase("seq");
  f["hm"] = testing::mac16(key_bytes(), testing::header_text(f["kid"].get<std::string>(), std::nullopt, 2));
  write_file(f);
  const std::string v2_copy = f.dump();
  auto s = integrity();
  EXPECT_EQ(s.key, "ok");
  EXPECT_FALSE(s.header_tampered);
  EXPECT_FALSE(s.rolled_back);
  EXPECT_TRUE(s.issues.empty());
  now = 3000;
  log_login("dev-1", 0, 3, {ConnectionKind::General});
  EXPECT_EQ(file()["v"], 3);
  EXPECT_EQ(file()["seq"], 1);
  restart();
  EXPECT_FALSE(integrity().rolled_back);
  // Once numbered, the old file put back is a rollback.
  std::ofstream(log_file()) << v2_copy;
  restart();
  EXPECT_TRUE(integrity().rolled_back);
}

TEST_F(AuditLog, UntaggedRowsUpToTheKeyCreationTimeAreLegacy) {
  record_sample();
  restart();
  json f = file();
  // A file whose key came at 1015: rows before it may lack tags.
  f["devices"]["dev-1"]["l"][0].erase("m");
  f["devices"]["dev-1"]["first"].erase("m");
  f["devices"]["dev-1"]["l"][1].erase("m");
  f["kca"] = 1015;
  const std::string key = *[] {
    auto text = read_text(key_file());
    std::string bytes;
    for (std::size_t i = 0; i < 64; i += 2) bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return std::optional<std::string>(bytes);
  }();
  f["hm"] = testing::mac16(key, testing::header_text(f["kid"].get<std::string>(), 1015, 3, f["seq"]));
  write_file(f);
  const auto s = integrity();
  EXPECT_EQ(s.key, "ok");
  EXPECT_FALSE(s.header_tampered);
  EXPECT_EQ(s.legacy_rows, 2u);
  EXPECT_EQ(s.issues, (std::vector<IntegrityIssue>{{"dev-1", "login", 1020, "missing_mac"}}));
}

TEST_F(AuditLog, ATruncatedFileIsSetAsideAndTheLogStartsEmpty) {
  log::testing::CaptureLogs logs;
  record_sample();
  const std::string text = read_text(log_file());
  std::ofstream(log_file()) << text.substr(0, text.size() / 2);
  restart();
  now = 777;
  const auto s = integrity();
  EXPECT_TRUE(s.header_tampered);
  EXPECT_EQ(s.key, "ok");
  EXPECT_FALSE(get("dev-1"));
  const fs::path aside = config_dir() / "device_audit.corrupt-777";
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_EQ(read_text(aside), text.substr(0, text.size() / 2));
  EXPECT_TRUE(logs.contains("[audit] device_audit.json bozuk -> \"" + aside.string() + "\" olarak yedeklendi"));
}

TEST_F(AuditLog, TheOlderBareMapIsAcceptedAsLegacyRows) {
  fs::create_directories(config_dir());
  write_file(json{{"old-dev", {{"first", {{"t", 5}, {"x", 0}, {"a", 3}}},
                               {"l", json::array({{{"t", 5}, {"x", 0}, {"a", 3}}})},
                               {"f", json::array({{{"t", 6}, {"o", 6}, {"p", "/"}, {"r", 0}}})}}}});
  now = 900;
  const auto s = integrity();
  EXPECT_EQ(s.key, "ok");
  EXPECT_EQ(s.legacy_rows, 3u);
  log_login("old-dev", 0, 3, {ConnectionKind::General});
  EXPECT_EQ(file()["kca"], 900);
  restart();
  const auto again = integrity();
  EXPECT_EQ(again.key, "ok");
  EXPECT_EQ(again.legacy_rows, 3u);
  EXPECT_TRUE(again.issues.empty());
}

TEST_F(AuditLog, ANewKeyInTheStoreIsReportedAsKeyChanged) {
  record_sample();
  const std::string kid = file()["kid"];
  fs::remove(key_file());
  restart();
  const auto s = integrity();
  EXPECT_EQ(s.key, "key_changed");
  EXPECT_EQ(s.prev_kid, kid);
  EXPECT_EQ(s.legacy_rows, 7u);
}

// A log read while the key was not yet loaded checks the file once the key
// arrives, and never writes an empty key id over it.
TEST_F(AuditLog, AKeyArrivingAfterTheLoadIsNoFalseKeyChange) {
  record_sample();
  restart();
  set_config(AuditConfig{false});
  EXPECT_EQ(integrity().key, "unavailable");  // disabled: the key is not touched
  EXPECT_EQ(key_state(), KeyState::NotInitialised);
  remove("dev-2");  // written while no key is there: the file's header stays
  EXPECT_FALSE(file()["kid"].get<std::string>().empty());
  set_config(AuditConfig{});
  log_login("dev-1", 0, 3, {ConnectionKind::General});
  EXPECT_EQ(key_state(), KeyState::Key);
  const auto s = integrity();
  EXPECT_EQ(s.key, "ok");
  EXPECT_TRUE(s.issues.empty());
  restart();
  const auto after = integrity();
  EXPECT_EQ(after.key, "ok");
  EXPECT_FALSE(after.header_tampered);
  EXPECT_TRUE(after.issues.empty());
}

TEST_F(AuditLog, WithoutAUsableKeyRowsAreRecordedUntagged) {
  log::testing::CaptureLogs logs;
  fs::create_directories(config_dir());
  std::ofstream(key_file()) << "not a key";
  log_login("dev-1", 0, 3, {ConnectionKind::General});
  EXPECT_EQ(key_state(), KeyState::NoKey);
  EXPECT_EQ(read_text(key_file()), "not a key");  // a malformed value is not replaced
  const json f = file();
  EXPECT_EQ(f["kid"], "");
  EXPECT_EQ(f["hm"], "");
  EXPECT_FALSE(f["devices"]["dev-1"]["l"][0].contains("m"));
  const auto s = integrity();
  EXPECT_EQ(s.key, "unavailable");
  EXPECT_EQ(to_json(s)["keyStore"], nullptr);
  EXPECT_EQ(to_json(s)["tamperEvidentAgainst"], nullptr);
}

TEST_F(AuditLog, CapsKeepTheNewestRowsAndTheFirstLogin) {
  set_config(AuditConfig{true, 2, 0, 8192});
  for (std::uint64_t t = 1; t <= 4; ++t) {
    now = t;
    log_login("d", 0, 3, {ConnectionKind::General});
    log_fm("d", FmOperation::Upload, "/f" + std::to_string(t), false);
  }
  const auto b = get("d");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->l.size(), 1u);
  EXPECT_EQ(b->l[0].t, 4u);
  ASSERT_TRUE(b->first);
  EXPECT_EQ(b->first->t, 1u);
  ASSERT_EQ(b->f.size(), 2u);
  EXPECT_EQ(b->f[0].p, "/f3");
  EXPECT_EQ(b->f[1].o, 1);
}

TEST_F(AuditLog, TheSizeBudgetDropsTheLeastRecentlyActiveDevicesFirst) {
  // About 470 bytes each; the map goes past 1 KiB with the third.
  for (const char* id : {"dev-old", "dev-mid", "dev-new"}) {
    now += 10;
    for (int i = 0; i < 5; ++i) log_fm(id, FmOperation::ViewFolder, "/some/folder/path/n/" + std::to_string(i), false);
  }
  set_config(AuditConfig{true, 1000, 300, 1});
  now += 10;
  log_login("dev-new", 1, 0, {ConnectionKind::General});
  const json devices = file()["devices"];
  EXPECT_LE(devices.dump().size(), 1024u);
  EXPECT_FALSE(devices.contains("dev-old"));
  EXPECT_TRUE(devices.contains("dev-mid"));
  EXPECT_TRUE(devices.contains("dev-new"));
  // The last device stays whatever its size.
  for (int i = 0; i < 40; ++i) log_fm("dev-new", FmOperation::ViewFolder, "/another/long/path/" + std::to_string(i), false);
  EXPECT_EQ(file()["devices"].size(), 1u);
  EXPECT_TRUE(file()["devices"].contains("dev-new"));
  EXPECT_GT(file_size_kb(), 1u);
}

TEST_F(AuditLog, FiltersCutTheBucketAsTheKindSays) {
  record_sample();
  auto fm_downloads = get_filtered("dev-1", 2, std::string("fm"), std::nullopt);
  ASSERT_TRUE(fm_downloads);
  EXPECT_FALSE(fm_downloads->first);
  EXPECT_TRUE(fm_downloads->l.empty());
  ASSERT_EQ(fm_downloads->f.size(), 1u);
  EXPECT_EQ(fm_downloads->f[0].o, 2);

  auto logins = get_filtered("dev-1", 3, std::string("login"), 1010);
  ASSERT_TRUE(logins);
  EXPECT_FALSE(logins->first);  // t 1000 is before since
  ASSERT_EQ(logins->l.size(), 1u);
  EXPECT_TRUE(logins->f.empty());

  auto other = get_filtered("dev-1", std::nullopt, std::string("x"), std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(to_json(*other).dump(), R"({"l":[],"f":[]})");

  auto all_since = get_filtered("dev-1", std::nullopt, std::nullopt, 1015);
  ASSERT_TRUE(all_since);
  EXPECT_FALSE(all_since->first);
  EXPECT_EQ(all_since->l.size(), 1u);
  EXPECT_EQ(all_since->f.size(), 1u);
  EXPECT_FALSE(get_filtered("nobody", std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(AuditLog, DisabledOrAnonymousRowsAreNotRecordedAndClearingRewritesTheFile) {
  log_login("", 0, 3, {ConnectionKind::General});
  EXPECT_FALSE(fs::exists(log_file()));
  set_config(AuditConfig{false});
  log_login("dev", 0, 3, {ConnectionKind::General});
  log_fm("dev", FmOperation::Upload, "/x", false);
  EXPECT_FALSE(get("dev"));
  EXPECT_EQ(integrity().key, "unavailable");
  set_config(AuditConfig{});
  EXPECT_EQ(file_size_kb(), 0u);
  remove("unknown");  // still writes the file
  EXPECT_TRUE(fs::exists(log_file()));
  record_sample();
  remove("dev-2");
  EXPECT_FALSE(get("dev-2"));
  EXPECT_TRUE(get("dev-1"));
  flush();
  EXPECT_FALSE(get("dev-1"));
  EXPECT_TRUE(file()["devices"].empty());
  EXPECT_EQ(file_size_kb(), 1u);
}

// A log written before the list tags reads as it did and is sealed by its
// next write.
TEST_F(AuditLog, AVersionOneFileIsReadAndMigrated) {
  record_sample();
  // Written before the store kept the last sequence number.
  restart();
  fs::remove(anchor_file());
  const std::string key = [] {
    auto text = read_text(key_file());
    std::string bytes;
    for (std::size_t i = 0; i < 64; i += 2) bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
  }();
  json f = file();
  f["v"] = 1;
  f.erase("lm");
  for (auto& [id, d] : f["devices"].items()) d.erase("lm");
  f["hm"] = testing::mac16(key, testing::header_text(f["kid"].get<std::string>(), std::nullopt, 1));
  write_file(f);
  restart();
  const auto s = integrity();
  EXPECT_EQ(s.key, "ok");
  EXPECT_FALSE(s.header_tampered);
  EXPECT_TRUE(s.issues.empty());
  ASSERT_TRUE(get("dev-1"));
  EXPECT_EQ(get("dev-1")->l.size(), 2u);

  now = 2000;
  log_login("dev-2", 0, 3, {ConnectionKind::General});
  EXPECT_EQ(file()["v"], 3);
  EXPECT_TRUE(file()["devices"]["dev-1"].contains("lm"));
  restart();
  EXPECT_TRUE(integrity().issues.empty());
  // From now on a deletion shows.
  json g = file();
  g["devices"]["dev-1"]["f"].erase(1);
  write_file(g);
  restart();
  EXPECT_EQ(integrity().issues, (std::vector<IntegrityIssue>{{"dev-1", "list", 0, "bad_mac"}}));
}

TEST_F(AuditLog, ClearingLeavesATaggedRecordThatSurvivesIt) {
  record_sample();
  now = 1100;
  remove("dev-2");
  now = 1200;
  flush();
  EXPECT_TRUE(file()["devices"].empty());
  restart();
  auto s = integrity();
  EXPECT_TRUE(s.issues.empty());
  ASSERT_EQ(s.clears.size(), 2u);
  EXPECT_EQ(s.clears[0].what, ClearEvent::What::DeviceRemoved);
  EXPECT_EQ(s.clears[0].uuid, "dev-2");
  EXPECT_EQ(s.clears[0].t, 1100u);
  EXPECT_EQ(s.clears[1].what, ClearEvent::What::Cleared);
  EXPECT_EQ(to_json(s)["clears"][1].dump(), R"({"t":1200,"what":"cleared","uuid":""})");

  // Switching the log off is its last record; a log that is off records
  // no clearing.
  now = 1300;
  note_switched_off();
  set_config(AuditConfig{false});
  flush();
  set_config(AuditConfig{});
  restart();
  s = integrity();
  ASSERT_EQ(s.clears.size(), 3u);
  EXPECT_EQ(s.clears[2].what, ClearEvent::What::SwitchedOff);
  EXPECT_TRUE(s.issues.empty());

  // A clear record edited or taken out is reported.
  json f = file();
  f["ev"][0]["u"] = "dev-1";
  write_file(f);
  restart();
  EXPECT_EQ(integrity().issues,
            (std::vector<IntegrityIssue>{{"dev-1", "clear", 1100, "bad_mac"}, {"", "devices", 0, "bad_mac"}}));
  json g = f;
  g["ev"].erase(0);
  g["ev"][0].erase("m");
  write_file(g);
  restart();
  EXPECT_EQ(integrity().issues,
            (std::vector<IntegrityIssue>{{"", "clear", 1200, "missing_mac"}, {"", "devices", 0, "bad_mac"}}));
}

}  // namespace
}  // namespace talvenor::identity::audit
