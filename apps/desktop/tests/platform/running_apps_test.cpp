// Running applications from a window list, force quit's process checks, and
// the application, menu, monitor and store messages over an in-memory
// window list.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "input/host_messages.h"
#include "platform/host_recording.h"
#include "platform/recording.h"
#include "platform/running_apps.h"
#include "process.h"
#include "talvenor/log/testing.h"

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;

// Turns window lists into applications, checks which processes may be killed, and sends viewer
// messages through the host against windows held in memory. A JSON text is parsed, handed to
// HostMessages and passed on to DesktopApps, which combines the fake window list with a desktop
// entry written to a temporary directory. What happened is then read from the records: window
// calls, platform events and store keys. These records grow until cleared, so a test empties them
// before a step whose effects it compares as a whole list.
ClientWindow win(std::uint32_t id, std::optional<pid_t> pid, std::string instance, std::string cls,
                 std::string title = {}, bool regular = true) {
  return ClientWindow{id, pid, std::move(instance), std::move(cls), std::move(title), regular};
}

DesktopEntry entry(std::string id, std::string name, std::string wm_class = {}) {
  // The id is copied and not moved, because the path at the end of the same list is built from it
  // and the elements are evaluated left to right.
  return DesktopEntry{id, std::move(name), {"true"}, {}, std::move(wm_class), "/apps/" + id};
}

TEST(RunningApps, NamesGroupsAndOrder) {
  const std::vector<DesktopEntry> entries = {
      entry("org.gnome.gedit.desktop", "Text Editor", "Gedit"),
      entry("firefox-esr.desktop", "Firefox ESR"),
  };
  const std::vector<ClientWindow> windows = {
      win(10, 100, "gedit", "Gedit", "a.txt"),
      win(11, 100, "gedit", "Gedit", "b.txt"),       // same process: one application
      win(12, 200, "Navigator", "firefox-esr"),      // by entry id
      win(13, 300, "xterm", "XTerm", "bash"),        // no entry: the class
      win(14, 301, "", "", "untitled tool"),         // nothing but a title
      win(15, 302, "", "", ""),                      // no name at all
      win(16, 303, "panel", "Panel", "", false),     // a dock, not an application
      win(17, 400, "xterm", "XTerm", "second"),      // a second instance
      win(18, std::nullopt, "apple", "apple"),       // lower case sorts among the rest
  };
  const auto apps = group_running_apps(windows, entries);
  std::vector<std::pair<std::string, std::size_t>> seen;
  for (const auto& a : apps) seen.emplace_back(a.name, a.windows.size());
  // Nine windows give six applications: 10 and 11 share a process, 15 has no name and 16 is not a
  // regular window. The order ignores case; by byte value "apple" would come after "XTerm".
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{
                      {"apple", 1}, {"Firefox ESR", 1}, {"Text Editor", 2}, {"untitled tool", 1},
                      {"XTerm", 1}, {"XTerm", 1}}));
  // This entry is found through its window class, Gedit; its id, org.gnome.gedit, differs from
  // that.
  EXPECT_EQ(apps[2].entry, std::filesystem::path("/apps/org.gnome.gedit.desktop"));
  EXPECT_EQ(apps[4].pid, 300);  // the window manager's first stays first
  EXPECT_EQ(apps[5].pid, 400);
}

TEST(KillOwnProcess, OnlyALiveProcessOfTheGivenUser) {
  // A real child to kill, which ends by itself after 30 seconds should the test stop early.
  test::Child sleeper("/bin/sleep", {"30"}, {});
  // Pid 1 is init, and kill() takes 0 to mean the caller's whole process group, so both must be
  // refused before a signal is sent.
  EXPECT_EQ(kill_own_process(1, getuid()).error(), "kill error: gecersiz surec 1");
  EXPECT_EQ(kill_own_process(0, getuid()).error(), "kill error: gecersiz surec 0");
  // The sleeper belongs to the test's own user, so asking on behalf of the next uid must fail. It
  // has to survive this, since the call after it needs a live process.
  EXPECT_EQ(kill_own_process(sleeper.pid(), getuid() + 1).error(),
            fmt::format("kill error: surec {} baska bir kullanicinin", sleeper.pid()));
  ASSERT_TRUE(kill_own_process(sleeper.pid(), getuid()));
  // Waiting also reaps the child. Until then a killed process remains as a zombie that holds its
  // pid, and the last check would meet that instead of an unused number.
  const auto r = sleeper.wait(5s);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.term_signal, SIGKILL);
  // Reaped and gone: the pid names nothing now.
  EXPECT_FALSE(kill_own_process(sleeper.pid(), getuid()));
}

class FakeWindows final : public WindowSystem {
 public:
  std::vector<ClientWindow> list;
  std::vector<std::string> calls;
  // The actions below leave this list alone, so a window that was "closed" is still listed
  // afterwards. That is why the replies to closeApp and launchApp can be compared with the same
  // text.
  std::expected<std::vector<ClientWindow>, std::string> clients() override { return list; }
  Result activate(std::uint32_t w) override { return call("activate", w); }
  Result iconify(std::uint32_t w) override { return call("iconify", w); }
  Result toggle_fullscreen(std::uint32_t w) override { return call("fullscreen", w); }
  Result close(std::uint32_t w) override { return call("close", w); }

 private:
  Result call(const char* what, std::uint32_t w) {
    calls.push_back(fmt::format("{} {}", what, w));
    // An empty Result is a success, so the failures these tests expect come from the layers above
    // the window system.
    return {};
  }
};

class AppMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary and closes at the end of the statement, so the entry is complete
    // on disk before InstalledApps is given the directory. StartupWMClass is what ties windows 5
    // and 6 to the name Marker.
    std::ofstream(dir_.path() / "marker.desktop")
        << "[Desktop Entry]\nType=Application\nName=Marker\nExec=true\nStartupWMClass=MarkerWin\n";
    windows_.list = {win(5, 100, "m", "MarkerWin"), win(6, 100, "m", "MarkerWin"),
                     win(7, std::nullopt, "remote", "Remote")};
    // Icons are replaced by readable text: marker.desktop gives "png:marker", which lets whole
    // replies be compared as strings.
    apps_.emplace(&windows_, InstalledApps({dir_.path()}),
                  [](const std::filesystem::path& e) { return "png:" + e.stem().string(); });
  }

  // Removes the layer that says whether the host handles the message. What remains is an error or
  // an optional reply, so **run(...) is the reply text and *run(...) equal to nullopt is a success
  // with nothing to send back.
  input::Outcome run(const std::string& json) {
    auto m = wire::read_client_message(json);
    EXPECT_TRUE(m) << json;
    return *host_.handle(*m);
  }

  test::TempDir dir_;
  FakeWindows windows_;
  std::optional<DesktopApps> apps_;
  RecordingPlatform input_;
  Platform platform_{input_};
  RecordingHostSystem system_;
  std::vector<std::string> store_keys_;
  input::HostMessages host_{platform_, system_, nullptr, nullptr, &*apps_, nullptr,
                            [this](std::string_view key) -> Result {
                              store_keys_.emplace_back(key);
                              return {};
                            }};
};

// Two Marker windows make one item. Remote matches no desktop entry, so it goes by its window
// class and its icon key is left out, not sent empty.
constexpr const char* kRunning =
    R"({"apps":[{"icon":"png:marker","name":"Marker"},{"name":"Remote"}],"kind":"running","type":"apps"})";

TEST_F(AppMessages, ListsAndActionsReplyAsTheViewerExpects) {
  log::testing::CaptureLogs logs;
  EXPECT_EQ(**run(R"({"type":"getApps","kind":"running"})"), kRunning);
  EXPECT_TRUE(logs.contains("[RunningApps] 2 uygulama, "));
  EXPECT_EQ(**run(R"({"type":"getApps","kind":"installed"})"),
            R"({"apps":[{"icon":"png:marker","name":"Marker"}],"kind":"installed","type":"apps"})");

  // A quit is answered with the list read after its pause.
  input_.clear();
  EXPECT_EQ(**run(R"({"type":"closeApp","name":"Marker"})"), kRunning);
  EXPECT_EQ(input_.events(), (std::vector<std::string>{"hold 300"}));
  // Quitting an application closes each of its windows, in list order.
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"close 5", "close 6"}));
  input_.clear();
  EXPECT_EQ(**run(R"({"type":"launchApp","name":"Marker"})"), kRunning);
  // Launching waits 500 where quitting waited 300. The entry's command, true, opens no window, so
  // the list in the reply is unchanged.
  EXPECT_EQ(input_.events(), (std::vector<std::string>{"hold 500"}));

  windows_.calls.clear();
  EXPECT_EQ(*run(R"({"type":"focusApp","name":"Marker"})"), std::nullopt);
  EXPECT_EQ(*run(R"({"type":"minimizeApp","name":"Marker"})"), std::nullopt);
  EXPECT_EQ(*run(R"({"type":"fullscreenApp","name":"Marker"})"), std::nullopt);
  // Focus goes to the last of the application's windows, 6, while minimising reaches both. Full
  // screen first activates window 6 and then toggles that one alone.
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"activate 6", "iconify 5", "iconify 6",
                                                      "activate 6", "fullscreen 6"}));
}

TEST_F(AppMessages, FailuresAnswerTheirErrorWithoutAList) {
  input_.clear();
  struct Case {
    const char* json;
    const char* error;
  };
  // The two "monitor denetimi yok" rows share an error because the fixture gives its host neither
  // audio outputs nor monitor controls.
  const Case cases[] = {
      {R"({"type":"getApps","kind":"all"})", "bilinmeyen app kind: all"},
      {R"({"type":"launchApp","name":"Nope"})", "uygulama bulunamadi: Nope"},
      {R"({"type":"forceQuitApp","name":"Nope"})", "calisan uygulama bulunamadi: Nope"},
      // Its window gives no local process, so there is nothing to kill by pid.
      {R"({"type":"forceQuitApp","name":"Remote"})", "kill error: Remote uygulamasinin sureci bilinmiyor"},
      {R"({"type":"monitor","id":"1","control":"brightness","level":0.5})", "monitor denetimi yok"},
      {R"({"type":"audioOutput","id":"3"})", "monitor denetimi yok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(run(c.json).error(), c.error);
  }
  EXPECT_TRUE(input_.events().empty());  // no refresh pause after a failure
}

TEST_F(AppMessages, StoreItemsAndCloseAll) {
  EXPECT_EQ(*run(R"({"type":"openStoreItem","key":"pro-pack"})"), std::nullopt);
  EXPECT_EQ(store_keys_, (std::vector<std::string>{"pro-pack"}));

  LinuxHostSystem linux_host(input_, &*apps_);
  ASSERT_TRUE(linux_host.power_action("closeAll"));
  // Window 7 is closed as well, although it has no pid: closing goes by window, unlike force quit.
  EXPECT_EQ(windows_.calls, (std::vector<std::string>{"close 5", "close 6", "close 7"}));
  LinuxHostSystem without_apps(input_);
  // Without application control closeAll must report an error, or the viewer would be told that
  // windows were closed when nothing was done.
  EXPECT_EQ(without_apps.power_action("closeAll").error(), "closeAll: uygulama denetimi yok");
}

TEST(AppMessagesWithoutApps, FailRatherThanAnswerDone) {
  RecordingPlatform input;
  Platform platform{input};
  RecordingHostSystem system;
  // The application argument is left out here, so list, close and focus requests must come back
  // with an error and not an empty success.
  input::HostMessages host{platform, system, nullptr};
  for (const char* json : {R"({"type":"getApps","kind":"running"})", R"({"type":"closeApp","name":"A"})",
                           R"({"type":"focusApp","name":"A"})"}) {
    EXPECT_EQ((*host.handle(*wire::read_client_message(json))).error(), "uygulama denetimi yok") << json;
  }
}

}  // namespace
}  // namespace talvenor::platform
