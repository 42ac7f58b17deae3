// The account, cloud API, application state and support ticket commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace talvenor::commands {

class CommandTable;

void register_cloud_command_bodies(CommandTable& table);

// Asks the person at the main window whether to sign in as the account the
// handed-over token belongs to (its user object). Unset: refused.
using AccountConfirmer = std::function<boost::asio::awaitable<bool>(nlohmann::json user)>;
void set_account_confirmer(AccountConfirmer confirmer);

// What a login answer gives: the user when its data carries a non-empty
// token and a user (the session is then stored), else nothing.
std::optional<nlohmann::json> adopt_login_payload(int status, const nlohmann::json& body);
std::string auth_error_code(const nlohmann::json& body, std::initializer_list<std::string_view> allowed,
                            std::string_view fallback);
// The pass-through's gate: methods and API areas the pages use, no path
// tricks. Empty when allowed, else the reason.
std::optional<std::string> api_request_refusal(std::string_view method, std::string_view path);

}  // namespace talvenor::commands
