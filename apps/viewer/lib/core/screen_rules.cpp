#include "core/screen_rules.h"

#include "core/host_messages.h"

#include <QKeySequence>
#include <QList>
#include <QString>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace talvenor::viewer {

VideoRect VideoRect::fit(std::int64_t w, std::int64_t h, double r, double a, double b) {
  if (w <= 0 || h <= 0 || a <= 0 || b <= 0) return {0, 0, a, b};
  const double aspect = double(w) / double(h);
  double width, height;
  if (aspect > a / b) {
    width = a;
    height = a / aspect;
  } else {
    height = b;
    width = aspect * b;
  }
  if (!(r > 0)) r = 1;
  auto snap = [r](double v) { return double(round_half_away(v * r)) / r; };
  width = snap(width);
  height = snap(height);
  return {snap((a - width) / 2), snap((b - height) / 2), width, height};
}

ViewerLayout ViewerLayout::compute(bool pinned, double toast_gap, double toolbar_height, double trigger_height) {
  return {toolbar_height, 0, trigger_height, pinned ? toolbar_height : 0, toolbar_height + toast_gap};
}

bool pointer_over_ui(bool overlay_shown, const std::vector<UiRect>& rects, double x, double y) {
  if (overlay_shown) return true;
  return std::any_of(rects.begin(), rects.end(),
                     [&](const UiRect& r) { return r.left <= x && x < r.right && r.top <= y && y < r.bottom; });
}

std::optional<std::pair<double, double>> map_to_picture(const VideoRect& v, double x, double y) {
  if (!(v.width > 0) || !(v.height > 0)) return std::nullopt;
  const double fx = (x - v.left) / v.width, fy = (y - v.top) / v.height;
  if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return std::nullopt;
  return std::pair(fx, fy);
}

int ClickCounter::on_down(std::int64_t t, double x, double y) {
  const bool near = std::abs(x - last_x_) <= kSlop && std::abs(y - last_y_) <= kSlop;
  count_ = (count_ < 1 || t - last_time_ > kWindowMs || !near) ? 1 : count_ + 1;
  last_time_ = t;
  last_x_ = x;
  last_y_ = y;
  return count_;
}

std::optional<std::string> key_table_name(int key) {
  static const std::unordered_map<int, std::string> names = [] {
    std::unordered_map<int, std::string> m{
        {Qt::Key_Return, "Enter"},       {Qt::Key_Enter, "Enter"},       {Qt::Key_Escape, "Escape"},
        {Qt::Key_Backspace, "Backspace"}, {Qt::Key_Tab, "Tab"},          {Qt::Key_Backtab, "Tab"},
        {Qt::Key_Space, " "},            {Qt::Key_Delete, "Delete"},     {Qt::Key_Insert, "Insert"},
        {Qt::Key_Home, "Home"},          {Qt::Key_End, "End"},           {Qt::Key_PageUp, "PageUp"},
        {Qt::Key_PageDown, "PageDown"},  {Qt::Key_Up, "ArrowUp"},        {Qt::Key_Down, "ArrowDown"},
        {Qt::Key_Left, "ArrowLeft"},     {Qt::Key_Right, "ArrowRight"},  {Qt::Key_CapsLock, "CapsLock"},
        {Qt::Key_NumLock, "NumLock"},    {Qt::Key_ScrollLock, "ScrollLock"}, {Qt::Key_Print, "PrintScreen"},
        {Qt::Key_Pause, "Pause"},        {Qt::Key_Menu, "ContextMenu"}};
    for (int i = 0; i < 20; ++i) m.emplace(Qt::Key_F1 + i, "F" + std::to_string(i + 1));
    return m;
  }();
  if (auto it = names.find(key); it != names.end()) return it->second;
  return std::nullopt;
}

bool is_modifier_key(int key) {
  switch (key) {
    case Qt::Key_Control: case Qt::Key_Shift: case Qt::Key_Alt: case Qt::Key_Meta: case Qt::Key_AltGr:
    case Qt::Key_Super_L: case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R:
      return true;
    default:
      return false;
  }
}

std::string key_name(int key, const std::string& text) {
  if (auto name = key_table_name(key)) return *name;
  const QString t = QString::fromStdString(text);
  if (!t.isEmpty() && t.at(0).unicode() > 31 && t.at(0).unicode() != 127) return text;
  if (key > 0 && key < Qt::Key_Escape) {
    const QString label = QKeySequence(key).toString(QKeySequence::PortableText);
    if (label.size() == 1) return label.toLower().toStdString();
  }
  return "Unidentified";
}

std::string code_for_evdev(unsigned c) {
  static const std::unordered_map<unsigned, std::string> codes = [] {
    std::unordered_map<unsigned, std::string> m{
        {KEY_ENTER, "Enter"}, {KEY_ESC, "Escape"}, {KEY_BACKSPACE, "Backspace"}, {KEY_TAB, "Tab"}, {KEY_SPACE, "Space"},
        {KEY_MINUS, "Minus"}, {KEY_EQUAL, "Equal"}, {KEY_LEFTBRACE, "BracketLeft"}, {KEY_RIGHTBRACE, "BracketRight"},
        {KEY_BACKSLASH, "Backslash"}, {KEY_SEMICOLON, "Semicolon"}, {KEY_APOSTROPHE, "Quote"}, {KEY_GRAVE, "Backquote"},
        {KEY_COMMA, "Comma"}, {KEY_DOT, "Period"}, {KEY_SLASH, "Slash"}, {KEY_CAPSLOCK, "CapsLock"},
        {KEY_SYSRQ, "PrintScreen"}, {KEY_SCROLLLOCK, "ScrollLock"}, {KEY_PAUSE, "Pause"}, {KEY_INSERT, "Insert"},
        {KEY_HOME, "Home"}, {KEY_PAGEUP, "PageUp"}, {KEY_DELETE, "Delete"}, {KEY_END, "End"}, {KEY_PAGEDOWN, "PageDown"},
        {KEY_RIGHT, "ArrowRight"}, {KEY_LEFT, "ArrowLeft"}, {KEY_DOWN, "ArrowDown"}, {KEY_UP, "ArrowUp"},
        {KEY_NUMLOCK, "NumLock"}, {KEY_KPSLASH, "NumpadDivide"}, {KEY_KPASTERISK, "NumpadMultiply"},
        {KEY_KPMINUS, "NumpadSubtract"}, {KEY_KPPLUS, "NumpadAdd"}, {KEY_KPENTER, "NumpadEnter"},
        {KEY_KP1, "Numpad1"}, {KEY_KP2, "Numpad2"}, {KEY_KP3, "Numpad3"}, {KEY_KP4, "Numpad4"}, {KEY_KP5, "Numpad5"},
        {KEY_KP6, "Numpad6"}, {KEY_KP7, "Numpad7"}, {KEY_KP8, "Numpad8"}, {KEY_KP9, "Numpad9"}, {KEY_KP0, "Numpad0"},
        {KEY_KPDOT, "NumpadDecimal"}, {KEY_102ND, "IntlBackslash"}, {KEY_COMPOSE, "ContextMenu"},
        {KEY_KPEQUAL, "NumpadEqual"}, {KEY_RO, "IntlRo"}, {KEY_KATAKANAHIRAGANA, "KanaMode"}, {KEY_YEN, "IntlYen"},
        {KEY_LEFTCTRL, "ControlLeft"}, {KEY_LEFTSHIFT, "ShiftLeft"}, {KEY_LEFTALT, "AltLeft"}, {KEY_LEFTMETA, "MetaLeft"},
        {KEY_RIGHTCTRL, "ControlRight"}, {KEY_RIGHTSHIFT, "ShiftRight"}, {KEY_RIGHTALT, "AltRight"},
        {KEY_RIGHTMETA, "MetaRight"}};
    const unsigned letters[] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
                                KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i) m.emplace(letters[i], std::string("Key") + char('A' + i));
    for (int i = 0; i < 9; ++i) m.emplace(KEY_1 + i, "Digit" + std::to_string(i + 1));
    m.emplace(KEY_0, "Digit0");
    const unsigned f[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10,
                          KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18, KEY_F19, KEY_F20};
    for (int i = 0; i < 20; ++i) m.emplace(f[i], "F" + std::to_string(i + 1));
    return m;
  }();
  if (auto it = codes.find(c); it != codes.end()) return it->second;
  return {};
}

bool sends_key_press(const KeyRuleInput& key, const std::vector<std::string>& special) {
  if (key.meta) return true;
  if (key.ctrl && !key.alt_gr) return true;
  if (key.alt && !key.alt_gr && key.viewer_os != "macos") return true;
  return std::find(special.begin(), special.end(), key.name) != special.end();
}

bool repeat_as_text(const std::string& text) {
  const QString t = QString::fromStdString(text);
  if (t.isEmpty()) return false;
  const auto points = t.toUcs4();
  return points.size() == 1 && points[0] > 0x20 && points[0] != 0x7F;
}

namespace text_sink {

Step commit_step(const std::u16string& prefix, const EditingValue& value) {
  const std::size_t end = value.composing() ? std::min<std::size_t>(std::size_t(value.composing_start), value.text.size())
                                            : value.text.size();
  std::u16string stable = value.text.substr(0, end);
  Step step;
  if (stable.compare(0, prefix.size(), prefix) == 0 && stable.size() >= prefix.size()) step.commit = stable.substr(prefix.size());
  step.prefix = std::move(stable);
  return step;
}

bool should_reset_field(const std::u16string& prefix, const EditingValue& value) {
  return !value.composing() && prefix.size() > 255;
}

}  // namespace text_sink

}  // namespace talvenor::viewer
