/*
 * Turns a filter text into a list of directives and finds the level that applies to a target.
 * Parsing stores each entry through set(), which replaces an equal name and keeps the list sorted
 * by name length. The lookup depends on that order, since it walks from the longest name down and
 * stops at the first match.
 */
#include "talvenor/log/filter.h"

#include <algorithm>
#include <cctype>

namespace talvenor::log {

namespace {

// The casts matter: std::isspace is undefined for negative char values, which bytes above 0x7F can
// be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  text = trim(text);
  for (const auto& [name, level] : kNames) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter filter;
  auto reject = [&](std::string_view what) {
    if (rejected) rejected->emplace_back(what);
  };
  while (!spec.empty()) {
    const size_t comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    // The npos check ends the loop: npos + 1 wraps to 0, so substr would return the same text
    // again without end.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;

    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare level sets the default; a bare name enables everything below it.
      if (auto level = parse_level(part)) {
        filter.set("", *level);
      } else {
        // Text that is not a level counts as a target name, so nothing is rejected on this path.
        filter.set(part, Level::Trace);
      }
      continue;
    }
    const std::string_view name = trim(part.substr(0, eq));
    const std::string_view level_text = trim(part.substr(eq + 1));
    // Rejects "a=b=debug" and "=debug"; later parts are still read.
    if (part.find('=', eq + 1) != std::string_view::npos || name.empty()) {
      reject(part);
      continue;
    }
    // "name=" means the same as a bare "name".
    if (level_text.empty()) {
      filter.set(name, Level::Trace);
    } else if (auto level = parse_level(level_text)) {
      filter.set(name, *level);
    } else {
      reject(part);
    }
  }
  return filter;
}

void Filter::set(std::string_view name, Level level) {
  for (auto& d : directives_) {
    if (d.name == name) {
      d.level = level;
      return;
    }
  }
  directives_.push_back({std::string(name), level});
  // Names of equal length need no further order: they differ, so at most one can start a given
  // target.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.name.size() < b.name.size(); });
}

Level Filter::level_for(std::string_view target) const {
  // With "info,app=warn,app::net=debug", target "app::net::tcp" gets Debug, "app::ui" gets Warn
  // and "other" gets Info, because the empty default name starts every target and sorts first.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (target.starts_with(it->name)) return it->level;
  }
  return Level::Off;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

}  // namespace talvenor::log
