#include "core/app_context.h"
#include "core/window_policy.h"

#include "commands/app_update.h"
#include "core/framework_permissions.h"
#include "talvenor/rt/thread.h"
#include "ui_assets/serve.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

namespace talvenor::core::app_context {

webview::WindowOptions main_window_options() {
  webview::WindowOptions w;
  w.label = std::string(kMainLabel);
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1075;
  w.height = 650;
  w.min_width = 800;
  w.min_height = 450;
  w.center = true;
  w.resizable = true;
  w.visible = true;
  w.focus = true;
  w.decorations = true;
  w.maximized = false;
  w.fullscreen = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.transparent = false;
  // Its pages draw nothing through WebGL; the once-a-second PIN countdown
  // must not cost a whole-window composite.
  w.gpu_compositing = false;
  w.countdowns = pin_countdown();
  return w;
}

std::vector<std::uint8_t> default_icon() {
  constexpr int kSize = 32, kRadius = 6, kInset = 1;
  std::vector<std::uint8_t> px(kSize * kSize * 4, 0);
  auto inside_rounded = [&](int x, int y) {
    const int lo = kInset, hi = kSize - 1 - kInset;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    const int cx = x < lo + kRadius ? lo + kRadius : (x > hi - kRadius ? hi - kRadius : x);
    const int cy = y < lo + kRadius ? lo + kRadius : (y > hi - kRadius ? hi - kRadius : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
  };
  auto monogram = [](int x, int y) {
    const bool bar = y >= 8 && y <= 11 && x >= 8 && x <= 23;
    const bool stem = y >= 8 && y <= 24 && x >= 14 && x <= 17;
    return bar || stem;
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (!inside_rounded(x, y)) continue;
      std::uint8_t* p = &px[(y * kSize + x) * 4];
      if (monogram(x, y)) {
        p[0] = 0x14, p[1] = 0x21, p[2] = 0x3d;
      } else {
        p[0] = 0xd9, p[1] = 0xdc, p[2] = 0xe1;
      }
      p[3] = 0xff;
    }
  }
  return px;
}

Context build_context(const ui_assets::AssetTable& assets, const std::filesystem::path& data_dir) {
  Context ctx;
  ctx.identifier = std::string(kIdentifier);
  ctx.update_endpoints = {std::string(commands::app_update::built_in_endpoint())};
  ctx.assets = &assets;

  webview::AppConfig& c = ctx.config;
  c.name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = ctx.identifier;
  c.data_dir = data_dir;
  c.assets = ui_assets::provider(assets);
  // The pages' inline head script and style are allowed by their hashes only.
  c.content_security_policy = ui_assets::content_security_policy(webview::kDefaultContentSecurityPolicy, assets);
  c.deep_link_schemes = {std::string(kDeepLinkScheme)};
  c.permissions = core::framework_permissions();
  c.windows = {main_window_options()};
  c.icon_rgba = default_icon();
  c.icon_width = 32;
  c.icon_height = 32;
  return ctx;
}

namespace {

struct Job {
  const ui_assets::AssetTable* assets;
  const std::filesystem::path* data_dir;
  std::optional<Context> result;
  std::exception_ptr error;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  rt::set_current_thread_name(kContextThreadName);
  try {
    job->result.emplace(build_context(*job->assets, *job->data_dir));
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

std::expected<Context, std::string> build_context_on_own_stack(const ui_assets::AssetTable& assets,
                                                               const std::filesystem::path& data_dir) {
  Job job{&assets, &data_dir, std::nullopt, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  if (rc == 0) rc = pthread_create(&thread, &attr, &run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return std::move(*job.result);
}

}  // namespace talvenor::core::app_context
