// The parts of a cloud::State, shared by the folder's files.
#pragma once

#include "cloud/core.h"
#include "cloud/registrar.h"
#include "cloud/session.h"
#include "cloud/state.h"
#include "cloud/ticket.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/mutex.h"
#include "talvenor/rt/watch.h"

#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::cloud {
namespace detail {

struct CoreCells {
  std::mutex mutex;
  std::shared_ptr<host_session::ServerState> state;
  Hooks hooks;
};

struct SessionCells {
  std::shared_mutex mutex;
  std::optional<session::SessionData> data;
};

struct ConfigCells {
  std::shared_mutex config_mutex;
  std::optional<nlohmann::json> config;
  std::shared_mutex fetch_mutex;
  std::optional<rt::TimePoint> last_fetch;
  std::shared_mutex state_mutex;
  std::optional<nlohmann::json> app_state;
  std::atomic<bool> inflight{false};
  std::atomic<bool> deferred{false};
};

struct TicketCells {
  std::shared_mutex records_mutex;
  std::optional<std::vector<ticket::TicketRecord>> records;
  std::mutex write_lock;
  std::shared_mutex items_mutex;
  nlohmann::json items = nlohmann::json::array();
  std::atomic<std::uint32_t> unread{0};
  std::mutex hook_mutex;
  std::function<void(std::uint64_t id)> on_reply;
};

enum class RegistrarCycle { not_started, running_first, running, finished };

struct RegistrarCells {
  std::mutex cycle_mutex;
  RegistrarCycle cycle = RegistrarCycle::not_started;
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> loaded = rt::watch(false);
  std::mutex auth_mutex;
  std::optional<rt::TimePoint> auth_retry_at;
  rt::Mutex stop_slot;
  std::optional<rt::WatchSender<bool>> stop_sender;  // under stop_slot
  std::mutex record_mutex;
  registrar::ClientFactory factory;
  std::vector<registrar::SignalingCredentials> starts;
  std::atomic<int> supervisors{0};
};

struct AvatarCells {
  std::mutex mutex;
  std::map<std::string, std::string> held;
  // Addresses asked for once in this run: a failed picture is not fetched again.
  std::set<std::string> asked;
};

// Read on first use: the trust store and the base address stay as they were
// then for the life of the state.
struct HttpCells {
  std::once_flag tls_once;
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::once_flag base_once;
  std::string base;
};

}  // namespace detail

// Shared: a call or a task under way keeps the parts it started with.
struct Parts : std::enable_shared_from_this<Parts> {
  detail::CoreCells core;
  detail::SessionCells session;
  detail::ConfigCells config;
  detail::TicketCells ticket;
  detail::RegistrarCells registrar;
  detail::AvatarCells avatar;
  detail::HttpCells http;
};

// The parts in use, or fresh ones that keep nothing.
std::shared_ptr<State::Parts> state_parts();

}  // namespace talvenor::cloud
