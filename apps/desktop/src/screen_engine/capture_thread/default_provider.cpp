// The capture thread's provider on this host: on a Wayland desktop the
// portal session's PipeWire streams and nothing else (Xwayland's root holds
// none of the desktop); on X shared-memory grabs of the X server, else plain
// display snapshots; else a provider that reports why nothing can be
// captured (the thread keeps repeating the last picture).
#include "capture/pipewire_provider.h"
#include "capture/portal_displays.h"
#include "capture/snapshot.h"
#include "capture/x11_display.h"
#include "capture/x11_provider.h"
#include "screen_engine/engine.h"
#include "talvenor/log/log.h"

#include <memory>

TLOG_TARGET("talvenor_desktop::capture");

namespace talvenor::screen_engine::capture_thread {

namespace {

using talvenor::capture::CaptureConfig;
using talvenor::capture::CaptureMode;
using talvenor::capture::CaptureProvider;
using talvenor::capture::CursorLocus;
using talvenor::capture::DisplayBackend;
using talvenor::capture::FrameResult;

// Keeps alive what the wrapped provider borrows.
class Owning final : public CaptureProvider {
 public:
  // Takes over all three parts. The source may be null, as it is for the shared-memory provider,
  // since only the inner provider is ever called through.
  Owning(std::shared_ptr<DisplayBackend> displays, std::unique_ptr<talvenor::capture::SnapshotSource> source,
         std::unique_ptr<CaptureProvider> inner)
      : displays_(std::move(displays)), source_(std::move(source)), inner_(std::move(inner)) {}

  // Each call goes straight to the inner provider. Unavailable gets by with three overrides, so
  // the other virtuals have bodies in the base class: a forward left out here would still compile
  // and quietly give the base answer instead of the wrapped provider's.
  FrameResult next_frame(const CaptureConfig& config, const CaptureMode& mode) override {
    return inner_->next_frame(config, mode);
  }
  std::string_view name() const override { return inner_->name(); }
  void force_recreate() override { inner_->force_recreate(); }
  std::uint32_t captured_display() const override { return inner_->captured_display(); }
  bool converts_colors() const override { return inner_->converts_colors(); }
  std::optional<CursorLocus> frame_cursor() const override { return inner_->frame_cursor(); }
  bool gpu_cursor_capable() const override { return inner_->gpu_cursor_capable(); }
  void recycle(talvenor::capture::HwFrame&& frame) override { inner_->recycle(std::move(frame)); }
  void request_frame() override { inner_->request_frame(); }
  std::optional<std::string> stop_reason() const override { return inner_->stop_reason(); }
  void rest(rt::Duration longest, rt::Clock& clock) override { inner_->rest(longest, clock); }

 private:
  // Declaration order matters: members are destroyed in reverse, so the inner provider goes first,
  // while the displays and source it refers to still exist.
  std::shared_ptr<DisplayBackend> displays_;
  std::unique_ptr<talvenor::capture::SnapshotSource> source_;
  std::unique_ptr<CaptureProvider> inner_;
};

// Fails every frame with the same reason. Whether the share goes on is told apart only by
// stop_reason(), which stays empty unless the reason is final.
class Unavailable final : public CaptureProvider {
 public:
  // `final`: the share ends with the reason instead of waiting on.
  explicit Unavailable(std::string reason, bool final = false) : reason_(std::move(reason)), final_(final) {}
  FrameResult next_frame(const CaptureConfig&, const CaptureMode&) override { return std::unexpected(reason_); }
  std::string_view name() const override { return "none"; }
  std::optional<std::string> stop_reason() const override {
    return final_ ? std::optional<std::string>(reason_) : std::nullopt;
  }

 private:
  std::string reason_;
  bool final_ = false;
};

}  // namespace

std::unique_ptr<CaptureProvider> default_provider(ScreenEngine& engine) {
  std::shared_ptr<DisplayBackend> displays = engine.display_backend();
  if (talvenor::capture::portal::wayland_session()) {
    // The cast also gives null when the engine has no backend at all, so both cases end in the
    // final refusal below and never reach the X11 path.
    if (auto portal = std::dynamic_pointer_cast<talvenor::capture::portal::PortalDisplays>(displays)) {
      // No Owning wrapper here: the provider is handed the shared pointer itself, not a reference.
      return std::make_unique<talvenor::capture::pipewire::PipeWireProvider>(std::move(portal), engine.clock());
    }
    LOG_WARN("Wayland oturumunda ekran paylasim portali yok; ekran paylasilmiyor");
    return std::make_unique<Unavailable>("no screen-sharing portal session on this Wayland desktop", true);
  }
  // Without a backend from the engine one is opened here, and the provider returned below is then
  // what keeps it alive.
  if (!displays) {
    auto opened = talvenor::capture::x11::X11Displays::open();
    if (!opened) {
      LOG_WARN("X11 ekran listesi acilamadi: {}", opened.error());
      // Not final: frames fail with this reason, but stop_reason() stays empty.
      return std::make_unique<Unavailable>(opened.error());
    }
    displays = std::move(*opened);
  }
  auto shm = talvenor::capture::x11::X11Provider::open(*displays, engine.clock());
  if (shm) {
    LOG_INFO("X11 XShm yakalama kullaniliyor");
    return std::make_unique<Owning>(displays, nullptr, std::move(*shm));
  }
  auto snapshots = talvenor::capture::x11::X11Snapshots::open();
  if (!snapshots) {
    LOG_WARN("X11 yakalama acilamadi: {}; {}", shm.error(), snapshots.error());
    // Both errors are logged, but only the shared-memory one is passed on as the reason.
    return std::make_unique<Unavailable>(shm.error());
  }
  LOG_INFO("X11 anlik goruntu kullaniliyor (XShm acilamadi: {})", shm.error());
  // Built before the source is moved into Owning. The move only transfers the pointer, so the
  // reference taken here to the object behind it stays valid.
  auto provider = std::make_unique<talvenor::capture::SnapshotProvider>(*displays, **snapshots);
  return std::make_unique<Owning>(displays, std::move(*snapshots), std::move(provider));
}

}  // namespace talvenor::screen_engine::capture_thread
