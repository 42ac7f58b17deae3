#include "app/app.h"
#include "commands/areas.h"
#include "commands/modules_commands.h"
#include "commands/command_table.h"
#include "modules/catalog.h"
#include "modules/runtime.h"
#include "monitors/monitors.h"
#include "talvenor/json/convert.h"
#include "talvenor/rt/task.h"

namespace talvenor::commands {

// Command bodies speak the dispatcher's vocabulary (Call, ok, fail, argument readers).
namespace runtime = modules::runtime;
using modules::api::ModuleError;

nlohmann::json module_err(const ModuleError& error) {
  nlohmann::json o;
  o["code"] = error.code();
  if (error.kind == ModuleError::Kind::RemovalBlocked) o["blockers"] = error.blockers;
  return o;
}

nlohmann::ordered_json tray_monitors_json(const std::vector<monitors::Monitor>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : list) {
    nlohmann::ordered_json entry;
    entry["id"] = m.display.id;
    entry["name"] = m.display.name;
    entry["builtin"] = m.display.builtin;
    nlohmann::ordered_json controls = nlohmann::ordered_json::object();
    for (const auto& [control, state] : m.controls) {
      if (state.kind == monitors::ControlState::Kind::Value) {
        controls[std::string(monitors::wire(control))] = static_cast<double>(state.level);
      }
    }
    entry["controls"] = std::move(controls);
    if (m.muted) entry["muted"] = *m.muted;
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

Outcome descriptor_or_error(const modules::api::Result<modules::views::ModuleDescriptor>& r) {
  if (!r) return std::unexpected(module_err(r.error()));
  return ok(modules::views::to_json(*r));
}

// A module operation; C's declared arguments say whether it takes a
// confirmation ticket.
template <class C>
void start(CommandTable& t, runtime::OpKind op) {
  if constexpr (C::args.size() == 2) {
    t.add<C>([op](Call&, std::string key, std::optional<std::string> ticket) -> Outcome {
      return descriptor_or_error(runtime::start_op(key, op, std::move(ticket)));
    });
  } else {
    t.add<C>([op](Call&, std::string key) -> Outcome {
      return descriptor_or_error(runtime::start_op(key, op, std::nullopt));
    });
  }
}

}  // namespace

void register_module_commands(CommandTable& t) {

  // Feature modules.
  t.add<cmd::module_action>([](Call&, std::string key, std::string code) {
    return descriptor_or_error(runtime::module_action(key, code));
  });
  t.add<cmd::module_descriptor>([](Call&, std::string key) -> Outcome {
    const auto* m = runtime::find(key);
    if (!m) return std::unexpected(module_err(ModuleError::of(ModuleError::Kind::UnknownModule)));
    return ok(modules::views::to_json(runtime::build_descriptor(*m)));
  });
  start<cmd::module_force_remove>(t, runtime::OpKind::ForceRemove);
  t.add<cmd::module_health_refresh>([](Call&, std::optional<std::string> key) -> Outcome {
    auto r = runtime::health_refresh(key ? std::optional<std::string_view>(*key) : std::nullopt);
    if (!r) return std::unexpected(module_err(r.error()));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& d : *r) out.push_back(modules::views::to_json(d));
    return ok(std::move(out));
  });
  start<cmd::module_install>(t, runtime::OpKind::Install);
  t.add<cmd::module_list>([](Call&) -> Outcome {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& d : runtime::list_descriptors()) out.push_back(modules::views::to_json(d));
    return ok(std::move(out));
  });
  t.add<cmd::module_removal_readiness>([](Call&, std::string key) -> Outcome {
    auto r = runtime::removal_readiness(key);
    if (!r) return std::unexpected(module_err(r.error()));
    nlohmann::ordered_json out;
    out["blockers"] = r->blockers;
    out["warnings"] = r->warnings;
    return ok(std::move(out));
  });
  start<cmd::module_remove>(t, runtime::OpKind::Remove);
  start<cmd::module_repair>(t, runtime::OpKind::Repair);
  start<cmd::module_reset>(t, runtime::OpKind::Reset);
  t.add<cmd::module_setting_set>([](Call&, std::string key, std::string setting, json::Value value) {
    return descriptor_or_error(runtime::setting_set(key, setting, nlohmann::json(json::to_nlohmann(value))));
  });
  t.add<cmd::module_settings_reset>(
      [](Call&, std::string key) { return descriptor_or_error(runtime::settings_reset(key)); });
  t.add<cmd::module_control_set>(
      [](Call&, std::string key, std::string row, std::string code, double level) -> Awaitable<Outcome> {
        const auto* m = runtime::find(key);
        if (!m) co_return std::unexpected(module_err(ModuleError::of(ModuleError::Kind::UnknownModule)));
        // Out of the co_await expression: GCC 12 can destroy its temporaries twice.
        auto job = rt::spawn_blocking(app::blocking_executor(),
                                      [m, row, code, level] { return m->set_control(row, code, level); });
        auto r = co_await std::move(job);
        if (!r) co_return std::unexpected(module_err(r.error()));
        co_return ok();
      });

  // The module store.
  t.add<cmd::store_catalog>(
      [](Call&, std::optional<std::uint32_t> page, std::optional<bool> force) -> Awaitable<Outcome> {
        auto r = co_await modules::catalog::store_catalog(page, force.value_or(false));
        if (!r) co_return fail_object(r.error());
        co_return ok(std::move(*r));
      });
  t.add<cmd::store_item_detail>([](Call&, std::string key, std::optional<bool> force) -> Awaitable<Outcome> {
    auto r = co_await modules::catalog::store_item_detail(std::move(key), force.value_or(false));
    if (!r) co_return fail_object(r.error());
    co_return ok(std::move(*r));
  });

  // Monitor controls of the status pop-up.
  t.add<cmd::tray_monitors>([](Call&) -> Awaitable<Outcome> {
    auto list = co_await rt::spawn_blocking(app::blocking_executor(), [] { return monitors::controllable(); });
    co_return ok(tray_monitors_json(list));
  });
  t.add<cmd::tray_set_control>([](Call&, std::string id, std::string control, double level) -> Awaitable<Outcome> {
    // Out of the co_await expression: GCC 12 can destroy its temporaries twice.
    auto job = rt::spawn_blocking(app::blocking_executor(),
                                  [id, control, level] { return monitors::set(id, control, level); });
    auto r = co_await std::move(job);
    if (!r) co_return fail(r.error());
    co_return ok();
  });
}

}  // namespace talvenor::commands
