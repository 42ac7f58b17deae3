// Why a viewer session ended, remembered per viewer window and stamped onto
// the events the windows act on.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvenor::viewer_session {

struct ViewerEvent;

enum class EndReason { HostSleep, HostDisconnected, Lost };

std::string_view wire_name(EndReason reason);
std::string_view title_key(EndReason reason);
std::string_view desc_key(EndReason reason);
// Exact match of a wire name; any other text (other letter case too) gives none.
std::optional<EndReason> end_reason_from_wire(std::string_view text);

// Sets "reason", "titleKey" and "descKey" of an object payload.
void stamp(nlohmann::json& payload, EndReason reason);

class EndReasons {
 public:
  // Records what the event says about its window's end and stamps its payload.
  void apply(ViewerEvent& event);
  std::optional<EndReason> stored(const std::string& key) const;

 private:
  std::unordered_map<std::string, EndReason> reasons_;
};

}  // namespace talvenor::viewer_session
