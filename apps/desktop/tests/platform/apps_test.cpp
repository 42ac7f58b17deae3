// Installed applications from fixture desktop entries, and launching them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "input/host_messages.h"
#include "platform/apps.h"
#include "platform/host_recording.h"
#include "platform/recording.h"
#include "platform/running_apps.h"
#include "process.h"

namespace talvenor::platform {
namespace {

using Argv = std::vector<std::string>;

void entry(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

TEST(DesktopEntries, ExecParsing) {
  struct Case {
    const char* exec;
    std::optional<Argv> argv;
  };
  const Case cases[] = {
      {"gedit %U", Argv{"gedit"}},
      {"  env  A=1 app --x %f", Argv{"env", "A=1", "app", "--x"}},
      {R"("/opt/My App/run" --title "a \"b\" c" 100%%)", Argv{"/opt/My App/run", "--title", "a \"b\" c", "100%"}},
      {"app; rm -rf /", Argv{"app;", "rm", "-rf", "/"}},  // no shell: just words
      {R"("unclosed)", std::nullopt},
      {"%U", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(parse_exec(c.exec), c.argv);
  }
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto home = dir_.path() / "home";
    const auto sys = dir_.path() / "sys";
    entry(sys / "gedit.desktop", "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=gedit %U\nIcon=gedit\n");
    entry(sys / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nExec=x\nNoDisplay=true\n");
    entry(sys / "link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=http://x\n");
    entry(sys / "kde/konsole.desktop", "[Desktop Entry]\nType=Application\nName=alpha Term\nExec=konsole\n");
    entry(sys / "marker.desktop",
          "[Desktop Entry]\nType=Application\nName=Marker\nExec=touch " + (dir_.path() / "launched").string() +
              " %F\n[Desktop Action new]\nName=Other\nExec=false\n");
    entry(sys / "broken.desktop", "[Desktop Entry]\nType=Application\nName=Broken\nExec=talvenor-no-such-program\n");
    // The user's own entry of the same id hides the system one.
    entry(sys / "shadow.desktop", "[Desktop Entry]\nType=Application\nName=System Copy\nExec=a\n");
    entry(home / "shadow.desktop", "[Desktop Entry]\nType=Application\nName=User Copy\nExec=b\n");
    apps_.emplace(std::vector<std::filesystem::path>{home, sys});
  }
  test::TempDir dir_;
  std::optional<InstalledApps> apps_;
};

TEST_F(Installed, ListsVisibleApplicationsSorted) {
  std::vector<std::string> names;
  for (const auto& e : apps_->entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha Term", "Broken", "Marker", "Text Editor", "User Copy"}));
}

TEST_F(Installed, LaunchRunsTheEntrysCommandWithoutAShell) {
  ASSERT_TRUE(apps_->launch("Marker"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(dir_.path() / "launched") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bounded poll for the child's file
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "launched"));
  EXPECT_EQ(apps_->launch("marker").error(), "uygulama bulunamadi: marker");
  EXPECT_EQ(apps_->launch("Broken").error(), "launch error: No such file or directory");
}

TEST_F(Installed, AppAndMenuReplies) {
  RecordingPlatform input;
  Platform platform{input};
  RecordingHostSystem system;
  DesktopApps apps(nullptr, *apps_, [](const std::filesystem::path&) { return std::nullopt; });
  input::HostMessages host{platform, system, nullptr, nullptr, &apps};
  auto run = [&](const char* json) { return *host.handle(*wire::read_client_message(json)); };
  auto installed = run(R"({"type":"getApps","kind":"installed"})");
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ(installed->value().substr(0, 42), R"({"apps":[{"name":"alpha Term"},{"name":"Br)");
  EXPECT_NE(installed->value().find(R"(],"kind":"installed","type":"apps"})"), std::string::npos);
  EXPECT_EQ(run(R"({"type":"getApps","kind":"all"})").error(), "bilinmeyen app kind: all");
  EXPECT_EQ(run(R"({"type":"launchApp","name":"Nope"})").error(), "uygulama bulunamadi: Nope");
  // Menus are read on the accessibility bus: without one every request says so.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  EXPECT_EQ(run(R"({"type":"getMenuBar","name":"Marker"})").error(), "atspi error: no session bus");
  EXPECT_EQ(run(R"({"type":"getSubMenu","app":"Marker","menu":"File"})").error(), "atspi error: no session bus");
  ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(), 1);
  const auto unreachable = run(R"({"type":"clickMenu","app":"Marker","menu":"File","item":"Open"})");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().rfind("atspi error: ", 0), 0u) << unreachable.error();
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  // No store opener was given: no main window to open the item in.
  EXPECT_EQ(run(R"({"type":"openStoreItem","key":"net-map"})").error(), "uygulama hazir degil");
}

}  // namespace
}  // namespace talvenor::platform
