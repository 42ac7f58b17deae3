// The application configuration the cloud delivers and the app state derived
// from it (blocked for maintenance, or because this version is older than the
// minimum the cloud requires).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::cloud::app_config {

boost::asio::awaitable<void> start();
boost::asio::awaitable<void> refresh(bool force);
boost::asio::awaitable<void> do_fetch();
bool has_fetched();
void restore_from_disk();
void apply_app_state(const nlohmann::json& config);
std::optional<nlohmann::json> get();
std::optional<nlohmann::json> app_state();
std::string s(const nlohmann::json& config, std::string_view key);
std::uint32_t num(const nlohmann::json& config, std::string_view key, std::uint32_t fallback);
// True when `current` is older than `required` (dotted, piece by piece).
bool is_outdated(std::string_view current, std::string_view required);
nlohmann::ordered_json state_object(bool blocked, std::string_view current, std::string_view reason,
                                    std::string_view required);

}  // namespace talvenor::cloud::app_config
