// The signed-in account: the cloud token (never given to the pages), the
// user's profile and a short view of its two-factor state, kept across
// restarts in session.json under an integrity tag.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::cloud::session {

struct SessionData {
  std::string token;
  nlohmann::json user;
  nlohmann::json two_factor;
};

std::optional<std::string> token();
std::optional<nlohmann::json> user();
nlohmann::json two_factor();
std::optional<std::uint64_t> user_id();
std::optional<std::uint64_t> user_id_of(const nlohmann::json& user);
std::string compute_sig(std::uint64_t user_id, std::string_view token);
nlohmann::json device_meta();
nlohmann::json two_factor_view(const nlohmann::json& record);

void set_session(std::string token, nlohmann::json user, nlohmann::json two_factor, std::string_view reason);
void clear_session(std::string_view reason);
void emit_changed(std::string_view reason);
void remove_persisted();
void apply_auth_result(std::string token, nlohmann::json user, nlohmann::json recovery);

boost::asio::awaitable<std::optional<nlohmann::json>> fetch_profile();
boost::asio::awaitable<nlohmann::json> load_two_factor(nlohmann::json user, nlohmann::json fallback);
boost::asio::awaitable<void> restore_from_disk();
// "kicked" or "continue".
boost::asio::awaitable<std::string> check_kicked();
boost::asio::awaitable<bool> adopt_token(std::string token);
boost::asio::awaitable<void> logout();
// Nothing on success, else the error text.
boost::asio::awaitable<std::optional<std::string>> delete_account(std::optional<std::string> password);

}  // namespace talvenor::cloud::session
