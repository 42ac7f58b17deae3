// The release description the update endpoint serves, version order, and the
// endpoint's address template.
//
// The endpoint answers 204 when there is nothing newer, else 200 with
//   {"version": "1.2.0", "notes": "...", "url": "https://.../talvenor",
//    "signature": "<the text of the package's minisign signature file>"}
// The signature's trusted comment carries "version:<the same version>", so a
// correctly signed older package cannot be passed off as a newer one.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::updater {

struct Version {
  std::vector<std::uint64_t> numbers;  // major, minor, patch, ...
  std::string pre;                     // "-rc.1" part without the dash; empty for a release
};
// "1.2.3", "v1.2", "1.2.3-rc.1", "1.2.3+build" (build metadata ignored).
std::optional<Version> parse_version(std::string_view text);
// Missing numbers count as 0; a pre-release sorts before its release.
std::strong_ordering compare(const Version& a, const Version& b);
// True when `candidate` reads and is newer than `current` (which must read too).
bool is_newer(std::string_view candidate, std::string_view current);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};
std::expected<Release, std::string> parse_release(const nlohmann::json& body);

// The "version:" token of a trusted comment, if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Fills "{{target}}", "{{arch}}" and "{{current_version}}" (each escaped for a
// path segment).
std::string endpoint_url(std::string_view templ, std::string_view target, std::string_view arch,
                         std::string_view current_version);

}  // namespace talvenor::updater
