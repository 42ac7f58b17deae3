// Native viewers: opening one for a target (the viewer program, its control
// connection, the viewer session, the media pipeline and the surface
// rendezvous), the registry of those running, and closing them.
#pragma once

#include "viewer_engine/control.h"
#include "viewer_engine/pipeline.h"
#include "viewer_engine/process.h"
#include "viewer_engine/state.h"

#include "viewer_session/events.h"
#include "viewer_session/registry.h"
#include "wire/capabilities.h"

#include "talvenor/rt/task.h"
#include "talvenor/rt/thread_set.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::viewer_engine {

// What the engine reaches outside itself; start-up installs the program's.
struct Services {
  rt::Executor executor;
  std::optional<rt::BlockingExecutor> blocking;
  std::function<std::shared_ptr<viewer_session::ViewerSessions>()> sessions;
  // Creates or reuses the target's viewer session.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string target, wire::WireCapabilities caps,
                                                                          std::vector<std::string> kinds)>
      ensure_session;
  std::chrono::milliseconds accept_timeout{10000};
  // Every viewer's threads (exit watch, pipeline, control reader); its owner
  // stops and joins them after shutdown_all.
  std::shared_ptr<rt::ThreadSet> threads;
};
void install(Services services);
bool installed();

// The choices the stream request is rebuilt from.
struct StreamChoices {
  std::shared_ptr<std::atomic<std::uint8_t>> quality_mode = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> requested_fps = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> adapted_fps = std::make_shared<std::atomic<std::uint8_t>>(0);
  struct Codec {
    std::mutex mutex;
    std::optional<std::string> value;
  };
  std::shared_ptr<Codec> preferred_codec = std::make_shared<Codec>();
  std::shared_ptr<std::atomic<bool>> low_latency = std::make_shared<std::atomic<bool>>(false);

  // adapted, else requested, else 60.
  std::uint8_t effective_fps() const;
  std::optional<std::string> codec() const;
  // The "startScreenShare" text at `fps`.
  std::string message(std::uint8_t fps) const;
};

struct ViewerHandle {
  std::string target;
  std::string label;
  std::shared_ptr<control::ControlWriter> control;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<process::ChildSlot> process;
  std::shared_ptr<viewer_session::ViewerSessions> sessions;
  StreamChoices choices;
  std::shared_ptr<std::atomic<std::uint64_t>> viewport = std::make_shared<std::atomic<std::uint64_t>>(0);
  viewer_session::SubscriberId subscriber_id;
  std::uint64_t session_id = 0;
  std::shared_ptr<RendezvousServer> rendezvous;
  // Its socket sink on the event hub, removed when the viewer closes.
  std::shared_ptr<viewer_session::ViewerEventSink> sink;
  std::atomic<std::uint64_t> diag_minute{0};
  std::int32_t diag_budget = 120;
  std::atomic<std::int32_t> diag_left{120};
  std::atomic<std::int32_t> key_log_left{20};
  std::atomic<bool> focused{false};
  rt::Executor executor;
};

// Success also when an existing viewer was focused, another opening was
// waited for, or the opening was cancelled. A viewer program that ends before
// its hello is an error ("viewer_exited"), so the page can tell.
boost::asio::awaitable<std::expected<void, std::string>> open_viewer(std::string target, std::string name);
// Once per viewer, whatever the number of callers.
void close_viewer(const std::shared_ptr<ViewerHandle>& viewer, std::string_view reason);
void close_by_target(const std::string& target);
// At program exit: stops every viewer's work and its program.
void shutdown_all();
bool focus_existing(const std::string& target);
std::optional<std::string> focused_viewer_label();
std::shared_ptr<ViewerHandle> find_viewer(const std::string& target);
bool opening_in_progress(const std::string& target);

// The directory the viewer program is looked for in; the first value stays.
void remember_resource_dir(const std::expected<std::filesystem::path, std::string>& dir);
std::optional<std::filesystem::path> resource_dir();
// The desktop program's own directory.
std::expected<std::filesystem::path, std::string> program_resource_dir();

// 16 random bytes as 32 lowercase hexadecimal digits.
std::string random_token();

// The control handler of one viewer.
std::unique_ptr<control::ControlHandler> make_handler(std::shared_ptr<ViewerHandle> viewer);

}  // namespace talvenor::viewer_engine
