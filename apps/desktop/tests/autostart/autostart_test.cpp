// Start at login: the autostart entry follows the setting, is not rewritten
// when it is already right, takes an old entry's place, and quotes the path.
#include "autostart/autostart.h"

#include "settings/settings.h"
#include "talvenor/log/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvenor::autostart {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(xdg::autostart_dir());
  }
};

TEST_F(AutostartTest, EntryFollowsTheSettingAndIsWrittenOnlyWhenItDiffers) {
  const auto dir = fs::path(std::getenv("HOME")) / ".config" / "autostart";
  EXPECT_EQ(xdg::autostart_dir(), dir);
  EXPECT_EQ(xdg::entry_path(), dir / "app.talvenor.desktop.desktop");

  log::testing::CaptureLogs logs;
  apply(true);
  const auto entry = xdg::entry_path();
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = read(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Talvenor\nExec=")) << text;
  const auto exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("\nExec=" + xdg::exec_value(exe) + "\n"), std::string::npos) << text;
  EXPECT_EQ(logs.count("[Autostart] acik"), 1u);

  // The same text again: the file is left as it is.
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(entry, stamp);
  {
    std::ofstream(xdg::legacy_path()) << "[Desktop Entry]\n";
  }
  apply(true);
  EXPECT_EQ(fs::last_write_time(entry), stamp);
  EXPECT_FALSE(fs::exists(xdg::legacy_path())) << "the old entry goes either way";

  // A changed entry is rewritten; off removes it; removing twice is fine.
  std::ofstream(entry, std::ios::trunc) << "stale";
  apply(true);
  EXPECT_EQ(read(entry), text);
  apply(false);
  EXPECT_FALSE(fs::exists(entry));
  apply(false);
  EXPECT_EQ(logs.count("[Autostart] kapali"), 2u);

  // XDG_CONFIG_HOME counts only when absolute.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(xdg::autostart_dir(), dir);
  ::setenv("XDG_CONFIG_HOME", "/tmp/elsewhere", 1);
  EXPECT_EQ(xdg::autostart_dir(), fs::path("/tmp/elsewhere/autostart"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(AutostartTest, AFailureIsLoggedAndChangesNothingElse) {
  // A file where the directory should be.
  fs::create_directories(xdg::autostart_dir().parent_path());
  std::ofstream(xdg::autostart_dir()) << "x";
  log::testing::CaptureLogs logs;
  apply(true);
  EXPECT_EQ(logs.count("[Autostart] kayit guncellenemedi (hedef=true): "), 1u);
  fs::remove(xdg::autostart_dir());
}

TEST_F(AutostartTest, ExecPathsAreQuotedAsDesktopEntriesRequire) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/talvenor", "/usr/bin/talvenor"},
      {"/opt/My Apps/talvenor", "\"/opt/My Apps/talvenor\""},
      {"/opt/a&b<c>/t", "\"/opt/a&b<c>/t\""},
      {"/opt/50%/t", "/opt/50%%/t"},
      {"/opt/$HOME/t", "\"/opt/\\\\$HOME/t\""},
      {"/opt/a\"b/t", "\"/opt/a\\\\\"b/t\""},
      {"/opt/back\\slash/t", "\"/opt/back\\\\\\\\slash/t\""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(xdg::exec_value(path), want) << path;
  const std::string bad = xdg::entry_text(fs::path(std::string("/opt/\xff/t")));
  EXPECT_NE(bad.find("Exec=/opt/\xef\xbf\xbd/t\n"), std::string::npos) << "invalid UTF-8 is replaced";
}

TEST_F(AutostartTest, AnOldEntryTurnsTheSettingOnAtStartUp) {
  ASSERT_TRUE(settings::update_settings([](settings::AppSettings& d) { d.auto_start = false; }));
  reconcile();
  EXPECT_FALSE(fs::exists(xdg::entry_path()));
  EXPECT_FALSE(settings::load_settings()->auto_start);

  fs::create_directories(xdg::autostart_dir());
  std::ofstream(xdg::legacy_path()) << "[Desktop Entry]\n";
  log::testing::CaptureLogs logs;
  reconcile();
  EXPECT_TRUE(settings::load_settings()->auto_start);
  EXPECT_TRUE(fs::exists(xdg::entry_path()));
  EXPECT_FALSE(fs::exists(xdg::legacy_path()));
  EXPECT_EQ(logs.count("[Autostart] eski kayit bulundu, ayar acik olarak tasindi"), 1u);
}

}  // namespace
}  // namespace talvenor::autostart
