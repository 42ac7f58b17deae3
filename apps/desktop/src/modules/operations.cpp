#include "app/app.h"
#include "cloud/http.h"
#include "cloud/registrar.h"
#include "modules/catalog.h"
#include "modules/runtime.h"
#include "modules/runtime_state.h"
#include "modules/state_parts.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <mutex>

TLOG_TARGET("modules::runtime");

namespace talvenor::modules::runtime {

namespace asio = boost::asio;
using api::ModuleError;
using views::InstallState;

namespace {

ModuleError err(ModuleError::Kind kind) { return ModuleError::of(kind); }


void start_registration_cycle() {
  std::function<void()> hook;
  {
    auto p = state_parts();
    std::lock_guard lock(p->hooks_mutex);
    hook = p->hooks.registration_cycle;
  }
  if (hook) {
    hook();
    return;
  }
  app::detach([]() -> asio::awaitable<void> { (void)co_await cloud::registrar::run_cycle(); }());
}

bool post_job(std::function<void()> job) {
  std::function<void(std::function<void()>)> hook;
  {
    auto p = state_parts();
    std::lock_guard lock(p->hooks_mutex);
    hook = p->hooks.post_blocking;
  }
  try {
    if (hook) {
      hook(std::move(job));
    } else {
      asio::post(app::blocking_executor(), std::move(job));
    }
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("[Modules] islem baslatilamadi: {}", e.what());
    return false;
  }
}

bool is_installed(InstallState s) { return s == InstallState::Installed || s == InstallState::NeedsRepair; }

api::Result<> store_gate(const api::AppModule& m, OpKind op, const std::optional<std::string>& ticket) {
  const std::string key = m.key();
  auto fetched = wait_for(catalog::verified_item_with_state(key, true));
  if (!fetched) {
    LOG_WARN("[Store] kurulum kapisi ogeyi dogrulayamadi: {} ({})", key, fetched.error());
    return std::unexpected(ModuleError::catalog(fetched.error()));
  }
  const auto& item = fetched->first;
  // An item the store could not confirm just now is only a copy on disk,
  // which a process of this user may have edited: it never waives the
  // confirmation.
  const bool from_copy = fetched->second;
  if (op == OpKind::Install || op == OpKind::Reset) {
    auto min = item.find("min_app_version");
    if (min != item.end() && min->is_string() && !min->get<std::string>().empty() &&
        catalog::version_lt(app::version(), min->get<std::string>())) {
      return std::unexpected(err(ModuleError::Kind::AppUpdateRequired));
    }
  }
  if (!ticket) {
    auto rc = item.find("requires_confirmation");
    const bool needed = from_copy || rc == item.end() || !rc->is_boolean() || rc->get<bool>();
    if (needed) return std::unexpected(err(ModuleError::Kind::ConfirmationRequired));
    return {};
  }
  if (ticket->empty() || ticket->size() > 512) return std::unexpected(err(ModuleError::Kind::ConfirmationInvalid));
  auto answer = wait_for(cloud::http::request("PUT", "/auth/confirmation/" + catalog::percent_segment(*ticket),
                                              nlohmann::json{{"purpose", "store_activate"}}, true));
  if (!answer) {
    LOG_WARN("[Store] onay bileti dogrulanamadi: {}", answer.error());
    return std::unexpected(err(ModuleError::Kind::ConfirmationCheckFailed));
  }
  if (answer->status == 200) return {};
  if (answer->status == 400 && answer->body.is_object() && answer->body.value("message", nlohmann::json()) ==
                                                               nlohmann::json("invalid_confirmation_ticket")) {
    return std::unexpected(err(ModuleError::Kind::ConfirmationInvalid));
  }
  return std::unexpected(err(ModuleError::Kind::ConfirmationCheckFailed));
}

api::Result<> perform(const api::AppModule& m, OpKind op, const std::optional<std::string>& ticket) {
  const auto& inst = installer_of(m);
  if (op == OpKind::Install || op == OpKind::Repair || op == OpKind::Reset) {
    if (auto r = store_gate(m, op, ticket); !r) return r;
  }
  switch (op) {
    case OpKind::Install: return inst.install();
    case OpKind::Repair: return inst.repair();
    case OpKind::Remove:
    case OpKind::ForceRemove:
      if (auto r = inst.prepare_removal(); !r) return r;
      return inst.remove();
    case OpKind::Reset: {
      if (auto r = inst.prepare_removal(); !r) return r;
      if (auto r = inst.remove(); !r) return r;
      {
        auto p = state_parts();
        std::lock_guard lock(p->states_mutex);
        p->states[m.key()].pending = InstallState::Installing;
      }
      emit_changed(build_descriptor(m));
      return inst.install();
    }
  }
  return {};
}

void record(const api::AppModule& m, const api::Result<>& result) {
  {
    auto p = state_parts();
    std::lock_guard lock(p->states_mutex);
    auto& entry = p->states[m.key()];
    entry.pending.reset();
    if (result) {
      entry.last_error.reset();
    } else {
      entry.last_error = result.error().code();
    }
  }
  emit_changed(build_descriptor(m));
}

}  // namespace

void set_hooks(Hooks h) {
  auto p = state_parts();
  std::lock_guard lock(p->hooks_mutex);
  p->hooks = std::move(h);
}

void wait(asio::awaitable<void> job) {
  std::promise<void> done;
  auto future = done.get_future();
  auto finish = [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  };
  if (auto executor = app::executor()) {
    asio::co_spawn(*executor, std::move(job), finish);
    future.get();
    return;
  }
  asio::io_context loop;
  asio::co_spawn(loop, std::move(job), finish);
  loop.run();
  future.get();
}

api::Result<views::ModuleDescriptor> start_op(std::string_view key, OpKind op, std::optional<std::string> ticket) {
  const auto* m = find(key);
  if (!m) return std::unexpected(err(ModuleError::Kind::UnknownModule));
  if (!m->supported()) return std::unexpected(err(ModuleError::Kind::Unsupported));
  const auto& inst = installer_of(*m);
  if (op == OpKind::Reset && !inst.reinstallable()) return std::unexpected(err(ModuleError::Kind::Unsupported));
  const auto checks = m->health();
  const auto detected = detected_state(inst.detect(), checks);
  const auto readiness = inst.removal_readiness();
  if (op == OpKind::Install || op == OpKind::Repair || op == OpKind::Reset) {
    if (!ticket && catalog::requires_confirmation(key) != catalog::Tri::No) {
      return std::unexpected(err(ModuleError::Kind::ConfirmationRequired));
    }
  }
  if ((op == OpKind::Install || op == OpKind::Reset) && catalog::min_app_version_ok(key) == catalog::Tri::No) {
    return std::unexpected(err(ModuleError::Kind::AppUpdateRequired));
  }
  {
    auto p = state_parts();
    std::lock_guard lock(p->states_mutex);
    auto& entry = p->states[m->key()];
    if (entry.pending) return std::unexpected(err(ModuleError::Kind::Busy));
    switch (op) {
      case OpKind::Remove:
      case OpKind::ForceRemove:
      case OpKind::Reset:
        if (!is_installed(detected)) return std::unexpected(err(ModuleError::Kind::InvalidTransition));
        if (op != OpKind::ForceRemove && !readiness.blockers.empty()) {
          return std::unexpected(ModuleError::removal_blocked(readiness.blockers));
        }
        entry.pending = InstallState::Removing;
        break;
      case OpKind::Install:
        if (is_installed(detected)) return std::unexpected(err(ModuleError::Kind::InvalidTransition));
        entry.pending = InstallState::Installing;
        break;
      case OpKind::Repair:
        if (detected != InstallState::NeedsRepair) return std::unexpected(err(ModuleError::Kind::InvalidTransition));
        entry.pending = InstallState::Repairing;
        break;
    }
    entry.last_error.reset();
  }
  auto d = build_descriptor(*m);
  emit_changed(d);
  const bool posted = post_job([m, op, ticket = std::move(ticket)]() mutable { run_op(*m, op, std::move(ticket)); });
  if (!posted) {
    // Nothing will finish the operation: leave the module idle again.
    record(*m, std::unexpected(ModuleError::module("install_failed")));
  }
  return d;
}

void run_op(const api::AppModule& m, OpKind op, std::optional<std::string> ticket) {
  api::Result<> result;
  try {
    result = perform(m, op, ticket);
  } catch (const std::exception& e) {
    LOG_ERROR("[Modules] islem beklenmedik hatayla bitti: {}", e.what());
    result = std::unexpected(ModuleError::module("install_failed"));
  }
  record(m, result);
  if (result) start_registration_cycle();
}

}  // namespace talvenor::modules::runtime
