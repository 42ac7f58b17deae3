// Stored values as the pages show them: a calendar date in the interface
// language and guesses of a device's type and operating system from its name
// (relative times are app/relative_time.h's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvenor::commands {

// The UTC date of `unix_ms` in `language` ("en", "de", "es", "fr"; anything
// else is Turkish): "14 November 2023", "14 de noviembre de 2023"; 0 is the
// language's word for unknown.
std::string format_date(std::uint64_t unix_ms, std::string_view language);
// As above in the resolved `language` setting, read at every call.
std::string format_date(std::uint64_t unix_ms);

// "tablet", "desktop", "laptop" or "phone".
std::string guess_device_type(std::string_view name);
// "ios", "macos", "android", "windows" or "unknown".
std::string guess_os(std::string_view name);

}  // namespace talvenor::commands
