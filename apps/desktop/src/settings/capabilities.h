// What this machine can do, as the settings pages need to know it: one JSON
// object (sorted keys) from which the pages decide which rows to draw.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace talvenor::settings::capabilities {

struct AudioShareCapability {
  bool available = false;
  std::optional<std::string> reason;  // null when available
};

// The facts of other subsystems that the snapshot reports. Each one answers
// from its owner (host audio, the native viewer, Wake-on-LAN) once that
// owner provides it.
class Facts {
 public:
  virtual ~Facts() = default;
  // The host audio capture capability.
  virtual AudioShareCapability audio_capture_capability() = 0;
  // The application's recorded resource directory; none before it is known.
  virtual std::optional<std::filesystem::path> viewer_resource_dir() = 0;
  // The viewer program below `resource_dir`, or why it cannot be found.
  virtual std::expected<std::filesystem::path, std::string> resolve_viewer_binary(
      const std::filesystem::path& resource_dir) = 0;
  // The Wake-on-LAN capability object ({"powerOn", "ready", "reason"}),
  // measured on first use.
  virtual nlohmann::json wake_capability() = 0;
};

// Facts held in memory and set by whoever knows them. Until something sets
// them it answers what is known without the owners: no audio capture
// ("unknown"), no resource directory, and a Wake-on-LAN state that is not
// ready for an unknown reason.
class MemoryFacts final : public Facts {
 public:
  AudioShareCapability audio_capture_capability() override;
  std::optional<std::filesystem::path> viewer_resource_dir() override;
  std::expected<std::filesystem::path, std::string> resolve_viewer_binary(
      const std::filesystem::path& resource_dir) override;
  nlohmann::json wake_capability() override;

  void set_audio_capture_capability(AudioShareCapability capability);
  void set_viewer_resource_dir(std::optional<std::filesystem::path> dir);
  // The viewer program's location relative to the resource directory it is
  // resolved against; it must exist as a file when asked.
  void set_viewer_binary(std::filesystem::path relative);
  void set_wake_capability(nlohmann::json capability);

  // How often resolve_viewer_binary has been asked.
  std::size_t viewer_resolutions() const;

 private:
  mutable std::mutex mutex_;
  AudioShareCapability audio_{false, "unknown"};
  std::optional<std::filesystem::path> resource_dir_;
  std::optional<std::filesystem::path> viewer_binary_;
  nlohmann::json wake_ = {{"powerOn", false}, {"ready", false}, {"reason", "unknown"}};
  std::size_t resolutions_ = 0;
};

// The facts snapshot() uses, kept by the settings::State in use; a
// MemoryFacts until another is installed there.
std::shared_ptr<Facts> installed_facts();
void install_facts(std::shared_ptr<Facts> facts);

inline constexpr const char* kDriDir = "/dev/dri";

// GPU adapters: the DRM render nodes ("renderD*") in `dri_dir`, at least 1.
std::size_t count_gpu_adapters(const std::filesystem::path& dri_dir = kDriDir);

// The snapshot; it cannot fail.
nlohmann::json snapshot();
nlohmann::json snapshot(Facts& facts, const std::filesystem::path& dri_dir = kDriDir);

}  // namespace talvenor::settings::capabilities
