// GCC 12 sees a mismatched delete in the coroutine frames Asio allocates.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "viewer_engine/engine.h"

#include "base/owner.h"
#include "viewer_engine/rendezvous.h"
#include "viewer_engine/sink.h"
#include "viewer_engine/stream_request.h"

#include "base/hex.h"
#include "settings/settings.h"
#include "viewer_session/adapt.h"
#include "viewer_session/control.h"
#include "viewer_session/events.h"

#include "talvenor/log/cut.h"
#include "talvenor/log/log.h"
#include "talvenor/rt/notify.h"
#include "talvenor/rt/select.h"
#include "talvenor/rt/thread.h"
#include "talvenor/rt/watch.h"

#include <sodium.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <map>
#include <thread>
#include <unordered_map>

TLOG_TARGET("talvenor_desktop::viewer_engine");

namespace talvenor::viewer_engine {

namespace vs = talvenor::viewer_session;
namespace fs = std::filesystem;
using boost::asio::awaitable;
using Result = std::expected<void, std::string>;

namespace {

// What others may hold of an opening in progress: `done` to wait for its end, `cancel` to wake it,
// and `cancelled` to leave a mark that can still be read after the wake-up was used.
struct Opening {
  rt::WatchReceiver<bool> done;
  std::shared_ptr<rt::Notify> cancel;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

}  // namespace

// State shared by the functions below, with one mutex per field. None of them holds two of these
// locks at once, and close_viewer takes the registry lock itself, so it must not be called with
// that lock held.
struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex services_mutex;
  std::optional<Services> services;
  std::mutex registry_mutex;
  std::unordered_map<std::string, std::shared_ptr<ViewerHandle>> registry;
  std::mutex pending_mutex;
  std::unordered_map<std::string, Opening> pending;
  std::mutex resource_mutex;
  std::optional<fs::path> resource_dir;
};

namespace {

std::shared_ptr<Parts> parts() { return base::installed_or_fresh<Parts>(); }

// Returns a copy, so an opening keeps the services it started with even if install replaces them
// meanwhile.
std::optional<Services> services(Parts& held) {
  std::lock_guard lock(held.services_mutex);
  return held.services;
}

// Keeps the state whose pending entry it holds: the opening outlives the
// call that started it.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<Parts> held, std::string target, rt::WatchSender<bool> sender,
               std::shared_ptr<rt::Notify> cancel, std::shared_ptr<std::atomic<bool>> cancelled)
      : held_(std::move(held)),
        target_(std::move(target)),
        sender_(std::move(sender)),
        cancel_(std::move(cancel)),
        cancelled_(std::move(cancelled)) {}
  // Takes pending_mutex, so a guard must not be destroyed while that lock is held. The entry goes
  // first, so that a caller arriving after the wake-up can reserve the target anew.
  ~PendingGuard() {
    {
      std::lock_guard lock(held_->pending_mutex);
      held_->pending.erase(target_);
    }
    // The sender goes after the entry: every waiter wakes to a closed channel.
    auto gone = std::move(sender_);
  }
  rt::Notify& cancel() { return *cancel_; }
  bool cancelled() const { return cancelled_->load(); }
  Parts& parts() const { return *held_; }

 private:
  std::shared_ptr<Parts> held_;
  std::string target_;
  std::optional<rt::WatchSender<bool>> sender_;
  std::shared_ptr<rt::Notify> cancel_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

using Reservation = std::variant<std::unique_ptr<PendingGuard>, rt::WatchReceiver<bool>>;

// The lookup and the insertion share one lock, so of two simultaneous calls for a target one gets
// the guard and the other a receiver.
Reservation reserve_opening(const std::shared_ptr<Parts>& held, const std::string& target) {
  std::lock_guard lock(held->pending_mutex);
  if (auto it = held->pending.find(target); it != held->pending.end()) return it->second.done;
  // No value is ever sent on this channel: it ends when the guard drops the sender, and that
  // closing is the signal the waiters get.
  auto [tx, rx] = rt::watch(false);
  auto cancel = std::make_shared<rt::Notify>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  held->pending.emplace(target, Opening{std::move(rx), cancel, cancelled});
  return std::make_unique<PendingGuard>(held, target, std::move(tx), cancel, cancelled);
}

// An empty warning makes a failed send silent, as the keyframe and frame rate requests want; the
// start message passes a text and is logged.
void send_to_session(const std::shared_ptr<vs::ViewerSessions>& sessions, const std::string& target, const std::string& text,
                     std::string_view warning) {
  if (!sessions) return;
  if (auto sent = vs::viewer_control::send(*sessions, target, text); !sent && !warning.empty()) {
    LOG_WARN("[ViewerEngine] {}{}", warning, sent.error());
  }
}


// The teardown after a close, only of the session the viewer watched.
void teardown_after_close(std::shared_ptr<vs::ViewerSessions> sessions, std::string target, std::uint64_t session_id,
                          vs::SubscriberId subscriber) {
  if (!sessions) return;
  auto handle = sessions->find(target);
  // The target may have reconnected under a new session id since the viewer was opened. Tearing
  // that session down would cut off a newer viewer, so a different id ends the work here.
  if (!handle || handle->session_id.load() != session_id) {
    LOG_INFO("[ViewerEngine] sokum atlandi, oturum yenilenmis: {} (sid {})", target, session_id);
    return;
  }
  bool now_empty = false;
  (void)handle->remove_subscriber(subscriber, now_empty);
  (void)handle->unwatch();
  handle->cancel_grace_teardown();
  sessions->teardown(target, handle.get());
}

}  // namespace

void install(Services s) {
  const auto held = parts();
  std::lock_guard lock(held->services_mutex);
  held->services = std::move(s);
}

bool installed() {
  const auto held = parts();
  std::lock_guard lock(held->services_mutex);
  return held->services.has_value();
}

// A 0 means not set. The adapted rate wins over the requested one: adapted 15 and requested 30
// give 15, adapted 0 and requested 30 give 30, and both 0 give 60.
std::uint8_t StreamChoices::effective_fps() const {
  if (const auto a = adapted_fps->load(std::memory_order_relaxed)) return a;
  if (const auto r = requested_fps->load(std::memory_order_relaxed)) return r;
  return 60;
}

std::optional<std::string> StreamChoices::codec() const {
  std::lock_guard lock(preferred_codec->mutex);
  return preferred_codec->value;
}

// Only the rate is an argument; codec, latency and quality are read at the moment of the call, so
// a later message carries the choices as they then stand.
std::string StreamChoices::message(std::uint8_t fps) const {
  return start_screen_share_message(fps, codec(), low_latency->load(std::memory_order_relaxed),
                                    quality_mode->load(std::memory_order_relaxed));
}

// Sixteen random bytes from libsodium, written as 32 hex digits. open_viewer gives the token to
// the program it starts, and the accept takes only a connection that proves it.
std::string random_token() {
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return base::hex_encode(bytes);
}

void remember_resource_dir(const std::expected<fs::path, std::string>& dir) {
  if (!dir) {
    LOG_WARN("[ViewerEngine] resource dizini okunamadi: {}", dir.error());
    return;
  }
  const auto held = parts();
  std::lock_guard lock(held->resource_mutex);
  // The first directory wins; later calls leave it unchanged, and a failed lookup is only logged.
  if (!held->resource_dir) held->resource_dir = *dir;
}

std::optional<fs::path> resource_dir() {
  const auto held = parts();
  std::lock_guard lock(held->resource_mutex);
  return held->resource_dir;
}

// Follows the system's link to the running executable, so the result does not depend on the
// working directory or on how the program was started.
std::expected<fs::path, std::string> program_resource_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe.parent_path();
}

// The shared pointer keeps the viewer alive after the lock is gone, though it may already be
// closing or out of the registry by the time the caller uses it.
std::shared_ptr<ViewerHandle> find_viewer(const std::string& target) {
  const auto held = parts();
  std::lock_guard lock(held->registry_mutex);
  auto it = held->registry.find(target);
  return it == held->registry.end() ? nullptr : it->second;
}

bool opening_in_progress(const std::string& target) {
  const auto held = parts();
  std::lock_guard lock(held->pending_mutex);
  return held->pending.contains(target);
}

// True means that a viewer is registered, not that the message arrived: the result of the send is
// dropped.
bool focus_existing(const std::string& target) {
  auto viewer = find_viewer(target);
  if (!viewer) return false;
  (void)viewer->control->send(protocol::h2v::Focus{});
  return true;
}

std::optional<std::string> focused_viewer_label() {
  const auto held = parts();
  std::lock_guard lock(held->registry_mutex);
  for (const auto& [target, viewer] : held->registry) {
    if (viewer->focused.load()) return viewer->label;
  }
  return std::nullopt;
}

// The common end of a registered viewer, reached from the sink, the read loop, the exit watcher,
// the pipeline and the user. It ends the parts that can block and leaves the session teardown to
// the executor.
void close_viewer(const std::shared_ptr<ViewerHandle>& viewer, std::string_view reason) {
  // Several of those paths fire for one close, for example the read loop once the socket is shut.
  // The exchange lets the first through and makes the others return, so the teardown is posted
  // once.
  if (!viewer || viewer->closing->exchange(true)) return;
  LOG_INFO("[ViewerEngine] viewer kapaniyor ({}): {} [{}]", reason, viewer->target, viewer->label);
  viewer->stop->store(true);
  // Its delivery thread ends now, not at the next event for it.
  if (viewer->sink) vs::hub()->remove_sink(viewer->sink.get());
  viewer->control->close();
  if (viewer->process) process::kill(*viewer->process);
  {
    const auto held = parts();
    std::lock_guard lock(held->registry_mutex);
    // The entry is erased only if it is still this viewer. When a newer one has taken the slot,
    // closing the old one must leave the new one registered.
    if (auto it = held->registry.find(viewer->target); it != held->registry.end() && it->second == viewer) {
      held->registry.erase(it);
    }
  }
  // Captures copies of what the teardown needs rather than the viewer, so the posted work does not
  // keep the viewer alive.
  boost::asio::post(viewer->executor, [sessions = viewer->sessions, target = viewer->target, sid = viewer->session_id,
                                       sub = viewer->subscriber_id] { teardown_after_close(sessions, target, sid, sub); });
}

// A registered viewer is closed at once; otherwise an opening in progress is told to stop. The
// opening is copied out so that the signals are given without the lock.
void close_by_target(const std::string& target) {
  if (auto viewer = find_viewer(target)) {
    close_viewer(viewer, "ana pencere kapatti");
    return;
  }
  std::optional<Opening> opening;
  {
    const auto held = parts();
    std::lock_guard lock(held->pending_mutex);
    if (auto it = held->pending.find(target); it != held->pending.end()) opening = it->second;
  }
  if (!opening) return;
  // The flag is set before the wake-up. finish_opening reads the flag before it asks for a
  // session, so a cancel that no wait was there to receive is still seen.
  opening->cancelled->store(true);
  opening->cancel->notify_one();
  LOG_INFO("[ViewerEngine] acilis iptal edildi: {}", target);
}

// Copies the viewers out first so that no socket or process work runs under the registry lock. It
// stops each one directly, without the session teardown that close_viewer posts.
void shutdown_all() {
  std::vector<std::shared_ptr<ViewerHandle>> all;
  {
    const auto held = parts();
    std::lock_guard lock(held->registry_mutex);
    for (const auto& [target, viewer] : held->registry) all.push_back(viewer);
  }
  for (const auto& viewer : all) {
    viewer->stop->store(true);
    viewer->control->close();
    if (viewer->process) process::kill(*viewer->process);
  }
}

namespace {

struct Launched {
  std::shared_ptr<process::ChildSlot> child;
  rt::WatchReceiver<bool> exited;
};

void kill_child(const std::shared_ptr<process::ChildSlot>& child) {
  if (child) process::kill(*child);
}

// Steps after the program proved its token; the guard is held by the caller.
awaitable<Result> finish_opening(const Services& svc, PendingGuard& guard, std::string target, std::string name,
                                 std::string label, settings::AppSettings doc, Launched launched,
                                 control::Accepted accepted) {
  // Until the viewer is registered, a failure goes through `abandon`; from then on it goes through
  // close_viewer, which needs the registered handle. A new early return has to use the one that
  // fits its place.
  auto writer = accepted.writer;
  auto closing = std::make_shared<std::atomic<bool>>(false);
  LOG_INFO("[ViewerEngine] viewer bagli: {} adaptor={} olcek={}", target,
           accepted.adapter_luid ? fmt::format("Some({})", *accepted.adapter_luid) : std::string("None"), accepted.scale);
  // The fields are reached through pointers, so the copies in the callbacks and in the viewer
  // share their values: a change made through one is seen by the others.
  StreamChoices choices;
  auto host_codec = std::make_shared<pipeline::HostCodecCell>();
  auto sessions = svc.sessions ? svc.sessions() : nullptr;
  // The viewer, once registered; the sink's callbacks reach it through this.
  auto registered = std::make_shared<std::weak_ptr<ViewerHandle>>();

  // The rate is worked out when the callback runs, so a session that connects again later is asked
  // for the adapted or requested rate of that moment.
  auto on_connected = [sessions, target, choices] {
    send_to_session(sessions, target, choices.message(choices.effective_fps()), "startScreenShare iletilemedi: ");
  };
  // Holds the viewer weakly: the viewer owns the sink and the sink owns this callback, so a strong
  // pointer would keep all three alive for good. Before registration the lock gives null and
  // nothing is closed here.
  auto on_dead = [registered, executor = svc.executor] {
    // Not on the hub's delivery thread: the close kills and reaps the program.
    boost::asio::post(executor, [registered] {
      if (auto viewer = registered->lock()) close_viewer(viewer, "soket kapandi");
    });
  };
  // The sink joins the hub before the session is requested, so that events published while it
  // connects already find it there.
  auto sink = std::make_shared<SocketSink>(label, target, writer, closing, host_codec, on_connected, on_dead);
  vs::hub()->add_sink(sink);
  LOG_INFO("[ViewerEngine] oturum kuruluyor: {}", target);

  // Undoes what exists so far: the sink, the connection and the program. `closing` is set before
  // the writer is closed, so whoever shares the flag sees a wanted close.
  auto abandon = [&] {
    vs::hub()->remove_sink(sink.get());
    closing->store(true);
    writer->close();
    kill_child(launched.child);
  };

  Result made;
  bool ended_early = guard.cancelled();
  if (!ended_early) {
    // Runs as a task of its own, so that it can be aborted when the program exits or the opening
    // is cancelled while the session is still connecting.
    auto request = rt::spawn(svc.executor, svc.ensure_session(target, viewer_capabilities(), {"general"}));
    auto raced = co_await rt::select(request, launched.exited, guard.cancel());
    if (raced.index() == 0) {
      auto joined = std::get<0>(std::move(raced));
      // An empty join means that the task ended without a result; it is turned into an ordinary
      // error so that the checks below need one form only.
      made = joined ? std::move(*joined) : Result(std::unexpected(std::string("cancelled")));
    } else {
      ended_early = true;
      request.abort();
    }
  }
  if (ended_early) {
    LOG_INFO("[ViewerEngine] baglanti kurulurken acilis bitti (kapandi/iptal), istek iptal: {}", target);
    abandon();
    // The request may have created the session before it was aborted, so the session is torn down
    // too. The caller gets success, because a closed or cancelled opening is not a failure.
    if (sessions) sessions->teardown(target);
    co_return Result{};
  }
  if (!made) {
    abandon();
    co_return std::unexpected(made.error());
  }
  auto handle = sessions ? sessions->find(target) : nullptr;
  if (!handle) {
    abandon();
    co_return std::unexpected(std::string("session_not_found_after_connect"));
  }
  auto subscriber = sessions->register_subscriber(target, label);
  if (!subscriber) {
    abandon();
    co_return std::unexpected(subscriber.error());
  }
  auto frames = handle->frame_bus().subscribe();

  auto viewer = std::make_shared<ViewerHandle>();
  viewer->target = target;
  viewer->label = label;
  viewer->control = writer;
  viewer->closing = closing;
  viewer->process = launched.child;
  viewer->sessions = sessions;
  viewer->choices = choices;
  viewer->subscriber_id = *subscriber;
  // Taken once here; teardown_after_close compares it with the session's id at that time to see
  // whether the session is still the one this viewer watched.
  viewer->session_id = handle->session_id.load();
  viewer->executor = svc.executor;
  viewer->sink = sink;
  *registered = viewer;
  std::shared_ptr<ViewerHandle> replaced;
  {
    Parts& held = guard.parts();
    std::lock_guard lock(held.registry_mutex);
    // Creates an empty slot when the target has none, so `replaced` is then null. The new viewer
    // is in place before the old one is closed, which is what makes the ownership check in
    // close_viewer spare it.
    auto& slot = held.registry[target];
    replaced = std::exchange(slot, viewer);
  }
  // A viewer registered meanwhile would otherwise live on unseen.
  if (replaced && replaced != viewer) close_viewer(replaced, "yenisi acildi");
  // The program may have ended between the race and the registration, when
  // the exit watcher found nothing registered to close.
  if (!launched.child->pid()) close_viewer(viewer, "surec cikti");
  // A close may have run since the registration. It has already undone everything, so no
  // rendezvous, pipeline or reader is started for this viewer.
  if (closing->load()) co_return Result{};

  // Tied to the started program's process id and to a name made from the target. The pipeline
  // shares this server with the viewer, so it has to exist before the config is filled.
  auto server = RendezvousServer::start(service_name(target), launched.child->pid());
  if (!server) {
    LOG_ERROR("[ViewerEngine] rendezvous kurulamadi: {}", server.error());
    close_viewer(viewer, "rendezvous");
    co_return std::unexpected(server.error());
  }
  viewer->rendezvous = *server;

  pipeline::PipelineConfig config;
  config.init = {doc.theme, doc.accent, settings::resolve_language_value(settings::load_settings()->language), name, "linux"};
  config.rendezvous = *server;
  config.writer = writer;
  config.stop = viewer->stop;
  config.host_codec = host_codec;
  config.quality_mode = choices.quality_mode;
  config.requested_fps = choices.requested_fps;
  config.viewport = viewer->viewport;
  config.fps = 60;
  config.request_keyframe = [sessions, target] { send_to_session(sessions, target, R"({"type":"requestKeyframe"})", ""); };
  // The rate is stored before it is sent, so a later connect repeats the adapted rate instead of
  // falling back to the requested one.
  config.request_fps = [sessions, target, choices](std::uint8_t fps) {
    choices.adapted_fps->store(fps);
    send_to_session(sessions, target, choices.message(fps), "");
  };
  config.notify = [label](std::uint8_t fps, bool restored) {
    vs::publish(vs::ViewerEvent::to_window(vs::ViewerEventKind::Control, label,
                                           nlohmann::json::parse(vs::fps_adapted_payload(fps, restored).dump())));
  };
  // The pipeline's end callback does not own the viewer; if the viewer is already gone, there is
  // nothing left to close.
  std::weak_ptr<ViewerHandle> weak = viewer;
  config.ended = [weak] {
    if (auto v = weak.lock()) close_viewer(v, "kare kanali kapandi");
  };
  config.adaptive_enabled = [] { return settings::load_settings()->viewer_adaptive_fps; };
  // The frame subscription and the config move into the pipeline. A failed start closes the
  // viewer, which also releases the program and the session.
  if (auto started = pipeline::spawn(*svc.threads, std::move(frames), std::move(config)); !started) {
    close_viewer(viewer, "kare kanali kapandi");
    co_return std::unexpected(started.error());
  }

  try {
    // The thread owns the reader and a reference to the viewer, so both outlive this coroutine. A
    // false result means that no thread was started, and a std::system_error from starting one is
    // caught below; both close the viewer.
    const bool started = svc.threads->spawn("viewer-control-read", [viewer, reader = std::move(accepted.reader)](
                                                                        std::stop_token stop) mutable {
      // The shut socket ends the blocked read.
      std::stop_callback wake(stop, [control = viewer->control] { control->close(); });
      auto handler = make_handler(viewer);
      control::read_loop(*reader, *handler);
      // Closes the reading descriptor before the viewer is closed. If something else has closed
      // the viewer already, the call after it returns at once.
      reader.reset();
      close_viewer(viewer, "soket kapandi");
    });
    if (!started) {
      close_viewer(viewer, "soket kapandi");
      co_return std::unexpected(std::string("program kapaniyor"));
    }
  } catch (const std::system_error& e) {
    close_viewer(viewer, "soket kapandi");
    co_return std::unexpected(std::string(e.what()));
  }
  LOG_INFO("[ViewerEngine] viewer acildi: {} ({}) label={}", log::cut(name), target, label);
  co_return Result{};
}

// On the blocking pool; the listener closes when the accept ends, whatever
// became of the opening meanwhile.
awaitable<std::expected<control::Accepted, std::string>> accept_task(rt::BlockingExecutor blocking,
                                                                      std::shared_ptr<control::Listener> listener,
                                                                      std::string token, std::chrono::milliseconds timeout) {
  // Named, not a temporary of the co_await expression: GCC 12 can destroy
  // such temporaries twice.
  auto accept = [listener, token, timeout]() -> std::expected<control::Accepted, std::string> {
    // The error is a placeholder that the accept or the catch replaces. An exception becomes an
    // error text here, so the caller sees one kind of failure.
    std::expected<control::Accepted, std::string> got = std::unexpected(std::string());
    try {
      got = control::accept_with_token(*listener, token, timeout);
    } catch (const std::exception& e) {
      got = std::unexpected(fmt::format("viewer el sikismasi: {}", e.what()));
    }
    // Reached after success, failure and exception alike, so the port stops listening as soon as
    // one connection was taken or the wait ended.
    listener->socket.reset();
    return got;
  };
  auto accepted = rt::spawn_blocking(blocking, std::move(accept));
  co_return co_await std::move(accepted);
}

}  // namespace

// Opens the viewer in a fixed order: reserve the target, listen, start the program, wait for its
// token, then connect the session in finish_opening. An existing viewer is focused instead, and a
// second call for a target being opened waits for the first.
awaitable<Result> open_viewer(std::string target, std::string name) {
  if (focus_existing(target)) co_return Result{};
  const auto held = parts();
  auto reservation = reserve_opening(held, target);
  if (auto* waiter = std::get_if<rt::WatchReceiver<bool>>(&reservation)) {
    LOG_INFO("[ViewerEngine] acilis suruyor, bekleniyor: {}", target);
    (void)co_await waiter->changed();
    co_return Result{};
  }
  // The guard lives in this coroutine's frame, so each way out from here on, errors included,
  // removes the pending entry and wakes the waiters.
  auto guard = std::move(std::get<std::unique_ptr<PendingGuard>>(reservation));
  auto svc = services(*held);
  if (!svc || !svc->threads) co_return std::unexpected(std::string("resource dizini: viewer motoru kurulmadi"));
  const std::string label = vs::window_label(target);
  std::optional<fs::path> dir;
  {
    std::lock_guard lock(held->resource_mutex);
    dir = held->resource_dir;
  }
  if (!dir) co_return std::unexpected(std::string("resource dizini: bilinmiyor"));
  auto program = process::resolve_binary(*dir);
  if (!program) {
    LOG_ERROR("[ViewerEngine] viewer ikilisi bulunamadi: {}", program.error());
    co_return std::unexpected(program.error());
  }
  // Listening comes before the program is started, because the launch has to carry the port the
  // system picked.
  auto listener = control::bind();
  if (!listener) co_return std::unexpected(listener.error());
  const std::string token = random_token();
  // A copy, so the launch and the later init message show the same theme and accent even if the
  // settings change during the opening.
  auto doc = *settings::load_settings();
  process::ViewerLaunch launch;
  launch.token = token;
  launch.target = target;
  launch.name = name;
  launch.theme = doc.theme;
  launch.accent = doc.accent;
  launch.lang = settings::resolve_language_value(doc.language);
  launch.port = listener->port;
  launch.pinned = doc.viewer_toolbar_pinned;
  launch.hud = doc.viewer_stats_hud;
  launch.audio = doc.audio_play_incoming;
  auto child = process::spawn(*program, launch);
  if (!child) co_return std::unexpected(child.error());
  LOG_INFO("[ViewerEngine] viewer sureci baslatildi: {} port={}", program->string(), listener->port);

  auto [exit_tx, exit_rx] = rt::watch(false);
  auto exit_sender = std::make_shared<rt::WatchSender<bool>>(std::move(exit_tx));
  // Only this program's viewer: the watcher notices an exit up to a poll
  // late, when the target may already have a newer viewer (and program).
  const process::ChildSlot* program_slot = child->get();
  // The exit is announced first, which wakes the waits in this function and in finish_opening.
  // Before the registration find_viewer gives nothing for this program, and those waits do the
  // cleaning up.
  process::watch_exit(*svc->threads, *child, [target, exit_sender, program_slot](std::optional<int> code) {
    LOG_INFO("[ViewerEngine] viewer sureci cikti: {}", code ? fmt::format("Some({})", *code) : std::string("None"));
    exit_sender->send(true);
    if (auto viewer = find_viewer(target); viewer && viewer->process.get() == program_slot) close_viewer(viewer, "surec cikti");
  });

  auto accept = rt::spawn(svc->executor, accept_task(*svc->blocking, std::make_shared<control::Listener>(std::move(*listener)),
                                                    token, svc->accept_timeout));
  Launched launched{*child, exit_rx};
  // The index follows the order of the arguments: 0 is the accept, 1 the program's exit and 2 the
  // cancel.
  auto raced = co_await rt::select(accept, launched.exited, guard->cancel());
  if (raced.index() == 1) {
    LOG_INFO("[ViewerEngine] viewer el sikismadan once kapandi: {}", target);
    // A detached accept runs on until its own time limit and then closes the listener, which it
    // shares; its result is dropped. The program is already gone, so unlike the cancel below
    // nothing is killed.
    accept.detach();
    co_return std::unexpected(std::string("viewer_exited"));
  }
  if (raced.index() == 2) {
    LOG_INFO("[ViewerEngine] acilis el sikismadan once iptal edildi: {}", target);
    accept.detach();
    kill_child(launched.child);
    co_return Result{};
  }
  auto joined = std::get<0>(std::move(raced));
  // Two layers of failure: an empty join means that the accept task itself was aborted, while an
  // error inside it is the accept's own, such as a time-out. In both cases the program still runs
  // and has to be killed.
  if (!joined) {
    kill_child(launched.child);
    co_return std::unexpected(std::string("viewer el sikismasi: aborted"));
  }
  if (!*joined) {
    kill_child(launched.child);
    co_return std::unexpected(joined->error());
  }
  // The services and the guard are passed by reference. They stay valid because this frame holds
  // them until the awaited coroutine is done.
  auto finishing = finish_opening(*svc, *guard, target, name, label, std::move(doc), std::move(launched),
                                  std::move(**joined));
  co_return co_await std::move(finishing);
}

}  // namespace talvenor::viewer_engine

// Instantiates the owner's members here, where Parts is a complete type that can be created and
// destroyed.
template class talvenor::base::Owner<talvenor::viewer_engine::Parts>;
