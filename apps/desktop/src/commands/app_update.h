// Application updates: the periodic and manual checks against the update
// endpoint, the update state the pages show with its prompt rule, and the
// install sequence (a size-capped download into a private directory, the
// package's minisign signature and signed version checked, the program
// replaced in one rename and started anew).
#pragma once

#include "base/installed.h"
#include "updater/minisign.h"
#include "updater/release.h"
#include "talvenor/rt/clock.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::commands::app_update {

// What the update check keeps for the process: the last status and the
// version the user was last prompted for. The functions here use the State in
// use (see base::Installed); without one each call starts from a fresh state
// and keeps nothing. The program holds one from its first step to its exit; a
// test makes its own.
struct Parts;
using State = base::Owner<Parts>;

struct Status {
  enum class Kind { Unknown, Available, UpToDate, Failed };
  Kind kind = Kind::Unknown;
  std::string version;               // Available only
  std::optional<std::string> notes;  // Available only
};

// The endpoint template and the signing key: set at build time
// (TALVENOR_UPDATE_ENDPOINT, TALVENOR_UPDATE_PUBKEY), or by the environment
// variables of the same names.
struct Config {
  std::string endpoint;
  std::string public_key;
  std::uint64_t max_package = 512ull << 20;
};
Config config();

// The update endpoint template this program was built with (the build
// setting TALVENOR_UPDATE_ENDPOINT); the updater fills its three placeholders
// before every request.
std::string_view built_in_endpoint();

struct Updater {
  std::string url;  // the endpoint with its template filled in
  std::vector<std::pair<std::string, std::string>> headers;
  updater::PublicKey key;
  std::uint64_t max_package = 0;
};
// "updater_init_failed: {}" on error.
std::expected<Updater, std::string> build_updater(const Config& config, std::string_view current_version);

// None when nothing newer is offered.
boost::asio::awaitable<std::expected<std::optional<updater::Release>, std::string>> ask(const Updater& updater,
                                                                                        std::string current_version);

struct InstallEvents {
  std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)> progress;
  std::function<void()> downloaded;  // before the signature is checked
};
// Downloads `release` into `dir` (a private directory) within the size cap and
// checks it: a newer version, the signature, the signed version. The
// package's path, or the reason; nothing is left in `dir` on failure.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> download_verified(
    const Updater& updater, const updater::Release& release, std::string current_version,
    std::filesystem::path dir, InstallEvents events);
// Downloads, checks and installs `release` over `program`.
boost::asio::awaitable<std::expected<void, std::string>> download_and_install(const Updater& updater,
                                                                              updater::Release release,
                                                                              std::string current_version,
                                                                              std::filesystem::path program,
                                                                              InstallEvents events);

// The whole install sequence of `install_app_update` with its events; answers
// one of the command's error texts, or success (the caller restarts).
boost::asio::awaitable<std::expected<void, std::string>> install_sequence(const Config& config,
                                                                          std::filesystem::path program);

// The "update:state" payload, keys in sorted order.
nlohmann::ordered_json payload(const Status& status, std::string_view reason, bool prompt);

// One check ("manual" or "auto"); stores the outcome and publishes it.
boost::asio::awaitable<void> check(bool manual);
// Emits "update:state" with the current status.
void publish(std::string_view reason, bool prompt);
// Announces an available version the pages were not told to show yet.
void prompt_pending(std::string_view reason);
Status current();

// The periodic check: 8 s after start, then every 6 h while `autoUpdateCheck`
// is on. First removes the backup a previous update left.
boost::asio::awaitable<void> start(rt::Clock& clock = rt::default_clock());

// The installed program (as it was found at start-up).
std::filesystem::path program_path();


}  // namespace talvenor::commands::app_update
