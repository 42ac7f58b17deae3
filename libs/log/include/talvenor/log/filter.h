// The level filter: a default level plus per-target directives, read from
// text such as "info,talvenor_desktop::server=debug,talvenor_webrtc=off".
#pragma once

#include "talvenor/log/log.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::log {

std::optional<Level> parse_level(std::string_view text);  // case-insensitive; "off" included

class Filter {
 public:
  struct Directive {
    std::string name;  // empty: the default directive
    Level level;
  };

  // Directives that do not read are skipped; their texts land in `rejected`
  // so the caller can say so.
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);

  // Sets the level of the directive with exactly this target name, replacing
  // one given before; longer (more specific) names keep their own level.
  void set(std::string_view name, Level level);

  // The level of the longest directive whose name starts `target`; Off when
  // nothing matches.
  Level level_for(std::string_view target) const;

  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by name length, shortest first
};

}  // namespace talvenor::log
