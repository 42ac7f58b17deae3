// The viewer screen's rules, free of any window: where the picture goes,
// what counts as the viewer's own interface, how presses are counted, how a
// key becomes a key name and code, and how committed text is told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::viewer {

struct VideoRect {
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const VideoRect&) const = default;
  // Source size W x H fitted into A x B at device pixel ratio r, edges on
  // whole device pixels; not yet shifted by the video top.
  static VideoRect fit(std::int64_t w, std::int64_t h, double r, double a, double b);
};

struct ViewerLayout {
  double toolbar_height = 0, toolbar_top = 0, trigger_height = 0, video_top = 0, toast_top = 0;
  static ViewerLayout compute(bool pinned, double toast_gap, double toolbar_height, double trigger_height);
};

struct UiRect {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// Every point is over the interface while an overlay shows.
bool pointer_over_ui(bool overlay_shown, const std::vector<UiRect>& rects, double x, double y);

// The position inside the picture as fractions of its size, or none outside
// it (both edges belong to the picture).
std::optional<std::pair<double, double>> map_to_picture(const VideoRect& video, double x, double y);

class ClickCounter {
 public:
  static constexpr std::int64_t kWindowMs = 500;
  static constexpr double kSlop = 4.0;
  int on_down(std::int64_t t_ms, double x, double y);
  int count() const { return count_; }

 private:
  int count_ = 0;
  std::int64_t last_time_ = 0;
  double last_x_ = 0, last_y_ = 0;
};

// The name of a logical key (a Qt key code) from the key-name table, or none.
std::optional<std::string> key_table_name(int qt_key);
bool is_modifier_key(int qt_key);
// The key name of an event: table, then the event's text, then the key's
// one-character label in lower case, else "Unidentified".
std::string key_name(int qt_key, const std::string& text_utf8);
// The W3C code of a Linux evdev key code; empty when unknown.
std::string code_for_evdev(unsigned evdev_code);
// What the key rule looks at: the key name, the modifiers held (AltGr apart,
// since it composes characters) and the system the viewer runs on.
struct KeyRuleInput {
  std::string name;
  bool ctrl = false, alt = false, meta = false, alt_gr = false;
  std::string viewer_os;
};
// This viewer's system as the key rule names it.
inline constexpr const char* kViewerOs = "linux";
// The key rule: Meta (Super) held, Control or Alt held without AltGr (Alt
// only off macOS, where Option types characters), or a special key, makes a
// key press; anything else is typed text.
bool sends_key_press(const KeyRuleInput& key, const std::vector<std::string>& special_keys);
// A held key's repeat goes as text when it is exactly one code point above
// U+0020 and not U+007F.
bool repeat_as_text(const std::string& text_utf8);

// The text sink's editing value; the composing range is in UTF-16 code units.
struct EditingValue {
  std::u16string text;
  int composing_start = -1, composing_end = -1;
  bool composing() const { return composing_start >= 0 && composing_end >= 0 && composing_start != composing_end; }
};

namespace text_sink {
struct Step {
  std::u16string commit, prefix;
};
Step commit_step(const std::u16string& sent_prefix, const EditingValue& value);
bool should_reset_field(const std::u16string& sent_prefix, const EditingValue& value);
}  // namespace text_sink

}  // namespace talvenor::viewer
