// The account picture for the pages. Their policy loads no image from the
// network, so the program fetches the picture once and hands it over as a
// data URL in the user object's "avatar_data".
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::cloud::avatar {

// Pictures beyond this are left to the initials.
inline constexpr std::size_t kLimit = 524288;

// `user` with "avatar_data" once the picture of its "avatar" address has
// come; until then `user` as it is, and the first call for an address starts
// the download, which calls `arrived` when the picture is held.
nlohmann::json for_pages(const nlohmann::json& user, std::function<void()> arrived);

// The data URL of a raster picture; nothing for any other content type.
std::optional<std::string> data_url(std::string_view content_type, std::string_view bytes);

}  // namespace talvenor::cloud::avatar
