// The monitor-control module over scripted displays: the DDC/CI framing and
// reply checks, the i2c-dev bus finder, the poller's cycles, the backend with
// its ceilings, the module's views and actions, and the key decisions.
//
// The real i2c-dev path needs a display that speaks DDC/CI (the kernel's
// i2c-stub speaks SMBus only): `RealDisplay` runs only where one is found.
#include "modules/monitor_control.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "modules/marker.h"
#include "modules/monitor_control/backend.h"
#include "modules/monitor_control/ddc.h"
#include "modules/monitor_control/hotkeys.h"
#include "modules/monitor_control/poller.h"
#include "modules/runtime.h"
#include "modules/state_parts.h"
#include "monitors/monitors.h"
#include "monitors/state.h"
#include "talvenor/log/testing.h"

namespace talvenor::modules::monitor_control {
namespace {

using namespace std::chrono_literals;
using platform::Display;

// ---- DDC/CI framing

std::vector<std::uint8_t> reply_bytes(std::uint8_t code, std::uint16_t max, std::uint16_t cur, std::uint8_t result = 0) {
  // Lays out the eleven bytes of a reply, with maximum and current value high byte first. A
  // maximum of 100 and a current value of 50 become 00 64 00 32. The result byte defaults to 0,
  // and the last byte is a placeholder until the checksum is known.
  std::vector<std::uint8_t> r{0x6E, 0x88, 0x02, result, code, 0x00, std::uint8_t(max >> 8), std::uint8_t(max),
                              std::uint8_t(cur >> 8), std::uint8_t(cur), 0};
  // The checksum is an XOR over the first ten bytes that starts from 0x50, a value that is not
  // itself in the reply. For code 0x10 with maximum 100 and current 50 it runs from 0x50 to 0xF2,
  // the same last byte that ReplyChecks spells out by hand.
  std::uint8_t x = 0x50;
  for (int i = 0; i < 10; ++i) x ^= r[i];
  r[10] = x;
  return r;
}

// The expected bytes are written out so that they don't depend on the code under test. The last
// byte is an XOR that also covers 0x6E and 0x51, which are not in the returned arrays: 6E ^ 51 ^
// 82 ^ 01 ^ 10 = AC for the read of 0x10. A set request carries its value high byte first, so 50
// is 00 32.
TEST(Ddc, RequestBytes) {
  EXPECT_EQ(ddc::get_request(0x10), (std::array<std::uint8_t, 4>{0x82, 0x01, 0x10, 0xAC}));
  EXPECT_EQ(ddc::set_request(0x10, 50), (std::array<std::uint8_t, 6>{0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}));
  EXPECT_EQ(ddc::set_request(0x8D, 1), (std::array<std::uint8_t, 6>{0x84, 0x03, 0x8D, 0x00, 0x01, 0x34}));
  EXPECT_EQ(ddc::set_request(0x8D, 2), (std::array<std::uint8_t, 6>{0x84, 0x03, 0x8D, 0x00, 0x02, 0x37}));
}

TEST(Ddc, ReplyChecks) {
  const std::vector<std::uint8_t> r{0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2};
  // A Pair holds the current value first and the maximum second, the reverse of their order in the
  // reply.
  EXPECT_EQ(ddc::parse_reply(0x10, r), (ddc::Pair{50, 100}));
  auto coded = r;
  // A nonzero result byte must not make the reply fail. The checksum moves with it, F2 ^ 01 = F3,
  // so that the checksum test can't be what decides this case.
  coded[3] = 0x01;
  coded[10] = 0xF3;
  EXPECT_EQ(ddc::parse_reply(0x10, coded), (ddc::Pair{50, 100}));
  EXPECT_EQ(ddc::parse_reply(0x62, r).error(), "beklenmeyen cevap: [6e, 88, 02, 00, 10, 00, 00, 64, 00, 32, f2]");
  // Eleven zero bytes also have the wrong code and checksum, yet the error must be the one for an
  // empty reply, so that test has to come before the others.
  EXPECT_EQ(ddc::parse_reply(0x10, std::vector<std::uint8_t>(11, 0)).error(), "bos cevap");
  auto broken = r;
  // The low byte of the current value changes from 0x32 to 0x33 while the checksum stays F2. The
  // bytes now add up to F3, and the reply must be refused although its code is right.
  broken[9] = 0x33;
  EXPECT_EQ(ddc::parse_reply(0x10, broken).error(), "saglama tutmadi");
}

// Raw transfers with statuses and replies in turn; records what went out.
class ScriptedTransport final : public ddc::Transport {
 public:
  // Shared with the test, because the transport itself is moved into the link and can't be reached
  // afterwards. The test's pause function appends to the same list, so the order of pauses, writes
  // and reads can be compared as one sequence.
  struct Log {
    std::vector<std::string> events;
  };
  ScriptedTransport(std::shared_ptr<Log> log, std::vector<std::uint32_t> write_status,
                    std::vector<std::vector<std::uint8_t>> replies)
      : log_(std::move(log)), write_status_(std::move(write_status)), replies_(std::move(replies)) {}
  std::uint32_t write(std::span<const std::uint8_t> bytes) override {
    std::string text = "w";
    for (auto b : bytes) text += fmt(b);
    log_->events.push_back(text);
    // Statuses are used up one per write. Once the list is exhausted, or when it was empty from
    // the start, writes succeed with 0.
    if (writes_ < write_status_.size()) return write_status_[writes_++];
    return 0;
  }
  std::uint32_t read(std::span<std::uint8_t> into) override {
    log_->events.push_back("r" + std::to_string(into.size()));
    // With no reply left the read fails with status 5, which the link's error text shows as 0x5.
    if (replies_.empty()) return 5;
    // Copies the whole scripted reply without looking at the size of the buffer, so a script must
    // not hold a reply longer than the link asks for. The link reads 11 bytes, the length
    // reply_bytes gives.
    std::copy(replies_.front().begin(), replies_.front().end(), into.begin());
    replies_.erase(replies_.begin());
    return 0;
  }

 private:
  static std::string fmt(std::uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, " %02x", b);
    return s;
  }
  std::shared_ptr<Log> log_;
  std::vector<std::uint32_t> write_status_;
  std::size_t writes_ = 0;
  std::vector<std::vector<std::uint8_t>> replies_;
};

// One read is 10 ms, request, 10 ms, the same request, 50 ms, then the 11 byte reply. One write
// sends its request twice with 10 ms before each and reads nothing back. A change to the number or
// order of the steps shows up as a different event list.
TEST(Ddc, TransportLinkWritesTwiceWithItsPausesAndReportsStatuses) {
  auto log = std::make_shared<ScriptedTransport::Log>();
  auto pause = [log](std::chrono::milliseconds d) { log->events.push_back("p" + std::to_string(d.count())); };
  ddc::TransportLink link(std::make_unique<ScriptedTransport>(log, std::vector<std::uint32_t>{},
                                                              std::vector<std::vector<std::uint8_t>>{reply_bytes(0x10, 100, 50)}),
                          pause);
  EXPECT_EQ(link.read(0x10), (ddc::Pair{50, 100}));
  ASSERT_TRUE(link.write(0x10, 50));
  EXPECT_EQ(log->events, (std::vector<std::string>{"p10", "w 82 01 10 ac", "p10", "w 82 01 10 ac", "p50", "r11",
                                                   "p10", "w 84 03 10 00 32 9a", "p10", "w 84 03 10 00 32 9a"}));

  auto failing = std::make_shared<ScriptedTransport::Log>();
  // The three statuses are spread over two calls: the read uses 0 and 0x1f, so its second write
  // fails, and the following write uses 0x79 and fails at its first. That makes three events in
  // all, as the pause here records nothing.
  ddc::TransportLink bad(std::make_unique<ScriptedTransport>(failing, std::vector<std::uint32_t>{0, 0x1f, 0x79},
                                                             std::vector<std::vector<std::uint8_t>>{}),
                         [](auto) {});
  EXPECT_EQ(bad.read(0x10).error(), "ddc istegi yazilamadi (0x1f)");
  EXPECT_EQ(bad.write(0x10, 1).error(), "ddc yazilamadi (0x79)");
  EXPECT_EQ(failing->events.size(), 3u) << "a failed first write sends no second";
  // The status list is used up by now, so both request writes succeed and the failure comes from
  // the missing reply.
  EXPECT_EQ(bad.read(0x10).error(), "ddc cevabi okunamadi (0x5)");
}

// A display's answers per VCP code, in turn; an empty script fails.
class ScriptedLink final : public ddc::Link {
 public:
  // The state of one scripted display, kept outside the link. FakeEnv makes a new link at each
  // open, and because they share this object the remaining answers, the writes and the log carry
  // on from one link to the next. The link takes the mutex around its own use of the fields.
  struct Script {
    std::mutex mutex;
    // Answers that are used up in order. They go before those in `always`, so a test can script a
    // few failures in front of a lasting answer.
    std::map<std::uint8_t, std::vector<std::expected<ddc::Pair, std::string>>> reads;
    std::map<std::uint8_t, std::expected<ddc::Pair, std::string>> always;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> writes;
    // Gets one entry per attempt, failed ones too, so its counts include retries.
    std::vector<std::uint8_t> read_log;
    // While set, each write fails with this text and is not added to `writes`.
    std::optional<std::string> write_error;
  };
  explicit ScriptedLink(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::expected<ddc::Pair, std::string> read(std::uint8_t code) override {
    std::lock_guard lock(s_->mutex);
    s_->read_log.push_back(code);
    // The index operator creates an empty queue for a code that was never scripted, which then
    // falls through to `always` and at last to the error.
    auto& q = s_->reads[code];
    if (!q.empty()) {
      auto r = q.front();
      q.erase(q.begin());
      return r;
    }
    if (auto it = s_->always.find(code); it != s_->always.end()) return it->second;
    return std::unexpected(std::string("cevap yok"));
  }
  std::expected<void, std::string> write(std::uint8_t code, std::uint16_t value) override {
    std::lock_guard lock(s_->mutex);
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->writes.emplace_back(code, value);
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
};

// Two pauses of 50 ms for three attempts: none before the first and none after the last. When all
// three fail, the caller gets the error of the third, here "uc", and not that of the first.
TEST(Ddc, ReadRetryPausesBeforeTheSecondAndThirdAttempts) {
  auto s = std::make_shared<ScriptedLink::Script>();
  s->reads[0x10] = {std::unexpected(std::string("bir")), std::unexpected(std::string("iki")), ddc::Pair{7, 10}};
  ScriptedLink link(s);
  std::vector<long> pauses;
  EXPECT_EQ(ddc::read_retry(link, 0x10, [&](auto d) { pauses.push_back(d.count()); }), (ddc::Pair{7, 10}));
  EXPECT_EQ(pauses, (std::vector<long>{50, 50}));
  s->reads[0x10] = {std::unexpected(std::string("bir")), std::unexpected(std::string("iki")),
                    std::unexpected(std::string("uc"))};
  EXPECT_EQ(ddc::read_retry(link, 0x10, [](auto) {}).error(), "uc");
}

// ---- The bus finder on a sysfs tree of the test's own

std::vector<std::uint8_t> edid(std::uint16_t vendor, std::uint16_t product, std::uint32_t serial) {
  // Builds a block with just the header and the identity fields. The vendor is stored high byte
  // first, the product and the serial low byte first: 0x4C2D becomes 4C 2D, but 0x0F21 becomes 21
  // 0F. The closing checksum byte stays 0, so the finder has to match blocks whose checksum is not
  // filled in.
  std::vector<std::uint8_t> e(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  e[8] = vendor >> 8;
  e[9] = vendor & 0xFF;
  e[10] = product & 0xFF;
  e[11] = product >> 8;
  for (int i = 0; i < 4; ++i) e[12 + i] = (serial >> (8 * i)) & 0xFF;
  return e;
}

// A directory that lives as long as the object. The process id keeps test processes that run side
// by side apart, and the counter does the same for several directories within one process.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("mc-test-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(counter()++))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

void connector(const std::filesystem::path& root, const std::string& name, const std::vector<std::uint8_t>& e,
               std::optional<std::string> bus) {
  std::filesystem::create_directories(root / name);
  std::ofstream(root / name / "edid", std::ios::binary).write(reinterpret_cast<const char*>(e.data()), e.size());
  // The link dangles, since no such bus directory is created. The finder therefore has to take the
  // bus name from the link's target text, "../../i2c-7" giving i2c-7, and can't follow the link.
  if (bus) std::filesystem::create_directory_symlink("../../" + *bus, root / name / "ddc");
}

// Counts how often the outputs are asked for, so that a test can tell an id refused before the
// query from one that was looked up and not found. `list` stays empty in these tests.
class SourceOf final : public platform::DisplaySource {
 public:
  std::vector<platform::MonitorOutput> list;
  int calls = 0;
  std::vector<platform::MonitorOutput> outputs() override {
    ++calls;
    return list;
  }
  platform::Result set_backlight(std::uint32_t, std::int64_t) override { return {}; }
};

// DP-1 and DP-2 carry the same identity but only DP-2 has a bus, so a match without a `ddc` link
// must not end the search. HDMI-A-1 differs from them in the serial alone, 78 against 77, which
// shows that the serial takes part in the match. Directory order is unspecified, so the result
// must not depend on it.
TEST(Ddc, BusOfTheConnectorWithTheSameEdid) {
  TempDir drm;
  connector(drm.path(), "card0-eDP-1", edid(0x1111, 1, 1), "i2c-3");
  connector(drm.path(), "card0-DP-1", edid(0x4C2D, 0x0F21, 77), std::nullopt);  // no DDC
  connector(drm.path(), "card0-DP-2", edid(0x4C2D, 0x0F21, 77), "i2c-7");
  connector(drm.path(), "card0-HDMI-A-1", edid(0x4C2D, 0x0F21, 78), "i2c-9");
  EXPECT_EQ(ddc::find_bus({0x4C2D, 0x0F21, 77}, drm.path(), "/dev"), "/dev/i2c-7");
  EXPECT_EQ(ddc::find_bus({0x4C2D, 0x0F21, 78}, drm.path(), "/dev"), "/dev/i2c-9");
  EXPECT_EQ(ddc::find_bus({0x4C2D, 0x0F21, 79}, drm.path(), "/dev"), std::nullopt);
  EXPECT_EQ(ddc::edid_identity(edid(0x4C2D, 0x0F21, 77)), (ddc::EdidIdentity{0x4C2D, 0x0F21, 77}));

  // Ids that are no display number never reach the display server.
  SourceOf source;
  // 4294967296 is 2^32, one more than a 32-bit unsigned number can hold. The other ids have no
  // digits, a minus sign or a trailing letter.
  for (const char* id : {"", "+", "-5", "12a", "4294967296"}) {
    EXPECT_EQ(ddc::open({id, "", false}, source, drm.path(), drm.path()), nullptr) << id;
  }
  EXPECT_EQ(source.calls, 0);
  // A leading plus is accepted, so this id does reach the display source. The result is still
  // null, because the source lists no outputs.
  EXPECT_EQ(ddc::open({"+5", "", false}, source, drm.path(), drm.path()), nullptr);
  EXPECT_EQ(source.calls, 1);
}

TEST(Ddc, RealDisplay) {
  // With an error code the iterator of a missing /sys/class/drm is simply at its end, so such a
  // machine skips the test and doesn't throw.
  std::error_code ec;
  bool any = false;
  for (const auto& c : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    if (std::filesystem::exists(c.path() / "ddc")) any = true;
  }
  if (!any) GTEST_SKIP() << "no display with a DDC channel on this machine";
  for (const auto& c : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    const auto target = std::filesystem::read_symlink(c.path() / "ddc", ec);
    // Each call to read_symlink sets or clears the code, so a connector without a `ddc` link is
    // passed over and does not affect the next one.
    if (ec) continue;
    auto transport = ddc::open_i2c(std::filesystem::path("/dev") / target.filename());
    if (!transport) continue;
    ddc::TransportLink link(std::move(transport));
    // The first display that answers decides the test. A bus that can't be opened or stays silent
    // is no failure, and if none answers the test is skipped at the end.
    if (auto got = ddc::read_retry(link, ddc::kBrightness)) {
      EXPECT_LE(got->first, got->second);
      return;
    }
  }
  GTEST_SKIP() << "no connected display answers DDC/CI";
}

// ---- The poller, the backend and the module over scripted displays

class FakeEnv final : public DisplayEnv {
 public:
  // Guards the two lists and the links. Tests take it when they change these through display(), as
  // the methods below do when they read them.
  std::mutex mutex;
  std::vector<Display> active_list;
  std::vector<Display> asleep_list;
  std::map<std::string, std::shared_ptr<ScriptedLink::Script>> links;  // none: no link
  std::map<std::string, platform::DisplayDetails> details;

  std::vector<Display> active() override {
    std::lock_guard lock(mutex);
    return active_list;
  }
  std::vector<Display> asleep() override {
    std::lock_guard lock(mutex);
    return asleep_list;
  }
  std::unique_ptr<ddc::Link> open(const Display& d) override {
    std::lock_guard lock(mutex);
    auto it = links.find(d.id);
    if (it == links.end()) return nullptr;
    // Each open gives a new link over the same script, so what a display has left to answer does
    // not start again when it is reopened.
    return std::make_unique<ScriptedLink>(it->second);
  }
  std::optional<platform::DisplayDetails> info(const Display& d) override {
    auto it = details.find(d.id);
    return it == details.end() ? std::nullopt : std::optional(it->second);
  }
  // Returns at once, so the retry pauses cost the tests no time.
  void pause(std::chrono::milliseconds) override {}
};

// The control layer's host: the displays of the env, no readable system level,
// and a display output as the default.
class LayerHost final : public monitors::Host {
 public:
  explicit LayerHost(std::shared_ptr<FakeEnv> env) : env_(std::move(env)) {}
  std::vector<Display> displays() override { return env_->active(); }
  std::expected<platform::VolumeStatus, std::string> volume_status() override {
    // system_level starts out empty, which reports a status without a level and not an error.
    return platform::VolumeStatus{system_level, false};
  }
  std::optional<std::string> default_output_id() override { return "1"; }
  std::optional<platform::Output> describe_output(const std::string&) override {
    return platform::Output{"1", "Monitor A Audio", platform::OutputKind::Display};
  }
  std::vector<platform::Output> outputs() override { return {*describe_output("1")}; }
  platform::Result set_default_output(const std::string&) override { return {}; }
  platform::Result system_volume_action(std::string_view a, std::optional<double>) override {
    system.emplace_back(a);
    return {};
  }
  std::optional<double> panel_brightness(const Display&) override { return std::nullopt; }
  platform::Result set_panel_brightness(const Display&, double) override { return {}; }
  std::optional<std::string> cursor_display() override { return cursor; }
  std::optional<std::string> main_display() override { return std::nullopt; }
  std::optional<std::string> focused_display() override { return std::nullopt; }

  std::optional<std::uint32_t> system_level;
  // Empty means that no display is under the pointer. KeysAreSwallowedOnlyWhenTheyAreOurs sets it
  // halfway to give the brightness key a target.
  std::optional<std::string> cursor;
  std::vector<std::string> system;

 private:
  std::shared_ptr<FakeEnv> env_;
};

// The two displays differ in having a name. Ceilings are kept under the name, or under the id when
// the name is empty, so kA is found as "Monitor A" and kB as "3".
const Display kA{"2", "Monitor A", false};
const Display kB{"3", "", false};

// Runs the module against a state, a display environment and a control layer of its own. No thread
// polls here: a test calls refresh_all() for each cycle, and key jobs are collected in `jobs`
// until the test inspects or runs them. That makes the number of cycles and reads exact.
class MonitorControl : public ::testing::Test {
 protected:
  void SetUp() override {
    state.emplace();
    layer_state.emplace();
    env = std::make_shared<FakeEnv>();
    set_display_env(env);
    host = std::make_shared<LayerHost>(env);
    monitors::Hooks hooks;
    // Asks the marker each time, so the layer sees the module go as soon as a test removes it.
    hooks.module_installed = [] { return marker::installed("monitor-control"); };
    hooks.emit_changed = [this] { ++events; };
    monitors::install(std::make_shared<monitors::Layer>(
        host, std::move(hooks), std::vector<std::shared_ptr<monitors::Backend>>{std::make_shared<DdcBackend>()}));
    hotkeys::Env keys;
    // Gives no watch, so no real keyboard is listened to and keys come in through on_key() alone.
    keys.watch = [](auto, auto, const auto&, bool) -> std::unique_ptr<platform::keys_tap::Watch> { return nullptr; };
    // Holds jobs back where they would otherwise be carried out. A test can so check what on_key()
    // decided apart from what run_job() then does.
    keys.submit = [this](hotkeys::Job job) { jobs.push_back(std::move(job)); };
    hotkeys::set_env(std::move(keys));
    // Without the marker the backend refuses each call with "Monitor Control etkin degil", so the
    // tests start from the enabled module.
    ASSERT_TRUE(marker::enable("monitor-control"));
  }
  void TearDown() override {
    (void)marker::disable("monitor-control");
    (void)runtime::settings_reset("monitor-control");
    layer_state.reset();
    set_display_env(nullptr);
  }
  // Connects a display that answers brightness with the given pair, or nothing at all when there
  // is none. The other codes fail until the test adds them to the returned script, which stays
  // linked to the display.
  std::shared_ptr<ScriptedLink::Script> display(const Display& d, std::optional<ddc::Pair> brightness) {
    auto s = std::make_shared<ScriptedLink::Script>();
    if (brightness) s->always[ddc::kBrightness] = *brightness;
    std::lock_guard lock(env->mutex);
    env->active_list.push_back(d);
    env->links[d.id] = s;
    return s;
  }
  // Returns a copy made under the lock, so a test can keep it across later cycles. It is empty
  // when the display has no entry.
  std::optional<Readings> cached(const std::string& id) {
    std::lock_guard lock(parts().cache.mutex);
    auto it = parts().cache.value.find(id);
    return it == parts().cache.value.end() ? std::nullopt : std::optional(it->second);
  }
  // The test's own state, which the functions under test use.
  State::Parts& parts() { return *state_parts(); }

  std::optional<State> state;
  std::optional<monitors::State> layer_state;  // the layer the functions under test reach
  std::shared_ptr<FakeEnv> env;
  std::shared_ptr<LayerHost> host;
  int events = 0;
  std::vector<hotkeys::Job> jobs;
};

// refresh_all() returns whether the cache changed. One answer followed by silence gives true, then
// false for the first two silent cycles, which keep the old reading, then true for the third,
// which drops it. The count of misses remains at 3 after the drop.
TEST_F(MonitorControl, ReadingsSurviveTwoSilentCyclesAndGoInTheThird) {
  log::testing::CaptureLogs logs;
  auto a = display(kA, ddc::Pair{40, 100});
  EXPECT_TRUE(refresh_all());
  EXPECT_EQ(cached("2")->brightness, (ddc::Pair{40, 100}));
  EXPECT_FALSE(refresh_all()) << "the same readings are no change";
  a->always.clear();
  EXPECT_FALSE(refresh_all());
  EXPECT_FALSE(refresh_all());
  EXPECT_TRUE(cached("2").has_value());
  EXPECT_TRUE(refresh_all());
  EXPECT_FALSE(cached("2").has_value());
  {
    std::lock_guard lock(parts().misses.mutex);
    EXPECT_EQ(parts().misses.value["2"], 3u);
  }
  // Unplugged: the entry and the count go at once.
  a->always[ddc::kBrightness] = ddc::Pair{40, 100};
  EXPECT_TRUE(refresh_all());
  // The display is now in neither list, so it is gone rather than silent, and the three cycle
  // grace does not apply.
  env->active_list.clear();
  EXPECT_TRUE(refresh_all());
  EXPECT_TRUE(logs.contains("[MonitorControl] ekran cevrimdisi, onbellekten dustu: 2"));
  std::lock_guard lock(parts().misses.mutex);
  EXPECT_TRUE(parts().misses.value.empty());
}

TEST_F(MonitorControl, ControlsThatFailAfterAnAnswerAreExcludedForTwentyCycles) {
  log::testing::CaptureLogs logs;
  auto a = display(kA, ddc::Pair{40, 100});  // the speaker display: the only external one
  // Failed attempts are in the log as well, so one silent cycle adds three for a code that is
  // still polled.
  auto count = [&](std::uint8_t code) { return std::count(a->read_log.begin(), a->read_log.end(), code); };
  EXPECT_TRUE(refresh_all());
  EXPECT_FALSE(refresh_all());
  EXPECT_TRUE(logs.contains("[MonitorControl] 2 vcp 0x62 desteklenmiyor, yoklamadan cikarildi (20 turda bir yeniden denenir)"));
  EXPECT_EQ(count(0x62), 6) << "two cycles of three attempts";
  // These are the first 19 cycles after the exclusion and must not touch the code. The refresh
  // after the answers are added is the twentieth, which tries it again.
  for (int i = 0; i < 19; ++i) refresh_all();
  EXPECT_EQ(count(0x62), 6);
  a->always[0x62] = ddc::Pair{30, 100};
  a->always[0x8D] = ddc::Pair{3, 2};  // not a mute value
  EXPECT_TRUE(refresh_all());
  EXPECT_TRUE(logs.contains("[MonitorControl] 2 vcp 0x62 yeniden cevap verdi, yoklamaya alindi"));
  EXPECT_EQ(cached("2")->volume, (ddc::Pair{30, 100}));
  EXPECT_FALSE(cached("2")->mute.has_value());
  a->always[0x8D] = ddc::Pair{1, 2};
  // The value 3 was left out of the readings but did not take the code out of polling, as the very
  // next cycle picks up the valid 1.
  EXPECT_TRUE(refresh_all());
  EXPECT_EQ(cached("2")->mute, (ddc::Pair{1, 2}));

  // A maximum of 0 is no answer, and a brightness failure never counts.
  auto b = display(kB, ddc::Pair{5, 0});
  refresh_all();
  EXPECT_FALSE(cached("3").has_value());
  std::lock_guard lock(parts().probes.mutex);
  // Strikes are counted per display and code. Brightness has no entry even though it just failed,
  // so it can't be excluded and the display keeps being asked.
  EXPECT_FALSE(parts().probes.value.strikes.contains({"3", 0x10}));
}

// A sleeping display is not read, and the unchanged read count proves it. Its entry stays, in
// contrast to that of an unplugged display, so the view can still show 40 of 100 as 0.4 beside the
// status.
TEST_F(MonitorControl, AsleepDisplaysKeepTheirReadingsUnread) {
  auto a = display(kA, ddc::Pair{40, 100});
  refresh_all();
  {
    std::lock_guard lock(env->mutex);
    env->active_list.clear();
    env->asleep_list = {kA};
  }
  const auto reads = a->read_log.size();
  EXPECT_FALSE(refresh_all());
  EXPECT_EQ(a->read_log.size(), reads);
  auto view = MONITOR_CONTROL.controls();
  ASSERT_EQ(view->rows.size(), 1u);
  EXPECT_EQ(view->rows[0].status, "asleep");
  ASSERT_EQ(view->rows[0].sliders.size(), 1u);
  EXPECT_FLOAT_EQ(view->rows[0].sliders[0].level, 0.4f);
}

TEST_F(MonitorControl, BackendScalesByTheCeilingAndUpdatesTheCacheAfterAWrite) {
  auto a = display(kA, ddc::Pair{25, 100});
  auto b = display(kB, ddc::Pair{1, 10});
  refresh_all();
  DdcBackend backend;
  ASSERT_TRUE(backend.set(kB, monitors::Control::Brightness, 0.25f));
  ASSERT_TRUE(backend.set(kB, monitors::Control::Brightness, 0.125f));
  // Levels are scaled to the display's own maximum and rounded: 0.25 of 10 is 2.5 and is written
  // as 3, 0.125 of 10 is 1.25 and is written as 1.
  EXPECT_EQ(b->writes, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x10, 3}, {0x10, 1}}));
  EXPECT_EQ(cached("3")->brightness, (ddc::Pair{1, 10}));

  ASSERT_TRUE(runtime::setting_set("monitor-control", "brightnessCeiling", nlohmann::json{{"Monitor A", 50}}));
  EXPECT_EQ(a->writes.back(), (std::pair<std::uint8_t, std::uint16_t>{0x10, 50})) << "the new ceiling is written";
  EXPECT_EQ(events, 1);
  // The level is relative to the ceiling. The cached 50 of 100 under a ceiling of 50 percent is
  // 1.0, and the 25 of 100 put in below is 0.5.
  EXPECT_FLOAT_EQ(backend.controls(kA)[0].level, 1.0f);
  {
    std::lock_guard lock(parts().cache.mutex);
    parts().cache.value["2"].brightness = ddc::Pair{25, 100};
  }
  EXPECT_FLOAT_EQ(backend.controls(kA)[0].level, 0.5f);
  // The same ceiling written as a fraction changes nothing.
  ASSERT_TRUE(runtime::setting_set("monitor-control", "brightnessCeiling", nlohmann::json{{"Monitor A", 50.0}}));
  // The count stands still, so ceilings are compared by their numeric value here, although 50 and
  // 50.0 are different JSON values.
  EXPECT_EQ(events, 1);
  // Removing it writes the full range.
  ASSERT_TRUE(runtime::setting_set("monitor-control", "brightnessCeiling", nlohmann::json::object()));
  EXPECT_EQ(a->writes.back(), (std::pair<std::uint8_t, std::uint16_t>{0x10, 100}));
  EXPECT_EQ(events, 2);

  // No cached pair: the maximum is read, and a maximum of 0 stores nothing.
  b->always[0x62] = ddc::Pair{0, 0};
  EXPECT_EQ(backend.set(kB, monitors::Control::Volume, 0.5f).error(), "bu ekranda ayarlanamiyor");
  EXPECT_FALSE(cached("3")->volume.has_value());
  // Display "1" has no script, so the environment opens no link for it.
  EXPECT_EQ(backend.set({"1", "", true}, monitors::Control::Brightness, 0.5f).error(), "ekran DDC/CI hatti acilamadi");
  EXPECT_EQ(backend.set_muted({"1", "", true}, true).error(), "bu ekranda sessiz yok");
  EXPECT_EQ(backend.set_muted(kB, true).error(), "bu ekranda sessiz yok");
  b->write_error = "ddc yazilamadi (0x5)";
  EXPECT_EQ(backend.set(kB, monitors::Control::Brightness, 0.9f).error(), "ddc yazilamadi (0x5)");
  // The cache is updated after the write has succeeded. Were it done before, the slider would show
  // 0.9 while the display still stood at 1 of 10.
  EXPECT_EQ(cached("3")->brightness, (ddc::Pair{1, 10})) << "a failed write keeps the cache";

  ASSERT_TRUE(MONITOR_CONTROL.installer()->remove());
  // From here on the marker is gone. Queries give empty results and changes give an error, even
  // for a display that was usable a moment ago.
  EXPECT_TRUE(backend.controls(kA).empty());
  EXPECT_EQ(backend.muted(kA), std::nullopt);
  EXPECT_EQ(backend.set(kA, monitors::Control::Brightness, 0.5f).error(), "Monitor Control etkin degil");
  EXPECT_EQ(backend.set_muted(kA, true).error(), "Monitor Control etkin degil");
}

TEST(Ceilings, ParsingAndKeys) {
  // Percentages become fractions with a floor of 0.05, so 3 and -4 both give 0.05 and no ceiling
  // can take a display to black. Values of 100 or more limit nothing and are left out, as is the
  // string "60".
  const auto m = parse_ceilings(nlohmann::json::parse(R"({"A":60,"B":3,"C":100,"D":250,"E":"60","F":-4,"G":99.5})"));
  EXPECT_EQ(m, (std::map<std::string, float>{{"A", 0.6f}, {"B", 0.05f}, {"F", 0.05f}, {"G", 0.995f}}));
  EXPECT_TRUE(parse_ceilings(nlohmann::json::array()).empty());
  EXPECT_EQ(ceiling_key({"4", "", false}), "4");
  EXPECT_EQ(ceiling_key({"4", "Monitor A", false}), "Monitor A");
}

// The status follows the polling: "reading" before the first cycle, "noResponse" after a silent
// one, and none once the display has answered. Volume and mute are never scripted, so brightness
// is the single slider.
TEST_F(MonitorControl, ControlsViewRowsAndCells) {
  auto a = display(kA, std::nullopt);
  env->details["2"] = {2560, 1440, platform::DisplayConnector::hdmi};
  auto status = [&] { return MONITOR_CONTROL.controls()->rows.at(0).status; };
  EXPECT_EQ(status(), "reading");
  refresh_all();
  EXPECT_EQ(status(), "noResponse");
  a->always[ddc::kBrightness] = ddc::Pair{50, 100};
  refresh_all();
  const auto row = MONITOR_CONTROL.controls()->rows.at(0);
  EXPECT_EQ(row.status, std::nullopt);
  ASSERT_EQ(row.sliders.size(), 1u);
  EXPECT_EQ(row.sliders[0].code, "brightness");
  std::vector<std::string> codes;
  for (const auto& c : row.info) codes.push_back(c.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"link", "resolution", "response", "ceiling"}));
  EXPECT_EQ(row.info[0].value, "hdmi");
  EXPECT_EQ(row.info[3].value, 100);
  // Without display details and without a reading just the ceiling cell remains, as it needs
  // neither.
  EXPECT_EQ(info_cells(std::nullopt, std::nullopt, 0.6f).size(), 1u);

  // The row shows the stored 3 as it is, while parse_ceilings() would raise it to 5 percent for
  // use. A display without an entry shows 100.
  const auto rows = MONITOR_CONTROL.setting_rows("brightnessCeiling", nlohmann::json{{"Monitor A", 3}});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).id, "Monitor A");
  EXPECT_EQ(rows->at(0).level, 3);
  EXPECT_EQ(MONITOR_CONTROL.setting_rows("brightnessCeiling", nlohmann::json::object())->at(0).level, 100);
  EXPECT_EQ(MONITOR_CONTROL.setting_rows_empty("brightnessCeiling"), "noDisplay");
  EXPECT_EQ(MONITOR_CONTROL.setting_rows_empty("hotkeys"), std::nullopt);

  // The display never answered the volume code, so the backend's error comes back under the
  // module's own error code.
  EXPECT_EQ(MONITOR_CONTROL.set_control("2", "volume", 0.5).error().code(), "module:control_failed");
  ASSERT_TRUE(MONITOR_CONTROL.set_control("2", "brightness", 0.5));
  EXPECT_EQ(cached("2")->brightness, (ddc::Pair{50, 100}));
}

// Install runs a cycle itself, so the readings are there without waiting for the poller, and
// announces the change once. Remove clears the cache, so a later install can't start with old
// readings.
TEST_F(MonitorControl, InstallReadsAtOnceAndRemoveForgets) {
  display(kA, ddc::Pair{10, 100});
  ASSERT_TRUE(MONITOR_CONTROL.installer()->install());
  EXPECT_TRUE(cached("2").has_value());
  EXPECT_EQ(events, 1);
  ASSERT_TRUE(MONITOR_CONTROL.installer()->remove());
  EXPECT_FALSE(cached("2").has_value());
  EXPECT_EQ(MONITOR_CONTROL.controls(), std::nullopt);
  EXPECT_EQ(MONITOR_CONTROL.setting_rows_empty("brightnessCeiling"), "inactive");
}

TEST_F(MonitorControl, RecordActions) {
  using K = api::ModuleError::Kind;
  ASSERT_TRUE(MONITOR_CONTROL.action("record:volumeUp"));
  EXPECT_EQ(hotkeys::recording(), hotkeys::KeyAction::VolumeUp);
  // Action names are matched exactly: the case counts, the prefix is required and an empty name is
  // refused. None of these attempts may disturb the recording started above.
  for (const char* bad : {"record:VolumeUp", "record:", "volumeUp"}) {
    EXPECT_EQ(MONITOR_CONTROL.action(bad).error().kind, K::Unsupported) << bad;
  }
  ASSERT_TRUE(MONITOR_CONTROL.action("record:cancel"));
  EXPECT_EQ(hotkeys::recording(), std::nullopt);
}

// ---- Keys

using hotkeys::Hotkey;

TEST_F(MonitorControl, KeysAreSwallowedOnlyWhenTheyAreOurs) {
  hotkeys::reload();
  display(kA, ddc::Pair{40, 100});
  refresh_all();
  // The layer decides on its own picture of the displays, so it has to be synced after each
  // refresh before a key can see the new readings.
  monitors::sync();
  const auto volume_up = Hotkey::sys_key(1000, "F12");
  EXPECT_FALSE(hotkeys::on_key(volume_up)) << "the display gives no volume";
  env->links["2"]->always[0x62] = ddc::Pair{20, 100};
  refresh_all();
  monitors::sync();
  // True means the key is swallowed. It is the same key that was left to the system above, and the
  // one difference is that the display now answers the volume code.
  EXPECT_TRUE(hotkeys::on_key(volume_up));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(std::get<hotkeys::Job::Volume>(jobs[0].what).action, "up");

  log::testing::CaptureLogs logs;
  EXPECT_FALSE(hotkeys::on_key(Hotkey::sys_key(144, "F2")));  // no display under the pointer
  EXPECT_TRUE(logs.contains("[Tuslar] parlaklik tusu: hedef yok (kip Cursor), sisteme birakildi"));
  host->cursor = "2";
  EXPECT_TRUE(hotkeys::on_key(Hotkey::sys_key(144, "F2")));
  // The plan maps a display id to its target level. The sum is made in float and widened
  // afterwards, as the exact comparison would fail against 0.46 computed in double.
  EXPECT_EQ(std::get<hotkeys::Job::Brightness>(jobs.back().what).plan, (monitors::Plan{{"2", double(0.4f + 0.06f)}}));

  // An override with modifiers; the media key no longer matches.
  ASSERT_TRUE(runtime::setting_set("monitor-control", "hotkeys",
                                   nlohmann::json::parse(R"({"volumeUp":{"code":40,"sys":false,"mods":["ctrl","alt"],"name":"K"}})")));
  jobs.clear();
  // The order of the modifiers doesn't matter but their set must be equal. One missing or one
  // extra leaves the key to the system, which is why a single job is expected from these four
  // presses.
  EXPECT_TRUE(hotkeys::on_key(Hotkey::key(40, {"alt", "ctrl"}, "K")));
  EXPECT_FALSE(hotkeys::on_key(Hotkey::key(40, {"ctrl"}, "K")));
  EXPECT_FALSE(hotkeys::on_key(Hotkey::key(40, {"ctrl", "alt", "shift"}, "K")));
  EXPECT_FALSE(hotkeys::on_key(volume_up));
  EXPECT_EQ(jobs.size(), 1u);

  ASSERT_TRUE(runtime::setting_set("monitor-control", "hotkeysEnabled", false));
  EXPECT_FALSE(hotkeys::on_key(Hotkey::key(40, {"alt", "ctrl"}, "K")));
  EXPECT_TRUE(MONITOR_CONTROL.health().empty());
}

// on_key() just queues the outcome of a recording, and run_job() then ends it or stores the
// binding. Esc cancels even with Shift held.
TEST_F(MonitorControl, RecordingSwallowsEveryKeyAndStoresOverrides) {
  hotkeys::start_recording(hotkeys::KeyAction::VolumeUp);
  EXPECT_TRUE(hotkeys::on_key(Hotkey::key(53, {"shift"}, "Esc")));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<hotkeys::Job::Cancel>(jobs[0].what));
  hotkeys::run_job(std::move(jobs[0]));
  EXPECT_EQ(hotkeys::recording(), std::nullopt);

  hotkeys::start_recording(hotkeys::KeyAction::Mute);
  EXPECT_TRUE(hotkeys::on_key(Hotkey::key(40, {"ctrl"}, "K")));
  hotkeys::run_job(std::move(jobs.back()));
  // The JSON object sorts its members, so the text is the same whatever order they were set in.
  EXPECT_EQ(runtime::setting_value("monitor-control", "hotkeys")->dump(),
            R"({"mute":{"code":40,"mods":["ctrl"],"name":"K","sys":false}})");
  // The default key again removes the override.
  hotkeys::start_recording(hotkeys::KeyAction::Mute);
  EXPECT_TRUE(hotkeys::on_key(Hotkey::sys_key(1007, "F10")));
  hotkeys::run_job(std::move(jobs.back()));
  EXPECT_EQ(runtime::setting_value("monitor-control", "hotkeys")->dump(), "{}");
}

// The override gives mute the key that volumeUp has by default, so the two rows point at each
// other. "VolumeUp" differs in case from the action's name and is ignored; had it counted,
// volumeUp would have left F12 and there would be no duplicate.
TEST(HotkeyRows, DuplicatesNoteEachOtherAndBadMembersAreIgnored) {
  const auto value = nlohmann::json::parse(
      R"({"mute":{"code":1000,"sys":true,"mods":[],"name":"F12"},"VolumeUp":{"code":1,"sys":false,"mods":[],"name":"S"},)"
      R"("volumeDown":{"code":"x"}})");
  const auto rows = hotkeys::rows(hotkeys::overrides_of(value), hotkeys::defaults(), hotkeys::KeyAction::BrightnessUp);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].status, "recording");
  EXPECT_EQ(rows[2].note, "duplicate");
  EXPECT_EQ(rows[2].note_ref, "volumeUp");
  EXPECT_EQ(rows[4].note_ref, "mute");
  EXPECT_EQ(rows[3].keys.at(0).text, "F11") << "an unparsable binding keeps the default";
  EXPECT_EQ(rows[3].keys.at(0).icon, "volume1");
  EXPECT_EQ(rows[0].kind_code, "sunMedium");
  const auto chips = hotkeys::chips(hotkeys::KeyAction::Mute, Hotkey::key(40, {"meta", "alt"}, "K"));
  std::vector<std::string> texts;
  for (const auto& c : chips) texts.push_back(c.text);
  // Modifiers are shown in a fixed order, Option before Cmd, although the binding lists them the
  // other way round.
  EXPECT_EQ(texts, (std::vector<std::string>{"Option", "Cmd", "K"}));
}

}  // namespace
}  // namespace talvenor::modules::monitor_control
