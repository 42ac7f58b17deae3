#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "base/host_name.h"
#include "golden.h"
#include "printers.h"
#include "settings/settings.h"
#include "settings/state.h"
#include "talvenor/json/write.h"
#include "talvenor/log/testing.h"
#include "temp_home.h"
#include "vpn/policy.h"

namespace talvenor::settings {
namespace {

namespace fs = std::filesystem;
using talvenor::devices::accept_policy::KindPermission;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A store of its own over HOME's configuration directory, as a fresh process
// would have it.
class SettingsStore : public ::testing::Test {
 protected:
  std::unique_ptr<Store> fresh_store() {
    return std::make_unique<Store>([dir = home_.config_dir()] { return dir; }, lock_);
  }
  fs::path file() const { return home_.config_dir() / "settings.json"; }
  std::string file_bytes() const { return base::read_file(file()).value_or("<unreadable>"); }
  void put_file(std::string_view text) {
    ASSERT_TRUE(base::ensure_private_dir(home_.config_dir()));
    ASSERT_TRUE(base::write_file_atomic(file(), text));
  }

  testing::TempHome home_;
  WriteLock lock_;
};

TEST_F(SettingsStore, FirstStartWritesTheDefaultsOnceAndThenAnswersFromTheCache) {
  log::testing::CaptureLogs logs;
  auto store = fresh_store();
  const auto first = store->load();
  EXPECT_EQ(*first, AppSettings::defaults());
  EXPECT_EQ(file_bytes(), testing::golden_default_settings(json::quote(base::get_hostname()),
                                                           fs::canonical(home_.dir()).string()));
  EXPECT_EQ(mode_of(home_.config_dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  EXPECT_TRUE(logs.records().empty());

  fs::remove(file());
  EXPECT_EQ(store->load(), first);  // the same snapshot, no disk access
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStore, ExistingFileIsReadAndUnknownKeysGoAtTheNextSave) {
  put_file(R"({"deviceName": "Box", "theme": "dark", "fromTheFuture": [1], "permissionWizardDone": true})");
  auto store = fresh_store();
  AppSettings want;
  want.device_name = "Box";
  want.theme = "dark";
  want.permission_wizard_done = true;
  want.permission_wizard_seen = {"screen_recording", "accessibility"};
  EXPECT_EQ(*store->load(), want);
  // Reading never writes: the legacy flag and the unknown key are still there.
  EXPECT_NE(file_bytes().find("fromTheFuture"), std::string::npos);

  ASSERT_TRUE(store->update([](AppSettings& d) { d.accent = "teal"; }));
  const std::string saved = file_bytes();
  EXPECT_EQ(saved.find("fromTheFuture"), std::string::npos);
  EXPECT_EQ(saved.find("permissionWizardDone"), std::string::npos);
  want.accent = "teal";
  want.permission_wizard_done = false;
  EXPECT_EQ(*read_document(saved), want);
}

TEST_F(SettingsStore, UnreadableFileIsKeptAsBadBeforeTheDefaultsAreWritten) {
  struct Case {
    const char* why;
    std::string bytes;
  };
  const Case cases[] = {
      {"truncated", R"({"deviceName": "Box", "deviceSettings": {"d1": {"vpn": "de)"},
      {"refused value", R"({"deviceName": "Box", "wsPort": 70000})"},
      {"not UTF-8", "{\"deviceName\": \"\xff\xfe\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put_file(c.bytes);
    log::testing::CaptureLogs logs;
    auto store = fresh_store();
    EXPECT_EQ(*store->load(), AppSettings::defaults());
    EXPECT_EQ(*base::read_file(file().string() + ".bad"), c.bytes);
    EXPECT_EQ(*read_document(file_bytes()), AppSettings::defaults());
    EXPECT_TRUE(logs.contains("settings.json.bad")) << c.why;
  }

  // A settings.json that cannot even be opened as a file is moved aside too.
  fs::remove(file());
  fs::remove(file().string() + ".bad");
  fs::create_directory(file());
  auto store = fresh_store();
  EXPECT_EQ(store->load()->device_name, AppSettings::defaults().device_name);
  EXPECT_TRUE(fs::is_directory(file().string() + ".bad"));
  EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(SettingsStore, AResetNeverOpensTheHostMoreThanTheUnreadableFileDid) {
  struct Case {
    const char* why;
    std::string bytes;
    bool pairing;
    bool discovery;
  };
  const Case cases[] = {
      {"one bad field, both off", R"({"allowPairing": false, "discoveryEnabled": false, "wsPort": 70000})", false, false},
      {"one bad field, pairing off", R"({"allowPairing": false, "wsPort": "x"})", false, true},
      {"one bad field, both on", R"({"allowPairing": true, "discoveryEnabled": true, "wsPort": -1})", true, true},
      {"cut short", R"({"discoveryEnabled" : false, "allowPairing":false, "deviceName": "Bo)", false, false},
      {"duplicate key", R"({"allowPairing": false, "allowPairing": false})", false, true},
      {"a switch of the wrong type", R"({"allowPairing": "no", "wsPort": 70000})", true, true},
      {"nothing readable", "\xff\xfe", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put_file(c.bytes);
    auto store = fresh_store();
    const auto doc = store->load();
    EXPECT_EQ(doc->allow_pairing, c.pairing);
    EXPECT_EQ(doc->discovery_enabled, c.discovery);
    EXPECT_EQ(doc->ws_port, AppSettings::defaults().ws_port);
    const auto stored = read_document(file_bytes());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->allow_pairing, c.pairing);
    EXPECT_EQ(stored->discovery_enabled, c.discovery);
  }
}

TEST_F(SettingsStore, FailedSaveReportsTheErrorKeepsTheOldFileAndStillUpdatesTheCache) {
  put_file(R"({"deviceName": "Box", "theme": "dark"})");
  const std::string before = file_bytes();
  auto store = fresh_store();
  ASSERT_EQ(store->load()->theme, "dark");
  // Nothing can be written where the temporary must go, not even by root.
  fs::create_directory(file().string() + ".tmp");

  log::testing::CaptureLogs logs;
  const auto gen = vpn::policy::PERMISSION_GEN.load();
  auto result = store->update([](AppSettings& d) {
    d.theme = "light";
    return 7;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "settings_save_failed");
  EXPECT_FALSE(result.error().detail.empty());
  EXPECT_TRUE(logs.contains("settings.json kaydedilemedi"));
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(store->load()->theme, "light");  // this run goes on with the change
  EXPECT_EQ(vpn::policy::PERMISSION_GEN.load(), gen + 1);
  EXPECT_EQ(fresh_store()->load()->theme, "dark");  // and a restart has the old file

  // A configuration directory that cannot exist fails the same way.
  const fs::path blocker = home_.dir() / "plain-file";
  ASSERT_TRUE(base::write_file_atomic(blocker, ""));
  Store nowhere([&] { return blocker / ".talvenor"; }, lock_);
  EXPECT_EQ(nowhere.load()->theme, "system");
  EXPECT_FALSE(nowhere.save(AppSettings::defaults()));
}

TEST_F(SettingsStore, ConcurrentUpdatesLoseNothing) {
  auto store = fresh_store();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  const auto gen = vpn::policy::PERMISSION_GEN.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        auto r = store->update([&](AppSettings& d) {
          d.device_settings[fmt::format("t{}-{}", t, k)].vpn = KindPermission::Deny;
          d.modules[fmt::format("m{}", t)]["count"] = k;
        });
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(vpn::policy::PERMISSION_GEN.load(), gen + kThreads * kEach);

  const auto reread = fresh_store()->load();
  EXPECT_EQ(*reread, *store->load());
  ASSERT_EQ(reread->device_settings.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reread->modules.at(fmt::format("m{}", t)).at("count"), kEach - 1);
  }
}

TEST_F(SettingsStore, GenerationIsBumpedOnlyOnceTheCacheHoldsTheNewDocument) {
  auto store = fresh_store();
  ASSERT_TRUE(store->update([](AppSettings& d) { d.pin_duration = 0; }));
  const auto base = vpn::policy::PERMISSION_GEN.load();
  constexpr std::uint32_t kSaves = 300;
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto seen = vpn::policy::PERMISSION_GEN.load();
        const auto doc = store->load();
        if (doc->pin_duration < seen - base) stale.fetch_add(1);
      }
    });
  }
  for (std::uint32_t i = 1; i <= kSaves; ++i) {
    ASSERT_TRUE(store->update([i](AppSettings& d) { d.pin_duration = i; }));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(vpn::policy::PERMISSION_GEN.load(), base + kSaves);
}

TEST_F(SettingsStore, UnchangedUpdatesStillSaveAndReentryIsRefused) {
  auto store = fresh_store();
  const auto gen = vpn::policy::PERMISSION_GEN.load();
  auto request_files = [](AppSettings& d) {
    if (std::find(d.permission_requested.begin(), d.permission_requested.end(), "files") ==
        d.permission_requested.end()) {
      d.permission_requested.push_back("files");
    }
  };
  ASSERT_TRUE(store->update(request_files));
  ASSERT_TRUE(store->update(request_files));
  EXPECT_EQ(store->load()->permission_requested, std::vector<std::string>{"files"});
  EXPECT_EQ(vpn::policy::PERMISSION_GEN.load(), gen + 2);

  const std::string before = file_bytes();
  EXPECT_THROW(store->update([&](AppSettings& d) {
    d.theme = "dark";
    (void)store->update([](AppSettings&) {});
  }),
               std::logic_error);
  EXPECT_EQ(file_bytes(), before);  // the outer change was not saved
  EXPECT_FALSE(lock_.held_by_this_thread());
  EXPECT_TRUE(store->update([](AppSettings& d) { d.theme = "dark"; }));  // the lock still works
  EXPECT_EQ(store->load()->theme, "dark");
}

TEST(SettingsGlobalStore, FollowsHomeAndAnswersDeviceLookUps) {
  testing::TempHome home;
  State state;
  EXPECT_TRUE(device_fm_allowed("nobody"));
  EXPECT_TRUE(device_clipboard_allowed("nobody"));
  EXPECT_TRUE(device_clipboard_history_allowed("nobody"));
  EXPECT_FALSE(device_vpn_internet_allowed("nobody"));  // internet through the host is opt-in
  EXPECT_EQ(device_vpn_permission("nobody"), KindPermission::Ask);
  EXPECT_TRUE(fs::exists(home.config_dir() / "settings.json"));

  auto r = update_settings([](AppSettings& d) {
    d.device_settings["peer"] = DeviceSettings{false, false, false, false, KindPermission::Deny};
    return d.device_settings.size();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(device_fm_allowed("peer"));
  EXPECT_FALSE(device_clipboard_allowed("peer"));
  EXPECT_FALSE(device_clipboard_history_allowed("peer"));
  EXPECT_FALSE(device_vpn_internet_allowed("peer"));
  EXPECT_EQ(device_vpn_permission("peer"), KindPermission::Deny);
  EXPECT_EQ(device_vpn_permission("Peer"), KindPermission::Ask);  // ids compare exactly

  // The viewer's preferences take the same steps by hand.
  {
    auto held = store();
    std::lock_guard guard(held->write_lock());
    AppSettings doc = *load_settings();
    doc.viewer_stats_hud = true;
    ASSERT_TRUE(save_settings(doc));
  }
  EXPECT_TRUE(load_settings()->viewer_stats_hud);
  EXPECT_TRUE(read_document(*base::read_file(home.config_dir() / "settings.json"))->viewer_stats_hud);
}

TEST(SettingsLanguage, AutoResolvesFromThePreferredTag) {
  struct Case {
    const char* value;
    std::optional<std::string_view> tag;
    const char* want;
  };
  const Case cases[] = {
      {"auto", "tr-TR", "tr"},   {"auto", "en_GB", "en"}, {"auto", "FR", "fr"},
      {"auto", "pt-BR", "en"},   {"auto", "zh-Hans-CN", "en"}, {"auto", std::nullopt, "en"},
      {"auto", "", "en"},        {"auto", "deu", "en"},   {"auto", "es-419", "es"},
      {"de", "tr-TR", "de"},     {"Auto", "tr-TR", "Auto"}, {"", "tr-TR", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language_value(c.value, c.tag), c.want) << c.value << " / " << c.tag.value_or("(none)");
  }
}

TEST(SettingsLanguage, PreferredTagComesFromTheLocaleEnvironment) {
  struct Env {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> want;
  };
  const Env cases[] = {
      {":de_AT:fr", "tr_TR.UTF-8", nullptr, nullptr, "de-AT"},
      {"", "tr_TR.UTF-8", "fr_FR", "es_ES", "tr-TR"},
      {nullptr, nullptr, "fr_FR@euro", "es_ES", "fr-FR"},
      {nullptr, nullptr, nullptr, "de.UTF-8", "de"},
      {nullptr, nullptr, nullptr, "C.UTF-8", "C"},
      {nullptr, nullptr, nullptr, nullptr, std::nullopt},
  };
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved[4];
  for (int i = 0; i < 4; ++i) {
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  }
  for (const auto& c : cases) {
    const char* values[] = {c.language, c.lc_all, c.lc_messages, c.lang};
    for (int i = 0; i < 4; ++i) {
      if (values[i]) ::setenv(names[i], values[i], 1); else ::unsetenv(names[i]);
    }
    EXPECT_EQ(preferred_language_tag(), c.want) << c.want.value_or("(none)");
  }
  ::setenv("LANGUAGE", "tr", 1);
  EXPECT_EQ(resolve_language_value("auto"), "tr");
  for (int i = 0; i < 4; ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1); else ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace talvenor::settings
