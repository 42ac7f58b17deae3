// What the host's tunnel lets one viewer reach.
#pragma once

#include "vpn/bridge.h"
#include "vpn/net_info.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::vpn::host::policy {

// The tunnel module's settings ("allowInternet", "shareNetworks"); start-up
// points this at the module runtime, kept by the State in use
// (policy_state.h). Unset, every key reads as missing.
using ModuleSetting = std::function<std::optional<nlohmann::json>(std::string_view key)>;
void set_module_setting(ModuleSetting reader);


std::pair<std::vector<net_info::SharedNet>, std::vector<net_info::SharedNet>> shared_split(
    const std::vector<net_info::SharedNet>& local, const std::optional<std::vector<std::string>>& choice);
std::vector<net_info::Net> shared_networks();
bool have_upstream();
bool internet_allowed(const std::string& device_id, const std::string& product_id);
// `user_accepted`: the user accepted this session's tunnel at the prompt.
// "ask" passes only then; a session that was never asked is denied.
bridge::Gate gate_for(const std::string& device_id, const std::string& product_id, bool user_accepted);

// The pure decision under the inputs a call reads.
struct Permission {
  enum class Kind : std::uint8_t { Ask, Allow, Deny };
  Kind kind = Kind::Ask;
};
bridge::Gate decide(const std::vector<net_info::SharedNet>& local, const std::optional<std::vector<std::string>>& choice,
                    bool internet, bool upstream, Permission permission, bool user_accepted);

}  // namespace talvenor::vpn::host::policy
