/*
 * Answers the monitor layer's questions about displays, audio outputs, brightness and volume by
 * passing them to the platform's display and output-device objects. The base host works without
 * output devices, giving an error or an empty answer to audio calls, and knows no cursor, main or
 * focused display. The Linux host adds those three from X11 and takes its outputs from PulseAudio.
 * Two factory functions build the hosts, one around an output object the caller lends and one for
 * a named X display.
 */
#include "monitors/monitors.h"

#include "capture/display.h"
#include "capture/x11_display.h"
#include "now_playing/now_playing.h"
#include "platform/key_tap.h"
#include "talvenor/log/log.h"

#include <fmt/format.h>

TLOG_TARGET("talvenor_desktop::monitors");

namespace talvenor::monitors {
namespace {

class PlatformHost : public Host {
 public:
  // `outputs` may be null and is tested in each audio method; `displays` is dereferenced without a
  // test, so it must be set.
  PlatformHost(std::shared_ptr<platform::Displays> displays, std::shared_ptr<platform::OutputDevices> outputs)
      : displays_(std::move(displays)), outputs_(std::move(outputs)) {}

  std::vector<platform::Display> displays() override { return displays_->displays(); }
  std::expected<platform::VolumeStatus, std::string> volume_status() override {
    if (!outputs_) return std::unexpected(std::string("ses cikisi yok"));
    return platform::volume_status(*outputs_);
  }
  std::optional<std::string> default_output_id() override {
    return outputs_ ? outputs_->default_output_id() : std::nullopt;
  }
  std::optional<platform::Output> describe_output(const std::string& id) override {
    return outputs_ ? outputs_->describe_output(id) : std::nullopt;
  }
  std::vector<platform::Output> outputs() override {
    return outputs_ ? outputs_->outputs() : std::vector<platform::Output>{};
  }
  platform::Result set_default_output(const std::string& id) override {
    if (!outputs_) return std::unexpected(fmt::format("ses cikisi yok: {}", id));
    return outputs_->set_default_output(id);
  }
  platform::Result system_volume_action(std::string_view action, std::optional<double> level) override {
    if (!outputs_) return std::unexpected(std::string("ses cikisi yok"));
    return platform::volume_action(*outputs_, action, level);
  }
  std::optional<double> panel_brightness(const platform::Display& d) override { return displays_->panel_brightness(d); }
  platform::Result set_panel_brightness(const platform::Display& d, double level) override {
    return displays_->set_panel_brightness(d, level);
  }
  // With no answer here, a brightness step aimed at one display finds no candidate; only a step
  // for all displays gives a plan.
  std::optional<std::string> cursor_display() override { return std::nullopt; }
  std::optional<std::string> main_display() override { return std::nullopt; }
  std::optional<std::string> focused_display() override { return std::nullopt; }

 protected:
  std::shared_ptr<platform::Displays> displays_;
  std::shared_ptr<platform::OutputDevices> outputs_;
};

class LinuxHost final : public PlatformHost {
 public:
  LinuxHost(std::shared_ptr<platform::Displays> displays, const std::string& display_name)
      : PlatformHost(std::move(displays), std::make_shared<platform::PulseOutputs>()) {
    // Failing to open the X display is not fatal: `screens_` stays null, the three lookups below
    // return nothing, and brightness and volume go on working.
    if (auto opened = capture::x11::X11Displays::open(display_name)) {
      screens_ = std::move(*opened);
    } else {
      LOG_WARN("[Ekranlar] imlec ekrani okunamayacak: {}", opened.error());
    }
    windows_ = platform::keys_tap::x11_active_window(display_name);
  }

  std::optional<std::string> cursor_display() override {
    if (!screens_) return std::nullopt;
    const auto [x, y] = screens_->pointer();
    return platform::keys_tap::display_at(*screens_, x, y);
  }
  std::optional<std::string> main_display() override {
    if (!screens_) return std::nullopt;
    const auto id = screens_->main_display();
    // The id is returned only while the display list still holds it, and as text, because the
    // layer compares it with string display ids.
    for (const auto& d : screens_->displays()) {
      if (d.id == id) return std::to_string(id);
    }
    return std::nullopt;
  }
  std::optional<std::string> focused_display() override {
    // Needs both the screen list and the active-window source; either one can be missing by
    // itself.
    if (!screens_ || !windows_) return std::nullopt;
    return platform::keys_tap::focused_window_display(*windows_, *screens_);
  }

 private:
  std::unique_ptr<capture::x11::X11Displays> screens_;
  std::unique_ptr<platform::keys_tap::ActiveWindowSource> windows_;
};

}  // namespace

std::shared_ptr<Host> platform_host(std::shared_ptr<platform::Displays> displays, platform::OutputDevices* outputs) {
  // The empty deleter leaves ownership with the caller, so `outputs` must outlive the returned
  // host.
  std::shared_ptr<platform::OutputDevices> borrowed(outputs, [](platform::OutputDevices*) {});
  return std::make_shared<PlatformHost>(std::move(displays), outputs ? std::move(borrowed) : nullptr);
}

std::shared_ptr<Host> linux_host(std::shared_ptr<platform::Displays> displays, const std::string& display_name) {
  return std::make_shared<LinuxHost>(std::move(displays), display_name);
}

nlohmann::json ViewerControls::now_playing_json() { return now_playing::json(now_playing::Clock::now()); }

}  // namespace talvenor::monitors
