// A server state over a temporary ledger, with the page events and the
// calls into other subsystems recorded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/startup/lan_host.h"
#include "devices/ledger.h"
#include "host_session/server_state.h"
#include "process.h"
#include "screen_engine/engine.h"
#include "settings/settings.h"
#include "talvenor/rt/clock.h"

#include <boost/asio/ip/address_v4.hpp>

#include <filesystem>
#include <optional>

namespace talvenor::host_session::testing {

class StateFixture {
 public:
  struct Options {
    std::uint32_t pin_duration = 300;
    std::uint32_t brute_force_limit = 5;
    bool with_emitter = true;
    rt::Clock* clock = nullptr;
    std::uint16_t ws_port = 0;
    std::uint16_t udp_port = 0;
  };

  StateFixture() : StateFixture(Options{}) {}
  explicit StateFixture(Options options)
      : ledger(dir.path() / "paired_devices.json", [] { return std::optional<std::uint64_t>{}; },
               [] { return std::uint64_t{1000}; }) {
    ServerConfig config;
    config.device_name = "Host";
    config.ws_port = options.ws_port;
    config.udp_port = options.udp_port;
    config.pin_duration = options.pin_duration;
    config.brute_force_limit = options.brute_force_limit;
    config.config_dir = dir.path();
    Hooks hooks;
    hooks.publish_status = [this] {
      std::lock_guard lock(mutex);
      ++status_publishes;
    };
    hooks.unregister_audio = [this](const std::string& id) {
      std::lock_guard lock(mutex);
      unregistered_audio.push_back(id);
    };
    hooks.audit_login = [this](const std::string& id, const LoginAudit& a) {
      std::lock_guard lock(mutex);
      audits.push_back(id + " " + std::to_string(a.x) + "/" + std::to_string(a.acceptance));
    };
    hooks.pin_draw = [this] {
      std::lock_guard lock(mutex);
      return next_pin;
    };
    hooks.mac_address = [] { return std::optional<std::string>("02:00:00:00:00:01"); };
    hooks.hello = [](const std::string& device_id, std::optional<std::uint64_t> account) {
      nlohmann::json hello;
      hello["type"] = "hello";
      hello["client"] = device_id;
      hello["account"] = account ? nlohmann::json(*account) : nlohmann::json(nullptr);
      return hello.dump();
    };
    state = std::make_shared<ServerState>(
        config, identity::DeviceIdentity{"host-id", "Host", std::nullopt}, hooks, ledger,
        options.clock ? *options.clock : rt::default_clock());
    if (options.with_emitter) {
      state->set_emitter([this](std::string_view event, const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        events.push_back(std::string(event) + " " + payload.dump());
      });
    }
  }

  std::vector<std::string> snapshot_events() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> snapshot_audits() {
    std::lock_guard lock(mutex);
    return audits;
  }

  talvenor::test::TempDir dir;
  devices::Ledger ledger;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> audits;
  std::vector<std::string> unregistered_audio;
  int status_publishes = 0;
  std::uint32_t next_pin = 123456;
  std::shared_ptr<ServerState> state;
};

// The program's host for a test on loopback: the LAN server on 127.0.0.1,
// JPEG and H.264 offered, the engine reading `prefs` and no display rate.
inline core::startup::HostOptions loopback_host_options(const std::string& display,
                                                                 std::shared_ptr<ServerState> state,
                                                                 const std::filesystem::path& log_dir,
                                                                 std::shared_ptr<settings::AppSettings> prefs) {
  core::startup::HostOptions options;
  options.display_name = display;
  options.wayland = false;  // the X road wherever the suite runs
  options.state = std::move(state);
  options.server.bind_address = boost::asio::ip::make_address_v4("127.0.0.1");
  options.server.broadcast_address = boost::asio::ip::make_address_v4("127.0.0.1");
  options.codecs = screen_engine::HostList{{true, false, codec::CodecFamily::Jpeg},
                                           {true, false, codec::CodecFamily::H264},
                                           {false, false, codec::CodecFamily::H265}};
  options.capture_log_dir = log_dir;
  options.adjust_engine = [prefs = std::move(prefs)](screen_engine::EngineEnv& env) {
    env.settings = [prefs] { return std::shared_ptr<const settings::AppSettings>(prefs); };
    env.refresh_rate = [](std::uint32_t) { return std::optional<double>(); };
  };
  return options;
}

}  // namespace talvenor::host_session::testing
