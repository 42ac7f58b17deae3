// The rooms' side of the page channels.
#pragma once

#include "internal.h"
#include "talvenor/webview/channel.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace talvenor::webview::detail {

// The loopback port pages connect to; 0 when the server could not start.
std::uint16_t channel_port();
// `policy` with the channel server allowed as a connect source.
std::string channel_policy(const std::string& policy);
// A new channel of the page in window `label`; `url` is where that page
// connects. `withdraw` runs when the channel ends before the page connected.
std::expected<std::shared_ptr<PageChannel>, std::string> open_channel_state(const std::string& label, std::uint64_t id,
                                                                           ChannelLimits limits, std::string& url,
                                                                           std::function<void()> withdraw);
void close_window_channels(const std::string& label);
// The page's own word that it closed channel `id`: the socket alone may say so late.
inline constexpr std::string_view kChannelCloseCommand = "plugin:__channel|close";
void close_page_channel(const std::string& label, std::uint64_t id);

}  // namespace talvenor::webview::detail
