// Everything about the program that is fixed when it is built, handed to the
// web-view application at start-up.
#pragma once

#include "ui_assets/table.h"
#include "talvenor/webview/app.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::core::app_context {

inline constexpr std::string_view kProductName = "Talvenor";
inline constexpr std::string_view kVersion = TALVENOR_VERSION;
inline constexpr std::string_view kIdentifier = "app.talvenor.desktop";
inline constexpr std::string_view kDeepLinkScheme = "talvenor";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kTrayLabel = "tray-popup";
inline constexpr std::string_view kViewerLabelPrefix = "viewer-";
inline constexpr std::size_t kContextStackSize = 8'388'608;
// The thread that builds the generated context.
inline constexpr std::string_view kContextThreadName = "gen-context";

struct Context {
  webview::AppConfig config;
  std::string identifier;
  std::vector<std::string> update_endpoints;
  const ui_assets::AssetTable* assets = nullptr;
};

// The one window that exists at start.
webview::WindowOptions main_window_options();

// 32 by 32 RGBA: a light-grey rounded square bearing a dark navy "T".
std::vector<std::uint8_t> default_icon();

// `data_dir` keeps the pages' storage between runs.
Context build_context(const ui_assets::AssetTable& assets, const std::filesystem::path& data_dir);

// build_context on a thread of its own with an 8 MiB stack; the error text
// when that thread cannot be made.
std::expected<Context, std::string> build_context_on_own_stack(const ui_assets::AssetTable& assets,
                                                               const std::filesystem::path& data_dir);

}  // namespace talvenor::core::app_context
