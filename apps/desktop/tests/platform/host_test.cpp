// Host actions, battery, backlight and volume over fixtures and in-memory
// outputs; nothing here touches the machine's own power or audio.
#include <gtest/gtest.h>

#include <fstream>

#include "monitors/monitors.h"
#include "input/host_messages.h"
#include "platform/displays.h"
#include "platform/host.h"
#include "platform/host_recording.h"
#include "platform/recording.h"
#include "platform/tool.h"
#include "process.h"

namespace talvenor::platform {
namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(HostActions, VocabularyAndCheck) {
  EXPECT_EQ(host_actions_json(),
            R"({"power":["sleep","lock","shutdown","restart","logout","wake","screenOff","screenOn","closeAll"],)"
            R"("system":["missionControl","appExpose","showDesktop","spacePrev","spaceNext","launchpad","spotlight"]})");
  EXPECT_TRUE(ensure_action(wire::kPowerActions, "sleep"));
  EXPECT_EQ(ensure_action(wire::kPowerActions, "Sleep").error(), "desteklenmeyen eylem: Sleep");
  RecordingPlatform input;
  std::vector<std::vector<std::string>> woken;  // the input's events when told
  LinuxHostSystem linux_host(input, nullptr, [&] { woken.push_back(input.events()); });
  EXPECT_EQ(linux_host.power_action("Sleep").error(), "bilinmeyen power action: Sleep");
  EXPECT_EQ(linux_host.system_action("dock").error(), "bilinmeyen system action: dock");
  EXPECT_EQ(linux_host.brightness_action("max").error(), "unknown brightness action: max");
  // Shortcuts go to the input backend only; wake tells its listener before
  // the backend declares the activity.
  ASSERT_TRUE(linux_host.system_action("showDesktop"));
  EXPECT_TRUE(woken.empty());
  ASSERT_TRUE(linux_host.power_action("wake"));
  EXPECT_EQ(woken, (std::vector<std::vector<std::string>>{{"key 2 meta"}}));
  EXPECT_EQ(input.events(), (std::vector<std::string>{"key 2 meta", "activity"}));
  // Without a listener the wake still reaches the backend.
  RecordingPlatform alone;
  ASSERT_TRUE(LinuxHostSystem(alone).power_action("wake"));
  EXPECT_EQ(alone.events(), (std::vector<std::string>{"activity"}));
}

TEST(HostActions, ToolsAreCheckedForStartAndExit) {
  EXPECT_TRUE(run_tool({"true"}));
  auto out = run_tool({"printf", "a b"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "a b");
  auto failed = run_tool({"sh", "-c", "echo nope >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sh error: exit 3: nope");
  EXPECT_EQ(run_tool({"talvenor-no-such-tool"}).error(),
            "talvenor-no-such-tool error: No such file or directory");
}

TEST(HostActions, VolumeSteps) {
  struct Case {
    const char* action;
    std::optional<double> start, level, expect;
  };
  const Case cases[] = {
      {"up", 0.97, std::nullopt, 1.0},   {"down", 0.03, std::nullopt, 0.0},
      {"up", 0.5, std::nullopt, 0.56},   {"set", 0.2, std::nullopt, 0.5},
      {"set", 0.2, 1.7, 1.0},            {"set", 0.2, -0.4, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    MemoryOutputs out;
    out.default_id = "7";
    out.devices["7"].level = c.start;
    ASSERT_TRUE(volume_action(out, c.action, c.level));
    EXPECT_NEAR(*out.devices["7"].level, *c.expect, 1e-9);
  }
  MemoryOutputs out;
  EXPECT_EQ(volume_action(out, "up", {}).error(), "ses cikisi yok");
  out.default_id = "7";
  EXPECT_EQ(volume_action(out, "loud", {}).error(), "unknown volume action: loud");
  EXPECT_EQ(volume_action(out, "up", {}).error(), "bu cikisin ses duzeyi ayarlanamiyor");
  // An unreadable mute state mutes.
  ASSERT_TRUE(volume_action(out, "mute", {}));
  EXPECT_EQ(out.devices["7"].muted, true);
  ASSERT_TRUE(volume_action(out, "mute", {}));
  EXPECT_EQ(out.devices["7"].muted, false);

  out.devices["7"].level = 0.495;
  EXPECT_EQ(volume_status(out)->level, 50u);
  out.devices["7"].level = 0.494;
  EXPECT_EQ(volume_status(out)->level, 49u);
  out.devices["7"].level = std::nullopt;
  EXPECT_FALSE(volume_status(out)->level);
}

TEST(HostActions, BatteryFromPowerSupplies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<BatteryInfo> expect;
  };
  const Case cases[] = {
      {"on mains",
       {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/capacity", "85"},
        {"BAT0/status", "Discharging"}},
       BatteryInfo{85, true}},
      {"on battery",
       {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/capacity", "+7"},
        {"BAT0/status", "Discharging"}},
       BatteryInfo{7, false}},
      {"desktop", {{"AC/type", "Mains"}, {"AC/online", "1"}}, std::nullopt},
      {"a mouse's battery",
       {{"hid/type", "Battery"}, {"hid/scope", "Device"}, {"hid/capacity", "50"}}, std::nullopt},
      {"capacity 256", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "256"}}, std::nullopt},
      {"capacity n/a", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "n/a"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const auto& [path, text] : c.files) write(dir.path() / path, text);
    EXPECT_EQ(read_battery(dir.path()), c.expect);
  }
  EXPECT_FALSE(read_battery("/nonexistent/power_supply"));
}

TEST(HostActions, BacklightSteps) {
  test::TempDir dir;
  EXPECT_EQ(step_backlight(dir.path(), true).error(), "parlaklik arayuzu yok");
  write(dir.path() / "intel_backlight/max_brightness", "1000");
  write(dir.path() / "intel_backlight/brightness", "950");
  ASSERT_TRUE(step_backlight(dir.path(), true));
  EXPECT_EQ(read(dir.path() / "intel_backlight/brightness"), "1000");
  write(dir.path() / "intel_backlight/brightness", "30");
  ASSERT_TRUE(step_backlight(dir.path(), false));
  EXPECT_EQ(read(dir.path() / "intel_backlight/brightness"), "0");
}

class Messages : public ::testing::Test {
 protected:
  RecordingPlatform input;
  Platform platform{input};
  RecordingHostSystem system;
  MemoryOutputs outputs;
  input::HostMessages host{platform, system, &outputs};

  input::Outcome run(const char* json) {
    auto m = wire::read_client_message(json);
    EXPECT_TRUE(m) << json;
    auto out = host.handle(*m);
    EXPECT_TRUE(out) << json;
    return out ? *out : input::Outcome{};
  }
};

TEST_F(Messages, ActionsAreCheckedBeforeTheyRun) {
  EXPECT_EQ(run(R"({"type":"power","action":"reboot"})").error(), "desteklenmeyen eylem: reboot");
  EXPECT_EQ(run(R"({"type":"systemAction","action":"exposé"})").error(),
            "desteklenmeyen eylem: exposé");
  EXPECT_TRUE(system.actions.empty());
  system.failures["power sleep"] = "loginctl error: exit 1: denied";
  EXPECT_EQ(run(R"({"type":"power","action":"sleep"})").error(), "loginctl error: exit 1: denied");
  ASSERT_TRUE(run(R"({"type":"power","action":"lock"})"));
  ASSERT_TRUE(run(R"({"type":"systemAction","action":"spaceNext"})"));
  ASSERT_TRUE(run(R"({"type":"brightness","action":"up"})"));
  EXPECT_EQ(system.actions,
            (std::vector<std::string>{"power lock", "system spaceNext", "brightness up"}));
  EXPECT_EQ(run(R"({"type":"volume","action":"set","level":0.3})").error(), "ses cikisi yok");
}

TEST_F(Messages, StatusReplyAndSignature) {
  auto out = run(R"({"type":"getStatus"})");
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out,
            R"({"battery":null,"monitors":[],"muted":false,"naturalScroll":false,"nowPlaying":null,)"
            R"("os":"linux","output":null,"outputs":[],"type":"status","volume":0})");
  outputs.default_id = "3";
  outputs.devices["3"] = {0.424, true};
  system.battery_value = BatteryInfo{61, true};
  auto second = host.status_reply();
  EXPECT_EQ(second,
            R"({"battery":{"percent":61,"charging":true},"monitors":[],"muted":true,)"
            R"("naturalScroll":false,"nowPlaying":null,"os":"linux","output":null,"outputs":[],)"
            R"("type":"status","volume":42})");
  // Volume and mute do not change the signature; the outputs and the track do.
  auto a = nlohmann::json::parse(**out);
  auto b = nlohmann::json::parse(second);
  EXPECT_EQ(input::status_controls_signature(a), input::status_controls_signature(b));
  EXPECT_EQ(input::status_controls_signature(a), "null|[]|[]|null");
  b["nowPlaying"] = {{"seq", 4}, {"title", "x"}};
  EXPECT_EQ(input::status_controls_signature(b), "null|[]|[]|4");
  EXPECT_EQ(input::status_controls_signature(nlohmann::json::object()), "null|null|null|null");
}

TEST(AudioOutputs, TheStatusShowsThemAndAViewerChoosesOne) {
  RecordingPlatform input;
  Platform platform{input};
  RecordingHostSystem system;
  MemoryOutputs outputs;
  outputs.listed = {{"3", "Speakers", OutputKind::Builtin}, {"8", "Monitor A", OutputKind::Display}};
  outputs.devices["3"] = {0.5, false};
  outputs.devices["8"] = {std::nullopt, std::nullopt};
  outputs.default_id = "3";
  monitors::ViewerControls controls(
      std::make_shared<monitors::Layer>(monitors::platform_host(std::make_shared<Displays>(nullptr), &outputs), monitors::Hooks{}));
  input::HostMessages host{platform, system, &outputs, &controls, nullptr, &controls};
  auto status = [&] { return nlohmann::json::parse(host.status_reply()); };
  auto run = [&](const char* json) { return host.handle(*wire::read_client_message(json)).value(); };

  EXPECT_EQ(status()["outputs"].dump(),
            R"([{"active":true,"id":"3","kind":"builtin","name":"Speakers"},)"
            R"({"active":false,"id":"8","kind":"display","name":"Monitor A"}])");
  EXPECT_EQ(status()["output"].dump(),
            R"({"canMute":true,"id":"3","kind":"builtin","muted":false,"name":"Speakers",)"
            R"("volume":{"canMute":true,"level":0.5,"muted":false,"state":"value"}})");

  const auto before = input::status_controls_signature(status());
  ASSERT_TRUE(run(R"({"type":"audioOutput","id":"8"})"));
  EXPECT_EQ(outputs.default_id, "8");
  EXPECT_NE(input::status_controls_signature(status()), before);
  // A display's sound without a level of its own needs the monitor module;
  // nothing says whether it is muted.
  EXPECT_EQ(status()["output"].dump(),
            R"({"canMute":false,"id":"8","kind":"display","muted":false,"name":"Monitor A",)"
            R"("volume":{"canMute":false,"item":{"key":"monitor-control","name":"Monitor Control"},)"
            R"("muted":false,"state":"requires"}})");
  outputs.listed[1].kind = OutputKind::Headphones;
  EXPECT_EQ(status()["output"]["volume"].dump(), R"({"canMute":false,"muted":false,"state":"fixed"})");

  EXPECT_EQ(run(R"({"type":"audioOutput","id":"+3"})").error(), "ses cikisi yok: +3");
  EXPECT_EQ(outputs.default_id, "8");
  outputs.default_id.reset();
  EXPECT_EQ(status()["output"], nullptr);
  EXPECT_EQ(status()["outputs"][0]["active"], false);
  EXPECT_EQ(status()["outputs"][1]["active"], false);
}

}  // namespace
}  // namespace talvenor::platform
