#include "commands/command_table.h"
#include "commands/areas.h"
#include "commands/target_id.h"
#include "commands/ipc_benchmark.h"
#include "commands/qr.h"
#include "app/app.h"
#include "commands/services.h"
#include "host_session/server_state.h"
#include "identity/audit.h"
#include "settings/settings.h"
#include "signaling/broker.h"
#include "talvenor/json/json.h"
#include "talvenor/log/log.h"
#include "viewer_session/handle.h"
#include "viewer_session/registry.h"
#include "modules/runtime.h"
#include "wire/capabilities.h"

TLOG_TARGET("talvenor_desktop::commands");

namespace talvenor::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).

namespace {

// Before start-up built the LAN server's state there is nothing to answer from.
constexpr std::string_view kNoServer = "server_not_running";

nlohmann::ordered_json connected_device_info(const std::string& id, const host_session::ConnectedClient& c) {
  nlohmann::ordered_json o;
  o["device_id"] = id;
  o["device_name"] = c.device_name;
  o["generation"] = c.generation;
  o["is_p2p"] = c.is_p2p;
  o["connected_at"] = c.connected_at;
  o["device_type"] = c.device_type;
  o["os"] = c.os ? nlohmann::ordered_json(*c.os) : nlohmann::ordered_json(nullptr);
  o["kinds"] = c.kinds;
  return o;
}

void register_lan_state_commands(CommandTable& t) {
  t.add<cmd::get_pin>([](Call& call) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail(kNoServer);
    co_return ok(state->get_pin().to_json());
  });
  t.add<cmd::refresh_pin>([](Call& call) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail(kNoServer);
    co_return ok(state->refresh_pin().to_json());
  });
  t.add<cmd::clear_pair_blocks>([](Call& call) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail(kNoServer);
    co_return ok(nlohmann::ordered_json(state->clear_pair_blocks()));
  });
  t.add<cmd::get_connected_devices>([](Call& call) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail(kNoServer);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [id, client] : state->clients()) list.push_back(connected_device_info(id, client));
    co_return ok(std::move(list));
  });
  t.add<cmd::kick_active_device>([](Call& call, std::string id) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail(kNoServer);
    state->kill_device(id);
    co_return ok();
  });
  t.add<cmd::cut_vpn_channel>([](Call& call, std::string id) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail(kNoServer);
    state->cut_vpn_channel(id);
    co_return ok();
  });
}

}  // namespace

std::optional<std::string> join_refusal(const modules::views::ModuleDescriptor& d) {
  using modules::views::InstallState;
  if (!d.install_state) return "vpn_not_installed";
  switch (*d.install_state) {
    case InstallState::NotInstalled: return "vpn_not_installed";
    case InstallState::Installing:
    case InstallState::Repairing:
    case InstallState::Removing: return "vpn_helper_busy";
    case InstallState::NeedsRepair: {
      const bool outdated = std::any_of(d.health.begin(), d.health.end(),
                                        [](const auto& c) { return c.code == "helper_version" && !c.ok; });
      return outdated ? "vpn_helper_outdated" : "vpn_helper_broken";
    }
    case InstallState::Installed: return std::nullopt;
  }
  return "vpn_not_installed";
}

Awaitable<std::expected<void, std::string>> ensure_viewer_session(std::string target,
                                                                  std::optional<wire::WireCapabilities> caps,
                                                                  std::vector<std::string> kinds) {
  LOG_INFO("[Viewer] baglanti istegi: {} caps={} kinds={}", target,
           caps ? "Some(" + wire::debug_text(*caps) + ")" : std::string("None"), nlohmann::json(kinds).dump());
  auto sessions = viewer_session::installed_sessions();
  if (sessions) {
    if (auto handle = sessions->find(target)) {
      const auto& have = handle->kinds();
      if (have.empty() || std::find(have.begin(), have.end(), "general") != have.end()) co_return std::expected<void, std::string>{};
      co_return std::unexpected(std::string("vpn_session_active"));
    }
  }
  auto broker = signaling::installed();
  if (!broker) co_return std::unexpected(std::string("signaling_not_connected"));
  auto connected = co_await broker->connect(target, std::move(caps), std::move(kinds));
  if (!connected) co_return std::unexpected(connected.error());
  if (!sessions || !sessions->find(target)) co_return std::unexpected(std::string("session_not_found_after_connect"));
  co_return std::expected<void, std::string>{};
}

namespace {

// Connections to other devices, their presence and the requests of others.
void add_connection_commands(CommandTable& t) {
  t.add<cmd::unsubscribe_viewer_frames>([](Call&, std::string target, std::uint64_t id) -> Awaitable<Outcome> {
    auto sessions = viewer_session::installed_sessions();
    if (!sessions) co_return fail("session_not_found");
    if (auto gone = sessions->unsubscribe(target, viewer_session::SubscriberId{id}); !gone) co_return fail(gone.error());
    co_return ok();
  });
  t.add<cmd::check_online>([](Call&, json::Value queries) -> Awaitable<Outcome> {
    auto list = signaling::read_queries(nlohmann::json::parse(talvenor::json::write_compact(json::to_nlohmann(queries))));
    if (!list) co_return fail("invalid_queries");
    auto broker = signaling::installed();
    if (!broker) co_return fail("signaling_not_connected");
    auto results = co_await broker->check_online(std::move(*list));
    if (!results) co_return fail(results.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : *results) out.push_back(r.to_json());
    co_return ok(std::move(out));
  });
  t.add<cmd::connect_to_device>(
      reading(wire::WireCapabilities::read_object),
      [](Call&, std::string target, std::optional<wire::WireCapabilities> caps) -> Awaitable<Outcome> {
        target = canonical_target_id(target);
        std::vector<std::string> kinds;
        kinds.emplace_back("general");
        auto made = co_await ensure_viewer_session(target, std::move(caps), std::move(kinds));
        if (!made) co_return fail(made.error());
        co_return ok();
      });
  t.add<cmd::join_vpn_network>([](Call&, std::string target) -> Awaitable<Outcome> {
    target = canonical_target_id(target);
    if (auto sessions = viewer_session::installed_sessions(); sessions && sessions->find(target)) {
      co_return fail("session_exists");
    }
    std::optional<modules::views::ModuleDescriptor> descriptor;
    try {
      descriptor = co_await rt::spawn_blocking(app::blocking_executor(), []() -> std::optional<modules::views::ModuleDescriptor> {
        const auto* m = modules::runtime::find("vpn");
        if (!m) return std::nullopt;
        return modules::runtime::build_descriptor(*m);
      });
    } catch (const std::exception& e) {
      co_return fail(e.what());
    }
    if (!descriptor) co_return fail("vpn_not_installed");
    if (auto refused = join_refusal(*descriptor)) {
      LOG_WARN("[VPN] aga katilma engellendi ({}): {}", target, *refused);
      co_return fail(*refused);
    }
    std::vector<std::string> kinds;
    kinds.emplace_back("vpn");
    auto made = co_await ensure_viewer_session(target, std::nullopt, std::move(kinds));
    if (!made) co_return fail(made.error());
    co_return ok();
  });
  t.add<cmd::respond_connection_request>([](Call&, std::string from, bool accepted) -> Awaitable<Outcome> {
    if (auto broker = signaling::installed()) (void)broker->respond(from, accepted);
    co_return ok();
  });
}

void add_audit_config_commands(CommandTable& t) {
  t.add<cmd::audit_config_get>([](Call&) { return ok(settings::to_json(settings::load_settings()->audit)); });
  t.add<cmd::audit_config_set>(
      reading(settings::read_audit_config), [](Call&, ::talvenor::identity::audit::AuditConfig config) -> Outcome {
        // Recorded while the log is still on: the switch-off must show.
        if (!config.enabled) ::talvenor::identity::audit::note_switched_off();
        auto saved = settings::update_settings([&](settings::AppSettings& doc) { doc.audit = std::move(config); });
        if (!saved) return fail(saved.error().code());
        return ok();
      });
}

void add_qr_commands(CommandTable& t) {
  t.add<cmd::generate_qr_from_content>([](Call&, std::string content) -> Outcome {
    auto m = qr::encode(content);
    if (!m) return std::unexpected(nlohmann::json(nullptr));
    return ok(qr::to_json(*m));
  });
  t.add<cmd::generate_qr>([](Call& call) -> Awaitable<Outcome> {
    auto state = call.services->server_state();
    if (!state) co_return fail(kNoServer);
    // The name as start-up built it: a rename reaches the code at the next start.
    qr::PairingPayload p;
    p.pin = state->pin();
    p.ip = call.services->local_ipv4().value_or("0.0.0.0");
    p.talvenor_id = state->talvenor_id();
    p.device_id = state->identity().device_id;
    p.name = state->identity().device_name;
    p.os = "linux";
    p.port = state->ws_port();
    auto m = qr::encode(qr::pairing_text(p));
    if (!m) co_return std::unexpected(nlohmann::json(nullptr));
    co_return ok(qr::to_json(*m));
  });
}

void add_page_channel_benchmark_command(CommandTable& t) {
  t.add<cmd::ipc_channel_benchmark>(
      [](Call& call, ChannelArg channel, std::uint32_t size_kb, std::uint32_t count) -> Awaitable<Outcome> {
        if (size_kb > kIpcBenchmarkMaxKb) co_return fail("packet_too_large");
        auto page = call.services->open_page_channel(call.window_label, channel.id);
        if (!page) co_return fail("channel_error");
        // A slow page holds each send back; that wait belongs on the blocking pool.
        // Out of the co_await expression: GCC 12 can destroy its temporaries twice.
        auto job = rt::spawn_blocking(app::blocking_executor(), [page = *page, size_kb, count] {
          return run_ipc_benchmark([&page](std::vector<std::uint8_t> packet) { return page->send(std::move(packet)); },
                                   size_kb, count);
        });
        auto run = co_await std::move(job);
        if (!run) co_return fail(run.error());
        co_return ok();
      });
}

}  // namespace

void register_host_commands(CommandTable& t) {
  register_lan_state_commands(t);
  add_connection_commands(t);
  add_audit_config_commands(t);
  // The rest of the audit log, paired devices, recent connections and their
  // synchronisation (devices.cpp).
  register_device_commands(t);
  add_qr_commands(t);
  add_page_channel_benchmark_command(t);
}

}  // namespace talvenor::commands
