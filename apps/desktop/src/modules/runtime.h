// Where the rest of the program meets the feature modules: the registry, the
// module settings inside the settings document, descriptors for the pages
// with the "module:changed" event, the focus refresh, status-bar entries, and
// the install, repair, reset and remove operations.
#pragma once

#include "modules/api.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::modules::runtime {

// The registry, in its fixed order.
const std::vector<const api::AppModule*>& registry();
// Exact, case-sensitive: "vpn", "monitor-control"; anything else is none.
const api::AppModule* find(std::string_view key);
const api::ModuleInstaller& installer_of(const api::AppModule& module);

std::vector<views::ModuleDescriptor> list_descriptors();
views::ModuleDescriptor build_descriptor(const api::AppModule& module);
void emit_changed(const views::ModuleDescriptor& descriptor);
void announce(std::string_view key);
api::Result<std::vector<views::ModuleDescriptor>> health_refresh(std::optional<std::string_view> key);
std::optional<nlohmann::json> setting_value(std::string_view key, std::string_view setting);
api::Result<views::ModuleDescriptor> setting_set(std::string_view key, std::string_view setting,
                                                 const nlohmann::json& value);
api::Result<views::ModuleDescriptor> settings_reset(std::string_view key);
nlohmann::json stored_settings(std::string_view key);
api::Result<views::ModuleDescriptor> module_action(std::string_view key, std::string_view code);
api::Result<api::RemovalReadiness> removal_readiness(std::string_view key);
std::vector<std::string> enabled_module_keys();
nlohmann::json status_values();
api::TrayView merged_tray();
std::vector<api::MenuContribution> merged_menu();
void dispatch_tray_menu(std::string_view key, std::string_view item);
void on_focus();

// ---- Operations ----

enum class OpKind { Install, Repair, Remove, ForceRemove, Reset };

api::Result<views::ModuleDescriptor> start_op(std::string_view key, OpKind op, std::optional<std::string> ticket);
void run_op(const api::AppModule& module, OpKind op, std::optional<std::string> ticket);

// Runs `job` to completion on the calling blocking worker, inside the
// program's runtime when one is set (else on a private loop of this thread).
// Never call it from a task of the runtime: it blocks its thread.
void wait(boost::asio::awaitable<void> job);

template <class T>
T wait_for(boost::asio::awaitable<T> job) {
  std::optional<T> out;
  wait([](boost::asio::awaitable<T> j, std::optional<T>& o) -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(j));
  }(std::move(job), out));
  return std::move(*out);
}

// What an operation calls outside this folder; tests put in their own.
struct Hooks {
  // The detached registration cycle after a success.
  std::function<void()> registration_cycle;
  // Where run_op goes; the program's blocking pool unless set.
  std::function<void(std::function<void()>)> post_blocking;
};
void set_hooks(Hooks hooks);

}  // namespace talvenor::modules::runtime
