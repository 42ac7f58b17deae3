/*
 * Answers where the displays and the pointer are, and decides which display the capture should
 * show. The query functions hold no state of their own: they ask the DisplayBackend they are given
 * and fall back step by step when an id is unknown. follow_cursor reads the pointer and the
 * display list into a FollowStep, lets the branch for the mode settle the target, and returns it.
 * On the way it may warp the pointer and rewrite the caller's `sticky`, so the caller must pass
 * the same variable each time for Auto to remember its display.
 */
#include "capture/display.h"

#include "talvenor/log/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

TLOG_TARGET("talvenor_desktop::capture");

namespace talvenor::capture {

namespace {

std::uint32_t to_u32(double v) {
  // The negated test also catches NaN, which compares false with everything. The upper test must
  // come before the cast, since casting an out-of-range double is undefined. Fractions are cut:
  // 1439.9 gives 1439.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::optional<DisplayEntry> find(const std::vector<DisplayEntry>& list, std::uint32_t id) {
  for (const auto& d : list) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

std::string point_text(std::pair<double, double> p) { return fmt::format("({:.1}, {:.1})", p.first, p.second); }

}  // namespace

std::string debug_string(const CaptureMode& mode) {
  switch (mode.kind) {
    case CaptureMode::Kind::Auto:
      return "Auto";
    case CaptureMode::Kind::Locked:
      return fmt::format("Locked({})", mode.display);
    case CaptureMode::Kind::FullScreen:
      return fmt::format("FullScreen({})", mode.display);
  }
  return "Auto";
}

std::pair<double, double> DisplayRect::clamp(double px, double py) const {
  // std::clamp is undefined when its upper bound lies below the lower one; the inner max prevents
  // that for a size under 1, where the result is x or y itself. With x 1920 and width 1280, 4000
  // becomes 3199.
  return {std::clamp(px, x, std::max(x, x + width - 1)), std::clamp(py, y, std::max(y, y + height - 1))};
}

bool DisplayRect::contains(double px, double py) const {
  // Half-open, so neighbours do not both claim their shared edge: x 1920 is outside a display
  // spanning 0 to 1920 and inside the one that starts there.
  return x <= px && px < x + width && y <= py && py < y + height;
}

nlohmann::json to_json(const DisplayInfo& info) {
  nlohmann::json j;
  j["id"] = info.id;
  j["name"] = info.name;
  j["width"] = info.width;
  j["height"] = info.height;
  j["primary"] = info.primary;
  return j;
}

std::vector<DisplayInfo> get_displays(const DisplayBackend& backend) {
  const auto list = backend.displays();
  const std::uint32_t main = backend.main_display();
  std::vector<DisplayInfo> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto w = to_u32(list[i].bounds.width);
    const auto h = to_u32(list[i].bounds.height);
    // The number in the name is the place in the list, counted from 1, so it can shift when
    // displays come or go; the id is what selects one.
    out.push_back({list[i].id, fmt::format("Ekran {} ({}x{})", i + 1, w, h), w, h, list[i].id == main});
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> primary_display_size(const std::vector<DisplayInfo>& displays) {
  for (const auto& d : displays) {
    if (d.primary) return {d.width, d.height};
  }
  if (!displays.empty()) return {displays.front().width, displays.front().height};
  LOG_WARN("primary_display_size: ekran listesi bos, yedek 1920x1080 kullaniliyor");
  return {1920, 1080};
}

std::pair<std::uint32_t, std::uint32_t> selected_display_size(const std::vector<DisplayInfo>& displays,
                                                              std::uint32_t id) {
  // Id 0 means no choice. It and an id that is not listed both end at the primary display's size.
  if (id != 0) {
    for (const auto& d : displays) {
      if (d.id == id) return {d.width, d.height};
    }
  }
  return primary_display_size(displays);
}

std::optional<DisplayRect> display_rect_of(const DisplayBackend& backend, std::uint32_t id) {
  auto d = find(backend.displays(), id);
  if (!d || !d->bounds.valid()) return std::nullopt;
  return d->bounds;
}

std::optional<DisplayEntry> display_at(const DisplayBackend& backend, double x, double y) {
  for (const auto& d : backend.displays()) {
    if (d.bounds.valid() && d.bounds.contains(x, y)) return d;
  }
  return std::nullopt;
}

CursorLocus cursor_locus(const DisplayBackend& backend) {
  const auto [x, y] = backend.pointer();
  const auto list = backend.displays();
  auto locus = [&](const DisplayEntry& d) {
    const auto [cx, cy] = d.bounds.clamp(x, y);
    // Relative to the display's own corner: a pointer at x 1930 on a display starting at 1920
    // gives 10.
    return CursorLocus{cx - d.bounds.x, cy - d.bounds.y, d.bounds.width, d.bounds.height, d.id};
  };
  const std::uint32_t captured = CAPTURED_DISPLAY.load(std::memory_order_relaxed);
  // The captured display wins even when the pointer has left it; the clamp then holds the position
  // at its edge.
  if (captured != 0) {
    if (auto d = find(list, captured); d && d->bounds.valid()) return locus(*d);
  }
  if (auto d = display_at(backend, x, y)) return locus(*d);
  // Reached when the pointer lies in a gap between displays.
  if (auto d = find(list, backend.main_display())) return locus(*d);
  return CursorLocus{0, 0, 0, 0, backend.main_display()};
}

namespace {

bool outside_x(const DisplayRect& r, double x) { return x < r.x || x >= r.x + r.width; }
bool outside_y(const DisplayRect& r, double y) { return y < r.y || y >= r.y + r.height; }

// One follow decision: the pointer and displays it saw, and what it has
// decided so far.
struct FollowStep {
  DisplayBackend& backend;
  std::vector<DisplayEntry> list;
  std::pair<double, double> p;
  FollowTarget target{1, 0, p};
  bool quiet = false;
  std::string decision = "no move";

  std::optional<DisplayRect> bounds_of(std::uint32_t id) const {
    auto d = find(list, id);
    if (!d || !d->bounds.valid()) return std::nullopt;
    return d->bounds;
  }
  std::optional<std::uint32_t> under(double x, double y) const {
    if (auto d = display_at(backend, x, y)) return d->id;
    return std::nullopt;
  }
  void warp_to(std::pair<double, double> q) {
    backend.warp_pointer(q.first, q.second);
    // The target carries the new place, so the caller learns where the pointer went and not where
    // it was read.
    target.point = q;
    decision = point_text(q);
  }
  // Held on the sticky display's rows while the pointer stays within its
  // columns; across a side edge it goes to the display under the pointer.
  void follow_auto(std::optional<std::uint32_t>& sticky) {
    std::optional<DisplayRect> s = sticky ? bounds_of(*sticky) : std::nullopt;
    if (s) {
      if (!outside_x(*s, p.first) && !outside_y(*s, p.second)) {
        target.display = *sticky;
        quiet = true;
      } else if (!outside_x(*s, p.first)) {
        // If the sticky display covers rows 0 to 1079 and the pointer is at y 1100, it goes back
        // to y 1079 with x kept, even when another display lies below.
        warp_to({p.first, std::clamp(p.second, s->y, std::max(s->y, s->y + s->height - 1))});
        target.display = *sticky;
      } else {
        // Past a side edge with no display there, the sticky one stays chosen.
        const std::uint32_t chosen = under(p.first, p.second).value_or(*sticky);
        quiet = chosen == *sticky;
        sticky = chosen;
        target.display = chosen;
      }
      return;
    }
    auto e = under(p.first, p.second);
    if (!e) {
      // Nothing under the pointer: the main display is the target, but `sticky` is left as it was,
      // so the next call decides afresh.
      target.display = backend.main_display();
      decision = "none";
      return;
    }
    std::uint32_t chosen = *e;
    const DisplayRect eb = *bounds_of(*e);
    if (outside_x(eb, p.first)) {
      chosen = under(p.first, p.second).value_or(*e);
    } else if (outside_y(eb, p.second)) {
      warp_to({p.first, std::clamp(p.second, eb.y, std::max(eb.y, eb.y + eb.height - 1))});
    }
    sticky = chosen;
    target.display = chosen;
  }
  // The pointer is kept inside the locked display.
  void follow_locked(std::uint32_t display, bool was_there) {
    target.display = display;
    const auto b = bounds_of(display);
    const bool inside = b && b->contains(p.first, p.second);
    // An unlisted display has no bounds: the pointer is then left alone, though the target still
    // names that display.
    if (b && !inside) warp_to(b->clamp(p.first, p.second));
    quiet = was_there && inside;
  }
};

}  // namespace

FollowTarget follow_cursor(DisplayBackend& backend, const CaptureMode& mode, std::optional<std::uint32_t>& sticky) {
  const auto p = backend.pointer();
  FollowStep step{backend, backend.displays(), p};
  // Copied first because follow_auto and the resets below overwrite it, while the comparisons and
  // the log line need the earlier value.
  const std::optional<std::uint32_t> sticky_before = sticky;
  switch (mode.kind) {
    case CaptureMode::Kind::Auto:
      step.follow_auto(sticky);
      break;
    case CaptureMode::Kind::Locked:
      step.follow_locked(mode.display, sticky_before == mode.display);
      // Forgotten so that a return to Auto starts from the display under the pointer.
      sticky.reset();
      break;
    case CaptureMode::Kind::FullScreen:
      step.target = {2, mode.display, p};
      step.quiet = sticky_before == mode.display;
      sticky.reset();
      break;
  }
  // Quiet steps are tested first and so cost no budget. fetch_sub returns the value before the
  // subtraction: a budget of 40 lets 40 lines through.
  if (!step.quiet && FOLLOW_LOG_BUDGET.fetch_sub(1) > 0) {
    const auto now_under = step.under(p.first, p.second);
    LOG_INFO("[CursorFollow] mode={} sticky={} mouse={} under={} decision={}", debug_string(mode),
             sticky_before ? fmt::format("{}", *sticky_before) : std::string("none"), point_text(p),
             now_under ? fmt::format("{}", *now_under) : std::string("none"), step.decision);
  }
  return step.target;
}

}  // namespace talvenor::capture
