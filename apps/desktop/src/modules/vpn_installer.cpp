// The tunnel module's installer: the helper program and its two systemd
// units, installed through an administrator script and proven to answer.
#include "app/app.h"
#include "modules/runtime.h"
#include "modules/state_parts.h"
#include "modules/vpn_module.h"
#include "talvenor/log/log.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

TLOG_TARGET("modules::vpn_module::linux");

namespace talvenor::modules::vpn_module {
namespace {

using api::ModuleError;
using helper_client::HelperError;
using installer_linux::AdminRunError;
using views::PreconditionCheck;
using views::Remedy;

constexpr std::uint32_t kProtocolVersion = 7;

InstallerEnv env() {
  auto st = state_parts();
  std::lock_guard lock(st->installer_env_mutex);
  return st->installer_env;
}

bool file_there(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The program and its two units.
int installed_files(const installer_linux::Layout& layout) {
  return int(file_there(layout.program)) + int(file_there(layout.socket_unit)) + int(file_there(layout.service_unit));
}

std::string debug(const AdminRunError& e) {
  return e.kind == AdminRunError::Kind::Canceled ? "Canceled" : "Failed(\"" + e.text + "\")";
}

ModuleError helper_code(const HelperError& e) {
  return ModuleError::module(e.kind == HelperError::Kind::Unreachable ? "helper_unreachable" : "install_failed");
}

api::Result<> install_or_repair() {
  const auto e = env();
  auto source = e.source_path();
  if (!source) {
    LOG_ERROR("[VPN] yardimci kaynak yolu cozulemedi: {}", source.error());
    return std::unexpected(ModuleError::module("install_failed"));
  }
  if (!file_there(*source)) {
    LOG_ERROR("[VPN] yardimci binary bulunamadi: {}", source->string());
    return std::unexpected(ModuleError::module("install_failed"));
  }
  auto digest = e.digest();
  if (!digest) {
    LOG_ERROR("[VPN] uygulamanin imza kimligi okunamadi (imzasiz/ad-hoc derleme?), kurulum yapilmadi");
    return std::unexpected(ModuleError::module("install_failed"));
  }
  LOG_INFO("[VPN] yardimci imza sarti ekip kimligi: {}", *digest);
  if (auto ran = e.run_admin(installer_linux::install_script(*source, e.uid, *digest, e.layout)); !ran) {
    LOG_ERROR("[VPN] kurulum betigi basarisiz: {}", debug(ran.error()));
    return std::unexpected(ModuleError::module(ran.error().kind == AdminRunError::Kind::Canceled ? "admin_canceled"
                                                                                               : "install_failed"));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto conn = e.connect();
  while (!conn && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conn = e.connect();
  }
  if (!conn) {
    LOG_ERROR("[VPN] kurulum sonrasi yardimciya ulasilamadi: {}", conn.error().display());
    return std::unexpected(helper_code(conn.error()));
  }
  auto version = conn->ping();
  if (!version) {
    LOG_ERROR("[VPN] kurulum sonrasi surum sorulamadi: {}", version.error().display());
    return std::unexpected(helper_code(version.error()));
  }
  if (*version != kProtocolVersion) {
    LOG_ERROR("[VPN] yardimci surumu uyusmuyor: kurulu {} != beklenen 7", *version);
    return std::unexpected(ModuleError::module("install_failed"));
  }
  auto tun = conn->open_tun();
  if (!tun) {
    LOG_ERROR("[VPN] kurulum sonrasi kart acilamadi: {}", tun.error().display());
    return std::unexpected(helper_code(tun.error()));
  }
  { auto closing = std::move(*tun); }  // closing it removes the interface
  LOG_INFO("[VPN] yardimci kurulumu dogrulandi (surum {})", *version);
  return {};
}

}  // namespace

InstallerEnv InstallerEnv::system() {
  InstallerEnv e;
  e.layout = installer_linux::Layout::system();
  e.source_path = [] { return installer_linux::helper_source_path(); };
  e.digest = [] { return installer_linux::own_digest(); };
  e.run_admin = [](const std::string& script) { return installer_linux::run_admin_script(script); };
  e.connect = [] { return helper_client::HelperConn::connect(); };
  e.uid = ::getuid();
  return e;
}

void set_installer_env(InstallerEnv e) {
  {
    auto st = state_parts();
    std::lock_guard lock(st->installer_env_mutex);
    st->installer_env = std::move(e);
  }
  invalidate_health();
}

void invalidate_health() {
  auto st = state_parts();
  std::lock_guard lock(st->health_mutex);
  st->health.reset();
}

api::Detection VpnInstaller::detect() const {
  const int n = installed_files(env().layout);
  if (n == 0) return api::Detection::Absent;
  return n == 3 ? api::Detection::Present : api::Detection::Damaged;
}

api::Result<> VpnInstaller::install() const {
  auto r = install_or_repair();
  invalidate_health();
  return r;
}

api::Result<> VpnInstaller::repair() const { return install(); }

api::Result<> VpnInstaller::remove() const {
  const auto e = env();
  api::Result<> result;
  if (auto ran = e.run_admin(installer_linux::remove_script(e.layout)); !ran) {
    LOG_ERROR("[VPN] kaldirma betigi basarisiz: {}", debug(ran.error()));
    result = std::unexpected(ModuleError::module(
        ran.error().kind == AdminRunError::Kind::Canceled ? "admin_canceled" : "remove_incomplete"));
  } else if (installed_files(e.layout) != 0) {
    result = std::unexpected(ModuleError::module("remove_incomplete"));
  }
  invalidate_health();
  return result;
}

api::RemovalReadiness VpnInstaller::removal_readiness() const {
  api::RemovalReadiness r;
  if (!tunnel().joined_targets().empty() || !tunnel().guests().empty()) r.warnings = {"vpn_active_connections"};
  return r;
}

api::Result<> VpnInstaller::prepare_removal() const {
  if (!app::handle()) {
    LOG_WARN("[VPN] kaldirma: uygulama tutamagi yok, acik oturumlar kapatilamadi");
    return {};
  }
  const auto& t = tunnel();
  const auto targets = t.joined_targets();
  std::vector<std::string> guests;
  for (const auto& g : t.guests()) guests.push_back(g.device_id);
  if (!targets.empty() || !guests.empty()) {
    LOG_INFO("[VPN] kaldirma oncesi kapatiliyor: {} katilim, {} konuk", targets.size(), guests.size());
  }
  runtime::wait([](const Tunnel& t, std::vector<std::string> targets,
                   std::vector<std::string> guests) -> boost::asio::awaitable<void> {
    for (auto& target : targets) co_await t.teardown(target);
    for (auto& guest : guests) co_await t.cut(guest);
  }(t, targets, guests));
  return {};
}

std::vector<PreconditionCheck> VpnModule::health() const {
  auto st = state_parts();
  {
    std::lock_guard lock(st->health_mutex);
    if (st->health && std::chrono::steady_clock::now() - st->health->first < std::chrono::seconds(2)) {
      return st->health->second;
    }
  }
  const auto e = env();
  std::vector<PreconditionCheck> checks;
  if (installed_files(e.layout) != 0) {
    const Remedy self{Remedy::Type::SelfRepair, std::nullopt};
    auto conn = e.connect();
    std::expected<std::uint32_t, HelperError> version =
        conn ? conn->ping() : std::expected<std::uint32_t, HelperError>(std::unexpected(conn.error()));
    if (version) {
      checks = {{"helper_service", true, self}, {"helper_version", *version == kProtocolVersion, self}};
    } else {
      LOG_WARN("[VPN] yardimci yoklamasi basarisiz: {}", version.error().display());
      checks = {{"helper_service", false, self}};
    }
  }
  std::lock_guard lock(st->health_mutex);
  st->health.emplace(std::chrono::steady_clock::now(), checks);
  return checks;
}

std::optional<std::string> local_reason() {
  const auto d = runtime::build_descriptor(VPN);
  if (!d.install_state) return "vpn_helper_broken";
  switch (*d.install_state) {
    case views::InstallState::NotInstalled: return "vpn_not_installed";
    case views::InstallState::Installed: return std::nullopt;
    case views::InstallState::NeedsRepair:
      for (const auto& c : d.health) {
        if (c.code == "helper_version" && !c.ok) return "vpn_helper_outdated";
      }
      return "vpn_helper_broken";
    default: return "vpn_helper_busy";
  }
}

}  // namespace talvenor::modules::vpn_module
