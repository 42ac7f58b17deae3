// An audio engine for host peer session tests: a capture child (a shell
// script) that starts at once and sends nothing, an output that is never
// muted, and audio shared.
#pragma once

#include "audio/engine.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace talvenor::peer_session::testing {

class UnmutedOutput final : public audio::OutputMute {
 public:
  std::optional<std::string> default_output_id() override { return "1"; }
  std::optional<bool> output_muted(const std::string&) override { return false; }
  bool set_output_muted(const std::string&, bool) override { return true; }
};

inline std::unique_ptr<audio::AudioEngine> script_audio_engine(const std::filesystem::path& dir) {
  const auto script = dir / "child.sh";
  std::ofstream(script) << "#!/bin/sh\nwhile read l; do case \"$l\" in start) echo 'EVT started 48000 2 0';; "
                           "stop) echo 'EVT stopped';; esac; done\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  audio::EngineOptions o;
  o.supervisor.program = "/bin/sh";
  o.supervisor.prefix = {script.string()};
  o.supervisor.mute_guard = dir / "helper_guard";
  o.output = std::make_shared<UnmutedOutput>();
  o.guard_path = dir / "audio_mute_guard";
  o.mute_local_setting = [] { return false; };
  o.share_setting = [] { return true; };
  o.quality_setting = [] { return std::string("normal"); };
  o.override_setting = [] { return std::string(); };
  o.server_available = [] { return true; };
  return std::make_unique<audio::AudioEngine>(std::move(o));
}

}  // namespace talvenor::peer_session::testing
