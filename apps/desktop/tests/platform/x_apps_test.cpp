// Running applications and the actions on them under Xvfb and openbox, with
// small real X clients as the applications.
#include <gtest/gtest.h>
#include "talvenor/built_path.h"
#include <signal.h>

#include <fstream>
#include <memory>

#include "platform/running_apps.h"
#include "platform/windows.h"
#include "process.h"
#include "x_fixture.h"

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;

// One test client; its window is found by its unique WM_CLASS instance.
struct Client {
  std::unique_ptr<test::Child> child;
  std::string instance;
};

class XApps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb();
    wm_ = new test::WindowManager(xvfb_->name());
  }
  static void TearDownTestSuite() {
    delete wm_;
    delete xvfb_;
  }

  void SetUp() override {
    auto opened = XWindowSystem::open(xvfb_->name());
    ASSERT_TRUE(opened) << opened.error();
    windows_ = std::move(*opened);
    probe_ = std::make_unique<test::XProbe>(xvfb_->name());
    std::ofstream(dir_.path() / "fixture-edit.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fixture Editor\nExec=true\n"
           "StartupWMClass=FixtureEdit\n";
    apps_ = std::make_unique<DesktopApps>(
        windows_.get(), InstalledApps({dir_.path()}),
        [](const std::filesystem::path& entry) { return "icon:" + entry.stem().string(); });
  }

  Client start(const std::string& instance, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--display", xvfb_->name(), "--instance", instance};
    args.insert(args.end(), extra.begin(), extra.end());
    Client c{std::make_unique<test::Child>(TALVENOR_X_TEST_CLIENT, args,
                                           std::map<std::string, std::string>{}),
             instance};
    EXPECT_TRUE(c.child->wait_for_stderr("ready", 5s)) << instance;
    EXPECT_TRUE(test::XProbe::eventually([&] { return window_of(instance).has_value(); }));
    return c;
  }

  std::optional<ClientWindow> window_of(const std::string& instance) {
    auto list = windows_->clients();
    if (!list) return std::nullopt;
    for (auto& w : *list) {
      if (w.wm_instance == instance) return w;
    }
    return std::nullopt;
  }

  static test::Xvfb* xvfb_;
  static test::WindowManager* wm_;
  test::TempDir dir_;
  std::unique_ptr<XWindowSystem> windows_;
  std::unique_ptr<test::XProbe> probe_;
  std::unique_ptr<DesktopApps> apps_;
};

test::Xvfb* XApps::xvfb_ = nullptr;
test::WindowManager* XApps::wm_ = nullptr;

TEST_F(XApps, ClientWindowsCarryClassTitleAndOnlyLocalPids) {
  auto editor = start("edit-1", {"--class", "FixtureEdit", "--title", "Belge ü"});
  auto remote = start("remote-1", {"--machine", "elsewhere.example"});
  auto nopid = start("nopid-1", {"--no-pid"});
  auto shortpid = start("shortpid-1", {"--no-pid", "--short-pid", "--class", "ShortPid"});
  auto tool = start("tool-1", {"--type", "UTILITY"});

  auto e = window_of("edit-1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->wm_class, "FixtureEdit");
  EXPECT_EQ(e->title, "Belge ü");
  EXPECT_EQ(e->pid, editor.child->pid());
  EXPECT_TRUE(e->regular);
  // A pid from another machine names some unrelated local process.
  EXPECT_EQ(window_of("remote-1")->pid, std::nullopt);
  EXPECT_EQ(window_of("nopid-1")->pid, std::nullopt);
  // A pid shorter than a word is no pid, and the window can still be focused.
  EXPECT_EQ(window_of("shortpid-1")->pid, std::nullopt);
  ASSERT_TRUE(apps_->focus_app("ShortPid"));
  EXPECT_TRUE(test::XProbe::eventually([&] { return probe_->active_window() == window_of("shortpid-1")->id; }));
  EXPECT_FALSE(window_of("tool-1")->regular);  // a tool palette, not an application
}

TEST_F(XApps, FocusMinimiseFullScreenCloseAndForceQuit) {
  auto editor = start("edit-2", {"--class", "FixtureEdit"});
  auto other = start("other-2", {"--class", "Other"});
  const auto ew = window_of("edit-2")->id;
  const auto ow = window_of("other-2")->id;

  auto running = apps_->running_apps();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, (std::vector<AppInfo>{{"Fixture Editor", "icon:fixture-edit"}, {"Other", std::nullopt}}));

  ASSERT_TRUE(apps_->focus_app("Other"));
  EXPECT_TRUE(test::XProbe::eventually([&] { return probe_->active_window() == ow; }));

  ASSERT_TRUE(apps_->minimize_app("Fixture Editor"));
  EXPECT_TRUE(test::XProbe::eventually([&] { return probe_->wm_state(ew) == 3; }));
  ASSERT_TRUE(apps_->focus_app("Fixture Editor"));
  EXPECT_TRUE(test::XProbe::eventually(
      [&] { return probe_->wm_state(ew) == 1 && probe_->active_window() == ew; }));

  ASSERT_TRUE(apps_->fullscreen_app("Fixture Editor"));
  EXPECT_TRUE(test::XProbe::eventually(
      [&] { return probe_->has_net_state(ew, "_NET_WM_STATE_FULLSCREEN"); }));

  ASSERT_TRUE(apps_->close_app("Other"));
  EXPECT_TRUE(other.child->wait_for_stderr("closed", 5s));
  EXPECT_EQ(other.child->wait(5s).exit_code, 0);

  ASSERT_TRUE(apps_->force_quit_app("Fixture Editor"));
  const auto ended = editor.child->wait(5s);
  EXPECT_TRUE(ended.signaled);
  EXPECT_EQ(ended.term_signal, SIGKILL);
}

TEST_F(XApps, UnknownNamesAndCloseAll) {
  auto a = start("all-a", {"--class", "AllA"});
  auto b = start("all-b", {"--class", "AllB"});
  EXPECT_TRUE(apps_->close_app("Nobody"));
  EXPECT_EQ(apps_->force_quit_app("Nobody").error(), "calisan uygulama bulunamadi: Nobody");
  // Not running and not installed: the launch fallback answers its error.
  EXPECT_EQ(apps_->focus_app("Nobody").error(), "uygulama bulunamadi: Nobody");

  ASSERT_TRUE(apps_->close_all());
  EXPECT_TRUE(a.child->wait_for_stderr("closed", 5s));
  EXPECT_TRUE(b.child->wait_for_stderr("closed", 5s));
}

TEST(XWindowSystemOpen, UnreachableDisplayIsAnError) {
  auto opened = XWindowSystem::open(":9999");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "X ekranina baglanilamadi: :9999");
}

}  // namespace
}  // namespace talvenor::platform
