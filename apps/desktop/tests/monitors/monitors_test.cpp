// The control layer over a scripted host (displays, default output, volume
// status, pointer) and scripted backends standing in for DDC/CI.
#include "monitors/monitors.h"

#include <gtest/gtest.h>

#include <map>

#include "talvenor/log/testing.h"

namespace talvenor::monitors {
namespace {

using platform::Display;
using platform::Output;
using platform::OutputKind;

// The fields are read on every call, so a test can change the host halfway and the next call sees
// it. The setters write to the same fields, which lets a test read back what the layer did.
class FakeHost final : public Host {
 public:
  std::vector<Display> list;
  std::optional<platform::VolumeStatus> status;  // none: unreadable
  std::vector<Output> outs;
  std::optional<std::string> default_id;
  std::map<std::string, double> panel;  // display id -> brightness
  std::vector<std::string> system_calls;
  std::optional<std::string> cursor, main, focused;

  std::vector<Display> displays() override { return list; }
  // Three cases matter to the layer: no status at all, a status without a level, and a status with
  // one. Just the last means that the system controls the volume itself.
  std::expected<platform::VolumeStatus, std::string> volume_status() override {
    if (!status) return std::unexpected(std::string("ses cikisi yok"));
    return *status;
  }
  std::optional<std::string> default_output_id() override { return default_id; }
  std::optional<Output> describe_output(const std::string& id) override {
    for (const auto& o : outs) {
      if (o.id == id) return o;
    }
    return std::nullopt;
  }
  std::vector<Output> outputs() override { return outs; }
  // Any id is accepted here, so refusing an unknown output has to come from the layer.
  platform::Result set_default_output(const std::string& id) override {
    default_id = id;
    return {};
  }
  // Only the action's name is kept. The tests check whether the system path was taken, not the
  // level passed along.
  platform::Result system_volume_action(std::string_view action, std::optional<double>) override {
    system_calls.emplace_back(action);
    return {};
  }
  // A display without an entry in panel has no readable brightness, which is different from a
  // brightness of zero.
  std::optional<double> panel_brightness(const Display& d) override {
    auto it = panel.find(d.id);
    return it == panel.end() ? std::nullopt : std::optional(it->second);
  }
  platform::Result set_panel_brightness(const Display& d, double level) override {
    panel[d.id] = level;
    return {};
  }
  std::optional<std::string> cursor_display() override { return cursor; }
  std::optional<std::string> main_display() override { return main; }
  std::optional<std::string> focused_display() override { return focused; }
};

// An external display's controls, as a DDC/CI backend would report them.
class FakeDdc final : public Backend {
 public:
  // An empty field means that the display lacks that control. An empty muted means that it cannot
  // be muted at all, while false means that it can and is not.
  struct Entry {
    std::optional<float> brightness, volume;
    std::optional<bool> muted;
  };
  std::map<std::string, Entry> entries;
  // Writes in the order they arrive, as "id control level". std::to_string prints six decimals,
  // hence texts such as "2 volume 0.440000".
  std::vector<std::string> writes;

  std::vector<Reading> controls(const Display& d) override {
    std::vector<Reading> out;
    auto it = entries.find(d.id);
    // A built-in display reports nothing here even if it has an entry, so its brightness has to
    // come from the host's panel.
    if (d.builtin || it == entries.end()) return out;
    if (it->second.brightness) out.push_back({Control::Brightness, *it->second.brightness});
    if (it->second.volume) out.push_back({Control::Volume, *it->second.volume});
    return out;
  }
  // Setting a level leaves muted alone, so unmuting shows up in writes as a separate step made by
  // the layer.
  platform::Result set(const Display& d, Control c, float level) override {
    writes.push_back(d.id + " " + std::string(wire(c)) + " " + std::to_string(level));
    auto& e = entries[d.id];
    (c == Control::Brightness ? e.brightness : e.volume) = level;
    return {};
  }
  std::optional<bool> muted(const Display& d) override {
    auto it = entries.find(d.id);
    return it == entries.end() ? std::nullopt : it->second.muted;
  }
  platform::Result set_muted(const Display& d, bool m) override {
    auto it = entries.find(d.id);
    // A display without a mute fails before anything is logged, so writes holds successful mutes
    // only.
    if (it == entries.end() || !it->second.muted) return std::unexpected(std::string("bu ekranda sessiz yok"));
    writes.push_back(d.id + " mute " + (m ? "1" : "0"));
    it->second.muted = m;
    return {};
  }
};

class Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<FakeHost>();
    ddc = std::make_shared<FakeDdc>();
    // The external display is listed first on purpose: the built-in one can come first in the
    // result only if the layer reorders them.
    host->list = {{"2", "Monitor A", false}, {"1", "", true}};
    host->panel["1"] = 0.75;
    // 0.5, 0.25 and the panel's 0.75 are exact in binary, so they survive the step between float
    // and double and can be compared as text.
    ddc->entries["2"] = {0.5f, 0.25f, false};
    host->outs = {{"10", "Built-in Audio", OutputKind::Builtin}, {"11", "HDMI Audio", OutputKind::Display}};
    host->default_id = "11";
    // The status is readable but has no level, as with an output whose volume the system cannot
    // set. This is what makes the layer look for a speaker display.
    host->status = platform::VolumeStatus{std::nullopt, false};
    Hooks hooks;
    // The hooks read the fixture when they are called, so a test can flip installed after the
    // layer has been built.
    hooks.module_installed = [this] { return installed; };
    hooks.emit_changed = [this] { ++events; };
    layer = std::make_unique<Layer>(host, std::move(hooks), std::vector<std::shared_ptr<Backend>>{ddc});
  }

  std::shared_ptr<FakeHost> host;
  std::shared_ptr<FakeDdc> ddc;
  std::unique_ptr<Layer> layer;
  bool installed = true;
  int events = 0;
};

TEST_F(Monitors, MonitorsJsonOrdersBuiltinFirstAndShowsTheSpeakerVolume) {
  // The text pins the order of the displays, the built-in one first, and shows that it gets no
  // volume control.
  EXPECT_EQ(layer->monitors_json(platform::VolumeStatus{std::nullopt, false}).dump(),
            R"([{"builtin":true,"controls":{"brightness":{"level":0.75,"state":"value"}},"id":"1","name":""},)"
            R"({"builtin":false,"controls":{"brightness":{"level":0.5,"state":"value"},)"
            R"("volume":{"level":0.25,"state":"value"}},"id":"2","name":"Monitor A"}])");
  // A readable system level: no display carries the volume.
  EXPECT_FALSE(layer->monitors_json(platform::VolumeStatus{40, false})[1]["controls"].contains("volume"));

  // Without the module, an unclaimed external display asks for it, while the
  // controllable list leaves it out.
  installed = false;
  ddc->entries.clear();
  // The external display with no backend reading offers the module for its brightness, while the
  // built-in one keeps working through the host.
  EXPECT_EQ(layer->monitors_json(std::nullopt)[1]["controls"].dump(),
            R"({"brightness":{"item":{"key":"monitor-control","name":"Monitor Control"},"state":"requires"}})");
  ASSERT_EQ(layer->controllable().size(), 1u);
  EXPECT_TRUE(layer->controllable()[0].display.builtin);
}

TEST_F(Monitors, OutputJsonCases) {
  // The system gives a level.
  auto o = layer->output_json(platform::VolumeStatus{40, true});
  // The system's 40 percent becomes the float 0.4, and widening that to double gives
  // 0.4000000059604645. The mute appears both on the output and inside its volume.
  EXPECT_EQ(o.dump(), R"({"canMute":true,"id":"11","kind":"display","muted":true,"name":"HDMI Audio",)"
                      R"("volume":{"canMute":true,"level":0.4000000059604645,"muted":true,"state":"value"}})");
  // No level: the speaker display's level and its mute.
  ddc->entries["2"].muted = true;
  // With no level from the system, level and mute are both taken from display 2, so its true wins
  // over the false in the status.
  o = layer->output_json(platform::VolumeStatus{std::nullopt, false});
  EXPECT_EQ(o["volume"]["level"], 0.25);
  EXPECT_EQ(o["muted"], true);
  EXPECT_EQ(o["canMute"], true);
  // No display volume: fixed with the module, requires without it.
  ddc->entries["2"] = {0.5f, std::nullopt, std::nullopt};
  o = layer->output_json(std::nullopt);
  EXPECT_EQ(o["volume"]["state"], "fixed");
  EXPECT_EQ(o["canMute"], false);
  installed = false;
  EXPECT_EQ(layer->output_json(std::nullopt)["volume"]["state"], "requires");
  // The built-in output belongs to no external display, so the module could not help: its volume
  // is fixed even when the module is not installed.
  host->default_id = "10";
  EXPECT_EQ(layer->output_json(std::nullopt)["volume"]["state"], "fixed");
  // No default output.
  host->default_id.reset();
  // Without a default output the result is a JSON null and not an object with empty fields, and no
  // entry of the output list is marked active.
  EXPECT_TRUE(layer->output_json(std::nullopt).is_null());
  for (const auto& entry : layer->outputs_json()) EXPECT_EQ(entry["active"], false);
}

TEST_F(Monitors, SpeakerDisplayByNameOrTheOnlyExternalOne) {
  EXPECT_EQ(layer->speaker_display_id(), "2");  // "HDMI Audio" names no display, but it is the only one
  host->list.push_back({"3", "Studio", false});
  // With two external displays and a name that matches neither, the layer gives no answer instead
  // of guessing.
  EXPECT_EQ(layer->speaker_display_id(), std::nullopt);
  // The match ignores case and extra text: "STUDIO (HDMI)" contains the display name "Studio".
  host->outs[1].name = "STUDIO (HDMI)";
  EXPECT_EQ(layer->speaker_display_id(), "3");
  // Once the system gives a level it owns the volume, so there is no speaker display even though
  // the name still matches.
  host->status = platform::VolumeStatus{50, false};
  EXPECT_EQ(layer->speaker_display_id(), std::nullopt);
  EXPECT_EQ(wanted_controls_for({"3", "Studio", false}, "3"), (std::vector<Control>{Control::Brightness, Control::Volume}));
  // A built-in display wants no external controls, even when it is passed as the speaker display.
  EXPECT_TRUE(wanted_controls_for({"1", "", true}, "1").empty());
}

TEST_F(Monitors, SetChecksNamesDisplaysAndTheSpeakerClampsAndUnmutesFirst) {
  // Control names are case-sensitive: the capital letter alone makes this one unknown.
  EXPECT_EQ(layer->set("2", "Brightness", 0.5).error(), "bilinmeyen kontrol: Brightness");
  EXPECT_EQ(layer->set("9", "brightness", 0.5).error(), "ekran yok: 9");
  EXPECT_EQ(layer->set("1", "volume", 0.5).error(), "bu ekranin sesi buradan ayarlanmaz: 1");
  // The three refused calls raised no change event.
  EXPECT_EQ(events, 0);
  // Levels are clamped to 0..1 and not refused: -0.2 is written as 0 and 1.7 as 1, as the list of
  // writes below shows.
  ASSERT_TRUE(layer->set("2", "brightness", -0.2));
  ASSERT_TRUE(layer->set("2", "brightness", 1.7));
  ASSERT_TRUE(layer->set("1", "brightness", 0.3));
  // The level passes through a float on its way, so 0.3 comes back with a tiny error and needs a
  // tolerance.
  EXPECT_NEAR(host->panel["1"], 0.3, 1e-6);
  ddc->entries["2"].muted = true;
  ASSERT_TRUE(layer->set("2", "volume", 0.4));
  // The mute is lifted before the new volume is written. Display 1 is missing from the list
  // because its brightness went to the host's panel.
  EXPECT_EQ(ddc->writes, (std::vector<std::string>{"2 brightness 0.000000", "2 brightness 1.000000", "2 mute 0",
                                                   "2 volume 0.400000"}));
  // One event for each of the four successful calls. The unmuting that came with the volume adds
  // none of its own.
  EXPECT_EQ(events, 4);
  // While the system gives a level, no display's volume is set from here.
  host->status = platform::VolumeStatus{50, false};
  EXPECT_EQ(layer->set("2", "volume", 0.5).error(), "bu ekranin sesi buradan ayarlanmaz: 2");
  ddc->entries.clear();
  host->status = platform::VolumeStatus{std::nullopt, false};
  // The control name is valid and the display exists, but no backend reports brightness for it any
  // more, which has an error of its own.
  EXPECT_EQ(layer->set("2", "brightness", 0.5).error(), "bu ekranda ayarlanamiyor: brightness");
}

TEST_F(Monitors, VolumeActionsOnTheSpeakerDisplayOrTheSystemPath) {
  log::testing::CaptureLogs logs;
  // One step is 0.06, so 0.97 would become 1.03 and the write has to stop at 1.
  ddc->entries["2"].volume = 0.97f;
  ASSERT_TRUE(layer->volume_action("up", std::nullopt));
  EXPECT_EQ(ddc->writes.back(), "2 volume 1.000000");
  // A "set" without a level falls back to 0.5. The step down after it then gives 0.5 - 0.06 =
  // 0.44.
  ASSERT_TRUE(layer->volume_action("set", std::nullopt));
  EXPECT_EQ(ddc->writes.back(), "2 volume 0.500000");
  ASSERT_TRUE(layer->volume_action("down", std::nullopt));
  EXPECT_EQ(ddc->writes.back(), "2 volume 0.440000");
  EXPECT_EQ(layer->volume_action("louder", std::nullopt).error(), "unknown volume action: louder");
  // "mute" is a toggle: starting from muted, it writes 0.
  ddc->entries["2"].muted = true;
  ASSERT_TRUE(layer->volume_action("mute", std::nullopt));
  EXPECT_EQ(ddc->writes.back(), "2 mute 0");
  EXPECT_TRUE(logs.contains("[Ses] mute: DDC Monitor A true -> false"));
  // So far the actions went to the display, and none reached the system as well.
  EXPECT_TRUE(host->system_calls.empty());

  // With a system level the same "up" takes the system path, and the log gives the reason. Having
  // no default output leads there too, with another reason.
  host->status = platform::VolumeStatus{30, false};
  ASSERT_TRUE(layer->volume_action("up", std::nullopt));
  EXPECT_TRUE(logs.contains("[Ses] up: sistem yolu (sistem duzey veriyor)"));
  host->status = platform::VolumeStatus{std::nullopt, false};
  host->default_id.reset();
  ASSERT_TRUE(layer->volume_action("mute", std::nullopt));
  EXPECT_TRUE(logs.contains("[Ses] mute: sistem yolu (etkin cikis okunamadi)"));
  EXPECT_EQ(host->system_calls, (std::vector<std::string>{"up", "mute"}));
  // The fake host would accept any id, so this refusal shows that the layer looks the output up
  // first.
  EXPECT_EQ(layer->select_output("99").error(), "ses cikisi yok: 99");
  ASSERT_TRUE(layer->select_output("10"));
  EXPECT_EQ(host->default_id, "10");
}

TEST_F(Monitors, SyncStoresFirstThenAnnouncesOnlyDifferences) {
  // The wake counter is compared with this value later, to tell whether a sync woke anyone waiting
  // on it.
  const auto woken = layer->wake().generation();
  layer->sync();
  // The first sync has nothing older to announce, and the second finds the same values. Neither
  // raises an event or moves the wake counter.
  layer->sync();
  EXPECT_EQ(events, 0);
  EXPECT_EQ(layer->wake().generation(), woken);
  // The smallest possible difference: floats just above 0.5 lie about 6e-8 apart, so adding 1e-7
  // gives another value. One event follows, which shows that levels are compared without a
  // tolerance.
  ddc->entries["2"].brightness = 0.5f + 1e-7f;
  layer->sync();
  EXPECT_EQ(events, 1);
  // A wait of zero milliseconds succeeds only because the counter has already moved past the
  // earlier value.
  EXPECT_TRUE(layer->wake().wait_after(woken, std::chrono::milliseconds(0)));
  layer->sync();
  EXPECT_EQ(events, 1);
  ddc->entries["2"].muted = true;  // only the mute differs
  layer->sync();
  EXPECT_EQ(events, 2);
}

TEST_F(Monitors, BrightnessKeyPlans) {
  host->cursor = "2";
  // A plan pairs a display id with its target level. The expected sum is made in float and then
  // widened, as the comparison is exact: double arithmetic would give a slightly different number.
  EXPECT_EQ(layer->plan_brightness_step(StepTarget::Cursor, true, true), (Plan{{"2", double(0.5f + 0.06f)}}));
  host->cursor = "1";  // the built-in panel is the system's own for a system key
  EXPECT_EQ(layer->plan_brightness_step(StepTarget::Cursor, true, true), std::nullopt);
  // The second argument tells a system key from another one, the third up from down. With a key
  // that is not the system's, the built-in panel is stepped too, from 0.75 to 0.69.
  EXPECT_EQ(layer->plan_brightness_step(StepTarget::Cursor, false, false), (Plan{{"1", double(0.75f - 0.06f)}}));
  // Stepping all displays includes the built-in one even for a system key, unlike stepping the
  // display under the cursor.
  EXPECT_EQ(layer->plan_brightness_step(StepTarget::All, true, true)->size(), 2u);
  EXPECT_EQ(layer->plan_brightness_step(StepTarget::Main, true, false), std::nullopt);  // main display offline
  host->focused = "2";
  EXPECT_EQ(layer->plan_brightness_step(StepTarget::Focused, false, true)->size(), 1u);

  // Everything at its limit: an empty plan, not none. The snapshot is
  // refreshed only by a change or a sync.
  host->panel["1"] = 1.0;
  ddc->entries["2"].brightness = 1.0f;
  layer->sync();
  EXPECT_EQ(layer->plan_brightness_step(StepTarget::All, true, true), Plan{});

  EXPECT_TRUE(layer->key_volume_is_ours(false));
  EXPECT_TRUE(layer->key_volume_is_ours(true));
  host->status = platform::VolumeStatus{50, false};
  // The answer for the volume keys comes from the stored snapshot, so the new system level counts
  // only after this sync.
  layer->sync();
  EXPECT_FALSE(layer->key_volume_is_ours(true));

  log::testing::CaptureLogs logs;
  // A step that fails is logged and does not stop the ones after it: display 9 does not exist, and
  // display 2 is still written.
  layer->apply_steps({{"9", 0.5}, {"2", 0.25}});
  EXPECT_TRUE(logs.contains("[Tuslar] parlaklik yazilamadi 9: ekran yok: 9"));
  EXPECT_EQ(ddc->writes.back(), "2 brightness 0.250000");
}

TEST(ControlState, WireForms) {
  // The level is stored as a float and widened to double for JSON, so 0.06 shows the float's
  // rounding in its digits.
  EXPECT_EQ(ControlState::value(0.06f).wire().dump(), R"({"level":0.05999999865889549,"state":"value"})");
  // JSON has no way to write NaN, so the level becomes null while the state still says value.
  EXPECT_EQ(ControlState::value(std::nanf("")).wire().dump(), R"({"level":null,"state":"value"})");
  EXPECT_EQ(ControlState::fixed().wire().dump(), R"({"state":"fixed"})");
  const Monitor nan_level{{"2", "", false}, {{Control::Brightness, ControlState::value(std::nanf(""))}}, {}};
  // NaN is not equal to itself, so even a list compared with its own copy counts as different.
  EXPECT_FALSE(same_monitors({nan_level}, {nan_level}));
}

}  // namespace
}  // namespace talvenor::monitors
