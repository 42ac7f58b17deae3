// The update state the pages show. The web-view framework here has no
// signed-update facility, so a check ends as "failed" with that reason in the
// log; the state, its prompt rule and its "update:state" event are real.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::desktop::app_update {

struct Status {
  enum class Kind { Unknown, Available, UpToDate, Failed };
  Kind kind = Kind::Unknown;
  std::string version;               // Available only
  std::optional<std::string> notes;  // Available only
};

// The "update:state" payload, keys in sorted order.
nlohmann::ordered_json payload(const Status& status, std::string_view reason, bool prompt);

// One check ("manual" or "auto"); stores the outcome and publishes it.
void check(bool manual);
// Emits "update:state" with the current status.
void publish(std::string_view reason, bool prompt);
Status current();

}  // namespace talvenor::desktop::app_update
