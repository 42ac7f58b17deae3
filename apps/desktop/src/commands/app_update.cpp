// GCC 12 pairs the coroutine frames' aligned new and sized delete wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "commands/app_update.h"

#include "app/app.h"
#include "base/owner.h"
#include "cloud/http.h"
#include "notify/notify.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/timer.h"
#include "updater/install.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>


TLOG_TARGET("talvenor_desktop::app_update");

namespace talvenor::commands::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

// Shared: a check under way keeps the parts it started with.
struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex mutex;
  Status status;
  std::optional<std::string> prompted;
};

namespace {

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> parts() { return base::installed_or_fresh<State::Parts>(); }

std::string_view status_text(Status::Kind k) {
  switch (k) {
    case Status::Kind::Available: return "available";
    case Status::Kind::UpToDate: return "up_to_date";
    case Status::Kind::Failed: return "failed";
    case Status::Kind::Unknown: break;
  }
  return "unknown";
}

std::string language() {
  auto doc = settings::load_settings();
  return settings::resolve_language_value(doc ? doc->language : "auto");
}

std::string arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// Recorded once, before anything can replace the file: after an update the
// running program's own link points at the backup.
const fs::path& recorded_program() {
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

}  // namespace

std::string_view built_in_endpoint() { return TALVENOR_UPDATE_ENDPOINT; }

Config config() {
  Config c;
  c.endpoint = env_or("TALVENOR_UPDATE_ENDPOINT", std::string(built_in_endpoint()));
  c.public_key = env_or("TALVENOR_UPDATE_PUBKEY", TALVENOR_UPDATE_PUBKEY);
  return c;
}

fs::path program_path() { return recorded_program(); }

std::expected<Updater, std::string> build_updater(const Config& config, std::string_view current_version) {
  if (!config.endpoint.starts_with("https://")) {
    return std::unexpected(std::string("updater_init_failed: the update endpoint is not an https address"));
  }
  if (config.public_key.empty()) {
    return std::unexpected(std::string("updater_init_failed: no update signing key in this build"));
  }
  auto key = updater::parse_public_key(config.public_key);
  if (!key) return std::unexpected("updater_init_failed: " + key.error());
  Updater u;
  u.url = updater::endpoint_url(config.endpoint, "linux", arch(), current_version);
  u.headers.emplace_back("Accept-Language", language());
  u.key = *key;
  u.max_package = config.max_package;
  return u;
}

boost::asio::awaitable<std::expected<std::optional<updater::Release>, std::string>> ask(const Updater& u,
                                                                                        std::string current) {
  std::string body;
  constexpr std::uint64_t kMaxDescription = 1u << 20;
  auto status = co_await cloud::http::get_streamed(
      u.url, u.headers, kMaxDescription,
      [&](std::string_view chunk, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
        body.append(chunk);
        return {};
      });
  if (!status) co_return std::unexpected(status.error());
  if (*status == 204) co_return std::optional<updater::Release>();
  if (*status != 200) co_return std::unexpected("status: " + std::to_string(*status));
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) co_return std::unexpected(std::string("release: not JSON"));
  auto release = updater::parse_release(json);
  if (!release) co_return std::unexpected(release.error());
  // Only a newer version is an update; the same or an older one is none.
  if (!updater::is_newer(release->version, current)) co_return std::optional<updater::Release>();
  co_return std::optional<updater::Release>(std::move(*release));
}

boost::asio::awaitable<std::expected<fs::path, std::string>> download_verified(const Updater& u,
                                                                             const updater::Release& release,
                                                                             std::string current, fs::path dir,
                                                                             InstallEvents events) {
  if (!updater::is_newer(release.version, current)) {
    co_return std::unexpected("version " + release.version + " is not newer than " + current);
  }
  auto signature = updater::parse_signature(release.signature);
  if (!signature) co_return std::unexpected(signature.error());
  const fs::path package = dir / "package";
  // A package that fails a check is not left behind for an install to pick up.
  struct Discard {
    fs::path path;
    bool keep = false;
    ~Discard() {
      std::error_code ec;
      if (!keep) fs::remove(path, ec);
    }
  } discard{package};
  std::ofstream out(package, std::ios::binary | std::ios::trunc);
  if (!out) co_return std::unexpected("cannot write " + package.string());
  std::uint64_t received = 0;
  auto status = co_await cloud::http::get_streamed(
      release.url, {}, u.max_package,
      [&](std::string_view chunk, std::optional<std::uint64_t> total) -> std::expected<void, std::string> {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) return std::unexpected("cannot write " + package.string());
        received += chunk.size();
        if (events.progress) events.progress(received, total);
        return {};
      });
  out.close();
  if (!status) co_return std::unexpected("download: " + status.error());
  if (*status != 200) co_return std::unexpected("download: status " + std::to_string(*status));
  if (!out) co_return std::unexpected("cannot write " + package.string());
  if (events.downloaded) events.downloaded();
  auto comment = updater::verify_file(u.key, *signature, package);
  if (!comment) co_return std::unexpected(comment.error());
  // The version the signer vouched for, not the one the description claims.
  auto signed_version = updater::signed_version(*comment);
  if (!signed_version || *signed_version != release.version) {
    co_return std::unexpected("signature: the signed version is not " + release.version);
  }
  LOG_INFO("[Update] {} indirildi ve dogrulandi ({} bayt)", release.version, received);
  discard.keep = true;
  co_return package;
}

boost::asio::awaitable<std::expected<void, std::string>> download_and_install(const Updater& u,
                                                                              updater::Release release,
                                                                              std::string current,
                                                                              fs::path program,
                                                                              InstallEvents events) {
  auto dir = updater::make_private_dir();
  if (!dir) co_return std::unexpected(dir.error());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*dir};
  auto package = co_await download_verified(u, release, std::move(current), *dir, std::move(events));
  if (!package) co_return std::unexpected(package.error());
  auto installed = updater::install(*package, program);
  if (!installed) co_return std::unexpected(installed.error());
  LOG_INFO("[Update] {} kuruldu", release.version);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> install_sequence(const Config& config, fs::path program) {
  const std::string current = app::version();
  auto u = build_updater(config, current);
  if (!u) co_return std::unexpected(u.error());
  auto found = co_await ask(*u, current);
  if (!found) co_return std::unexpected("update_check_failed: " + found.error());
  if (!*found) co_return std::unexpected(std::string("no_update_available"));
  app::emit("update-status", nlohmann::json("downloading"));
  InstallEvents events;
  events.progress = [](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    app::emit("update-progress", nlohmann::json{{"downloaded", downloaded},
                                                  {"total", total ? nlohmann::json(*total) : nlohmann::json()}});
  };
  events.downloaded = [] { app::emit("update-status", nlohmann::json("installing")); };
  if (program.empty()) co_return std::unexpected(std::string("update_install_failed: the program's path is unknown"));
  auto done = co_await download_and_install(*u, std::move(**found), current, std::move(program), std::move(events));
  if (!done) {
    LOG_WARN("[Update] kurulum basarisiz: {}", done.error());
    co_return std::unexpected("update_install_failed: " + done.error());
  }
  app::emit("update-status", nlohmann::json("restarting"));
  co_return std::expected<void, std::string>{};
}

nlohmann::ordered_json payload(const Status& status, std::string_view reason, bool prompt) {
  const bool available = status.kind == Status::Kind::Available;
  nlohmann::ordered_json p;
  p["current_version"] = app::version();
  p["notes"] = available && status.notes ? nlohmann::ordered_json(*status.notes) : nlohmann::ordered_json(nullptr);
  p["prompt"] = prompt;
  p["reason"] = reason;
  p["status"] = status_text(status.kind);
  p["version"] = available ? nlohmann::ordered_json(status.version) : nlohmann::ordered_json(nullptr);
  return p;
}

Status current() {
  const auto held = parts();
  std::lock_guard lock(held->mutex);
  return held->status;
}

void publish(std::string_view reason, bool prompt) {
  if (!app::handle()) return;
  app::emit("update:state", nlohmann::json(payload(current(), reason, prompt)));
}

void prompt_pending(std::string_view reason) {
  bool announce = false;
  {
    const auto held = parts();
    std::lock_guard lock(held->mutex);
    const Status& s = held->status;
    if (s.kind == Status::Kind::Available && held->prompted != s.version) {
      held->prompted = s.version;
      announce = true;
    }
  }
  if (announce) publish(reason, true);
}

boost::asio::awaitable<void> check(bool manual) {
  if (!app::handle()) co_return;
  const auto held = parts();
  const std::string_view reason = manual ? "manual" : "auto";
  Status next;
  const std::string version = app::version();
  auto u = build_updater(config(), version);
  std::string failure;
  if (!u) {
    failure = u.error();
  } else {
    auto found = co_await ask(*u, version);
    if (!found) {
      failure = "update_check_failed: " + found.error();
    } else if (*found) {
      next.kind = Status::Kind::Available;
      next.version = (*found)->version;
      next.notes = (*found)->notes;
    } else {
      next.kind = Status::Kind::UpToDate;
    }
  }
  if (!failure.empty()) {
    next.kind = Status::Kind::Failed;
    LOG_WARN("[Update] denetim basarisiz ({}): {}", reason, failure);
  }
  std::optional<std::string> prompted;
  {
    std::lock_guard lock(held->mutex);
    prompted = held->prompted;
  }
  bool prompt = manual;
  if (!manual && next.kind == Status::Kind::Available && prompted != next.version) {
    // Told through the desktop while "main" is unfocused; shown in place otherwise.
    prompt = !notify::announce(notify::Notice::update_ready(next.version));
  }
  LOG_INFO("[Update] denetim {}: durum={} surum={} pencere={}", reason, status_text(next.kind),
           next.kind == Status::Kind::Available ? next.version : std::string("-"), prompt ? "true" : "false");
  {
    std::lock_guard lock(held->mutex);
    held->status = next;
    if (prompt && next.kind == Status::Kind::Available) held->prompted = next.version;
  }
  publish(reason, prompt);
}

boost::asio::awaitable<void> start(rt::Clock& clock) {
  if (const fs::path& program = recorded_program(); !program.empty()) updater::remove_backup(program);
  co_await rt::sleep_for(8s, clock);
  for (;;) {
    auto doc = settings::load_settings();
    if (doc && doc->auto_update_check) co_await check(false);
    co_await rt::sleep_for(21600s, clock);
  }
}

}  // namespace talvenor::commands::app_update

template class talvenor::base::Owner<talvenor::commands::app_update::Parts>;
