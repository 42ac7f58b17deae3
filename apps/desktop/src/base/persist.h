// Last known copies of documents under "cache/" in the configuration
// directory, each bound to its entry name by a checksum tag (damage and
// copies moved between names read as absent; it is no protection against a
// writer who knows the salt).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::base::persist {

std::filesystem::path cache_path(std::string_view name);
std::string compute_sig(std::string_view name, std::string_view data);
std::expected<std::string, std::string> encode(std::string_view name, const nlohmann::json& value);
std::optional<nlohmann::json> decode(std::string_view name, std::string_view text);
std::optional<nlohmann::json> load(std::string_view name);
void save(std::string_view name, const nlohmann::json& value);
void remove(std::string_view name);

}  // namespace talvenor::base::persist
