// How a page request of the application's scheme is answered from the table.
#pragma once

#include "ui_assets/table.h"
#include "talvenor/webview/assets.h"

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::ui_assets {

// "text/html", "text/css", "text/javascript", "image/svg+xml" by the file's
// kind; "application/octet-stream" for anything else.
std::string_view content_type(std::string_view path);

// The lookup key of a request path: query dropped, one trailing "/" dropped,
// percent-decoded (invalid UTF-8 replaced), leading "/" dropped, empty meaning
// "index.html", then one leading "/" put back.
std::string request_key(std::string_view request_path);

// The key, else key + ".html", key + "/index.html", "/index.html"; nothing only
// when the table has no main page either.
std::optional<webview::Asset> serve(const AssetTable& table, std::string_view request_path);

// A provider for the web-view application answering from `table`.
webview::AssetProvider provider(const AssetTable& table);

}  // namespace talvenor::ui_assets
