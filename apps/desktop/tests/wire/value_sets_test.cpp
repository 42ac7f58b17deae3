// The value sets the executing services check, their refusal texts, and the
// derived values of the screen-share and thumbnail requests.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "wire/client_message.h"
#include "wire/value_sets.h"

namespace talvenor::wire {
namespace {

template <class E>
std::string refusal(const std::expected<E, std::string>& r) {
  return r ? "accepted" : r.error();
}

TEST(ValueSets, AcceptTheirWordsAndRefuseOthersWithTheServiceTexts) {
  EXPECT_EQ(mouse_button_from_wire("left"), MouseButton::Left);
  EXPECT_EQ(mouse_button_from_wire("right"), MouseButton::Right);
  EXPECT_EQ(mouse_button_from_wire("doubleClick"), MouseButton::DoubleClick);
  EXPECT_EQ(mouse_button_from_wire("leftDown"), MouseButton::LeftDown);
  EXPECT_EQ(mouse_button_from_wire("leftUp"), MouseButton::LeftUp);
  EXPECT_EQ(media_key_from_wire("playPause"), MediaKeyCommand::PlayPause);
  EXPECT_EQ(media_key_from_wire("next"), MediaKeyCommand::Next);
  EXPECT_EQ(media_key_from_wire("previous"), MediaKeyCommand::Previous);
  EXPECT_EQ(brightness_from_wire("up"), BrightnessStep::Up);
  EXPECT_EQ(brightness_from_wire("down"), BrightnessStep::Down);
  EXPECT_EQ(volume_action_from_wire("up"), VolumeAction::Up);
  EXPECT_EQ(volume_action_from_wire("down"), VolumeAction::Down);
  EXPECT_EQ(volume_action_from_wire("mute"), VolumeAction::Mute);
  EXPECT_EQ(volume_action_from_wire("set"), VolumeAction::Set);
  EXPECT_EQ(app_list_kind_from_wire("installed"), AppListKind::Installed);
  EXPECT_EQ(app_list_kind_from_wire("running"), AppListKind::Running);
  EXPECT_EQ(monitor_control_from_wire("brightness"), MonitorControlKind::Brightness);
  EXPECT_EQ(monitor_control_from_wire("volume"), MonitorControlKind::Volume);

  const std::vector<PowerAction> power = {
      PowerAction::Sleep, PowerAction::Lock,      PowerAction::Shutdown,
      PowerAction::Restart, PowerAction::Logout,  PowerAction::Wake,
      PowerAction::ScreenOff, PowerAction::ScreenOn, PowerAction::CloseAll};
  const std::vector<std::string_view> power_words = {"sleep",  "lock", "shutdown",
                                                     "restart", "logout", "wake",
                                                     "screenOff", "screenOn", "closeAll"};
  ASSERT_EQ(kPowerActions.size(), power_words.size());
  for (std::size_t i = 0; i < power.size(); ++i) {
    EXPECT_EQ(kPowerActions[i], power_words[i]);
    EXPECT_EQ(power_action_from_wire(power_words[i]), power[i]);
  }
  const std::vector<std::string_view> system_words = {
      "missionControl", "appExpose", "showDesktop", "spacePrev", "spaceNext", "launchpad",
      "spotlight"};
  ASSERT_EQ(kSystemActions.size(), system_words.size());
  for (std::size_t i = 0; i < system_words.size(); ++i) {
    EXPECT_EQ(kSystemActions[i], system_words[i]);
    EXPECT_EQ(system_action_from_wire(system_words[i]), static_cast<SystemActionKind>(i));
  }
  EXPECT_EQ(system_action_from_wire("spotlight"), SystemActionKind::Spotlight);

  // Case-sensitive, and the received value goes into the text as it came.
  EXPECT_EQ(refusal(mouse_button_from_wire("Left")), "bilinmeyen buton: Left");
  EXPECT_EQ(refusal(mouse_button_from_wire("")), "bilinmeyen buton: ");
  EXPECT_EQ(refusal(media_key_from_wire("play")), "bilinmeyen media key: play");
  EXPECT_EQ(refusal(power_action_from_wire("hibernate")), "desteklenmeyen eylem: hibernate");
  EXPECT_EQ(refusal(power_action_from_wire("Sleep")), "desteklenmeyen eylem: Sleep");
  EXPECT_EQ(refusal(system_action_from_wire("sleep")), "desteklenmeyen eylem: sleep");
  EXPECT_EQ(refusal(brightness_from_wire("max")), "unknown brightness action: max");
  EXPECT_EQ(refusal(volume_action_from_wire("louder")), "unknown volume action: louder");
  EXPECT_EQ(refusal(app_list_kind_from_wire("all")), "bilinmeyen app kind: all");
  EXPECT_EQ(refusal(monitor_control_from_wire("contrast")), "bilinmeyen kontrol: contrast");
  EXPECT_EQ(no_such_display_error("7"), "ekran yok: 7");
  EXPECT_EQ(no_such_audio_output_error("hdmi"), "ses cikisi yok: hdmi");
  EXPECT_EQ(invalid_store_item_error("Bad_Key"), "gecersiz magaza ogesi: Bad_Key");
}

TEST(ValueSets, NumberSetsFoldTheirUpperValues) {
  for (std::uint8_t p = 0; p <= 5; ++p) {
    EXPECT_EQ(static_cast<std::uint8_t>(scroll_phase_from_wire(p)), p);
  }
  for (std::uint8_t p : {6, 9, 255}) EXPECT_EQ(scroll_phase_from_wire(p), ScrollPhase::MomentumEnded);
  EXPECT_EQ(tap_action_from_wire(0), TapAction::Move);
  EXPECT_EQ(tap_action_from_wire(1), TapAction::Click);
  EXPECT_EQ(tap_action_from_wire(2), TapAction::Drag);
  EXPECT_EQ(tap_action_from_wire(200), TapAction::Drag);
}

TEST(ValueSets, NamedKeysWithTheirSpellings) {
  const std::vector<std::pair<std::string_view, std::optional<NamedKey>>> cases = {
      {"Enter", NamedKey::Enter},         {"enter", NamedKey::Enter},
      {"Return", NamedKey::Enter},        {"ENTER", std::nullopt},
      {"Tab", NamedKey::Tab},             {"tab", NamedKey::Tab},
      {"Escape", NamedKey::Escape},       {"escape", NamedKey::Escape},
      {"Backspace", NamedKey::Backspace}, {"backspace", NamedKey::Backspace},
      {"Delete", NamedKey::Delete},       {"delete", NamedKey::Delete},
      {"Insert", NamedKey::Insert},       {"insert", std::nullopt},
      {"Home", NamedKey::Home},           {"home", NamedKey::Home},
      {"End", NamedKey::End},             {"end", NamedKey::End},
      {"PageUp", NamedKey::PageUp},       {"pageup", NamedKey::PageUp},
      {"PageDown", NamedKey::PageDown},   {"pagedown", NamedKey::PageDown},
      {"ArrowUp", NamedKey::ArrowUp},     {"up", NamedKey::ArrowUp},
      {"ArrowDown", NamedKey::ArrowDown}, {"down", NamedKey::ArrowDown},
      {"ArrowLeft", NamedKey::ArrowLeft}, {"left", NamedKey::ArrowLeft},
      {"ArrowRight", NamedKey::ArrowRight}, {"right", NamedKey::ArrowRight},
      {"space", NamedKey::Space},         {" ", NamedKey::Space},
      {"Space", std::nullopt},            {"CapsLock", NamedKey::CapsLock},
      {"NumLock", NamedKey::NumLock},     {"capslock", std::nullopt},
      {"F1", NamedKey::F1},               {"f1", NamedKey::F1},
      {"F12", NamedKey::F12},             {"f12", NamedKey::F12},
      {"F13", NamedKey::F13},             {"f13", std::nullopt},
      {"F20", NamedKey::F20},             {"F21", std::nullopt},
      {"F0", std::nullopt},               {"F01", std::nullopt},
      {"F", std::nullopt},                {"", std::nullopt},
      {"a", std::nullopt},                {"KeyA", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(named_key_from_wire(key), expected) << key;
}

TEST(DerivedValues, ViewportThumbnailAndQualityMode) {
  StartScreenShare s{.touchpad_width = 1000, .touchpad_height = 3, .scale_factor = 2.5};
  EXPECT_EQ(s.viewport_width_px(), 2500u);
  EXPECT_EQ(s.viewport_height_px(), 7u);  // 7.5 cut to a whole number
  s.scale_factor = -1;
  EXPECT_EQ(s.viewport_width_px(), 0u);
  s.touchpad_width = std::numeric_limits<std::uint32_t>::max();
  s.scale_factor = 2;
  EXPECT_EQ(s.viewport_width_px(), std::numeric_limits<std::uint32_t>::max());
  s.scale_factor = std::numeric_limits<double>::infinity();
  EXPECT_EQ(s.viewport_width_px(), std::numeric_limits<std::uint32_t>::max());

  using Q = codec::QualityMode;
  for (const auto& [mode, expected] : std::vector<std::pair<std::string, Q>>{
           {"maxQuality", Q::MaxQuality}, {"minLatency", Q::MinLatency}, {"balanced", Q::Balanced},
           {"", Q::Balanced}, {"MaxQuality", Q::Balanced}}) {
    s.quality_mode = mode;
    EXPECT_EQ(s.effective_quality_mode(), expected) << mode;
  }

  EXPECT_EQ((FmThumb{"/a", 0}.effective_size()), 128u);
  EXPECT_EQ((FmThumb{"/a", 64}.effective_size()), 64u);
  EXPECT_EQ((FmThumb{"/a", 512}.effective_size()), 512u);
  EXPECT_EQ((FmThumb{"/a", 513}.effective_size()), 512u);
}

}  // namespace
}  // namespace talvenor::wire
