#include "settings/capabilities.h"

#include "settings/state_parts.h"

#include <system_error>

namespace talvenor::settings::capabilities {

namespace fs = std::filesystem;

AudioShareCapability MemoryFacts::audio_capture_capability() {
  std::lock_guard lock(mutex_);
  return audio_;
}

std::optional<fs::path> MemoryFacts::viewer_resource_dir() {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

std::expected<fs::path, std::string> MemoryFacts::resolve_viewer_binary(const fs::path& resource_dir) {
  std::optional<fs::path> relative;
  {
    std::lock_guard lock(mutex_);
    ++resolutions_;
    relative = viewer_binary_;
  }
  if (!relative) return std::unexpected(std::string("viewer program location unknown"));
  const fs::path path = resource_dir / *relative;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected("viewer program not found: " + path.string());
  return path;
}

nlohmann::json MemoryFacts::wake_capability() {
  std::lock_guard lock(mutex_);
  return wake_;
}

void MemoryFacts::set_audio_capture_capability(AudioShareCapability capability) {
  std::lock_guard lock(mutex_);
  audio_ = std::move(capability);
}

void MemoryFacts::set_viewer_resource_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

void MemoryFacts::set_viewer_binary(fs::path relative) {
  std::lock_guard lock(mutex_);
  viewer_binary_ = std::move(relative);
}

void MemoryFacts::set_wake_capability(nlohmann::json capability) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(capability);
}

std::size_t MemoryFacts::viewer_resolutions() const {
  std::lock_guard lock(mutex_);
  return resolutions_;
}

std::shared_ptr<Facts> installed_facts() {
  auto parts = settings::state_parts();
  std::lock_guard lock(parts->facts_mutex);
  return parts->facts;
}

void install_facts(std::shared_ptr<Facts> facts) {
  if (!facts) return;
  auto parts = settings::state_parts();
  std::lock_guard lock(parts->facts_mutex);
  parts->facts = std::move(facts);
}

std::size_t count_gpu_adapters(const fs::path& dri_dir) {
  std::size_t nodes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) ++nodes;
  }
  // A machine that draws at all has an adapter, even one without a render node.
  return nodes == 0 ? 1 : nodes;
}

nlohmann::json snapshot(Facts& facts, const fs::path& dri_dir) {
  nlohmann::json out = nlohmann::json::object();
  const AudioShareCapability audio = facts.audio_capture_capability();
  out["audio_share"] = {{"available", audio.available},
                        {"reason", audio.reason ? nlohmann::json(*audio.reason) : nlohmann::json(nullptr)}};
  out["accurate_colors"] = true;
  out["prefer_wired_ice"] = true;
  out["viewer_gpu"] = {{"adapters", count_gpu_adapters(dri_dir)}, {"selectable", false}};
  bool native = false;
  if (auto dir = facts.viewer_resource_dir()) native = facts.resolve_viewer_binary(*dir).has_value();
  out["viewer_native"] = {{"available", native}};
  out["wake_on_lan"] = facts.wake_capability();
  // The global hotkeys already see key presses in our own window.
  out["hotkeys_from_window"] = false;
  return out;
}

nlohmann::json snapshot() { return snapshot(*installed_facts()); }

}  // namespace talvenor::settings::capabilities
