#include "run.h"

#include "app_context/context.h"
#include "fs_util.h"
#include "main_window.h"
#include "run_events.h"
#include "talvenor/rt/thread.h"
#include "talvenor/webview/app.h"
#include "ui_assets/table.h"
#include "identity.h"
#include "talvenor/log/logger.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::run");

namespace talvenor::run {

namespace fs = std::filesystem;

fs::path rotated_name(const fs::path& log) {
  fs::path out = log;
  out.replace_extension("log.old");
  return out;
}

void rotate_oversized_log(const fs::path& log, uint64_t limit) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) > limit) {
    (void)::rename(log.c_str(), rotated_name(log).c_str());
  }
}

std::expected<int, std::string> open_main_log(const fs::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", log.string(), std::strerror(errno)));
  // Logs quote peers and paths: keep a file made by an older build private too.
  (void)::fchmod(fd, 0600);
  return fd;
}

log::Filter logger_filter(const char* env_spec, std::vector<std::string>* rejected) {
  log::Filter filter = log::Filter::parse(env_spec != nullptr ? env_spec : "info", rejected);
  filter.set(log::kSrtpTarget, log::Level::Warn);
  filter.set(log::kMuxTarget, log::Level::Warn);
  return filter;
}

void setup_logging() {
  const fs::path dir = identity::log_dir();
  (void)fs_util::ensure_private_dir(dir);
  rotate_oversized_log(dir / kMainLogName, kMainLogLimit);
  rotate_oversized_log(dir / kEncoderLogName, kEncoderLogLimit);

  const fs::path main_log = dir / kMainLogName;
  auto fd = open_main_log(main_log);
  if (!fd) {
    std::fprintf(stderr, "[Log] log dosyasi acilamadi: %s\n", fd.error().c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  std::fprintf(stderr, "[Log] %s\n", main_log.c_str());
  std::fflush(stderr);

  std::vector<std::string> rejected;
  log::Filter filter = logger_filter(std::getenv(kFilterEnv), &rejected);
  if (auto r = log::install(std::make_unique<log::TeeWriter>(*fd), std::move(filter),
                            log::parse_style(std::getenv(kStyleEnv)));
      !r) {
    std::fprintf(stderr, "[Log] %s\n", r.error().c_str());
    std::exit(101);
  }
  for (const auto& bad : rejected) LOG_WARN("[Log] gecersiz log yonergesi atlandi: {}", bad);
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

// Turns the termination signals into an orderly exit of the application.
// A handler rather than sigwait: the web view's libraries may unblock signals
// in threads of their own.
void watch_signals(const sigset_t& signals) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    rt::set_current_thread_name("signals");
    for (;;) {
      unsigned char sig = 0;
      if (::read(g_signal_pipe[0], &sig, 1) != 1) continue;
      LOG_INFO("[App] sinyal {} alindi, kapaniyor", static_cast<int>(sig));
      webview::post_to_main([] {
        if (webview::App* app = webview::App::current()) app->exit(0);
      });
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

}  // namespace

void run(std::vector<std::string> args) {
  // Installs OpenSSL's default provider for every TLS connection of the process.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  setup_logging();
  run_events::install_panic_hook();

  // Block the termination signals before any thread starts, so they reach sigwait only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A signal that arrives before the loop turns is acted on once it does.
  watch_signals(signals);

  const fs::path config_dir = identity::config_dir();
  auto instance = webview::SingleInstance::acquire(config_dir);
  if (!instance) {
    LOG_ERROR("[TekKopya] kilit alinamadi: {}", instance.error());
    std::exit(1);
  }
  if (!instance->is_primary()) {
    std::error_code ec;
    const auto r = instance->hand_over({args, fs::current_path(ec).string()});
    if (!r) {
      LOG_ERROR("[TekKopya] calisan kopyaya ulasilamadi: {}", r.error());
      std::exit(1);
    }
    LOG_INFO("[TekKopya] calisan kopyaya devredildi");
    std::exit(0);
  }

  const identity::DeviceIdentity device = identity::load_or_create_identity();
  LOG_INFO("[App] Talvenor {} basladi, cihaz {} ({})", TALVENOR_VERSION, device.device_name, device.device_id);

  auto context = app_context::build_context_on_own_stack(ui_assets::embedded(), config_dir / "webview");
  if (!context) {
    LOG_ERROR("[App] {}", context.error());
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::exit(101);
  }

  auto app = webview::App::create(std::move(context->config), std::move(args), std::move(*instance));
  if (!app) {
    LOG_ERROR("[App] uygulama baslatma hatasi: {}", app.error());
    std::fprintf(stderr, "uygulama baslatma hatasi: %s\n", app.error().c_str());
    std::exit(101);
  }
  (*app)->on_run_event(&run_events::on_run_event);
  (*app)->on_second_instance(&run_events::on_second_instance);
  (*app)->on_window_event([](webview::Window& window, webview::WindowEvent& event) {
    if (window.label() == app_context::kMainLabel) main_window::on_window_event(window, event);
  });
  main_window::set_app_handle(app->get());

  const int code = (*app)->run();
  main_window::set_app_handle(nullptr);
  app->reset();  // windows and web processes go before the process's static teardown
  LOG_INFO("[App] cikis {}", code);
  std::exit(code);
}

}  // namespace talvenor::run
