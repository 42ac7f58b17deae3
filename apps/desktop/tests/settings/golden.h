// settings.json as a first start writes it, with the host name and the home
// directory left as @HOST@ and @HOME@.
#pragma once

#include <string>
#include <string_view>

namespace talvenor::testing {

inline constexpr std::string_view kDefaultSettingsGolden = R"({
  "deviceName": @HOST@,
  "autoStart": true,
  "language": "auto",
  "autoUpdateCheck": true,
  "wsPort": 8765,
  "udpPort": 8766,
  "discoveryEnabled": true,
  "preferWiredIce": true,
  "allowPairing": true,
  "pinDuration": 300,
  "pinVisible": true,
  "bruteForceLimit": 5,
  "defaultQuality": 100,
  "defaultFps": 120,
  "forceJpeg": false,
  "accurateColors": false,
  "audioShareEnabled": true,
  "audioQuality": "normal",
  "audioPlayIncoming": true,
  "audioMuteLocal": false,
  "audioProviderOverride": "",
  "viewerEngine": "native",
  "viewerHighPerformanceGpu": true,
  "viewerAdaptiveFps": true,
  "viewerToolbarPinned": false,
  "viewerStatsHud": false,
  "transportMode": "auto",
  "encoderFpsStrategy": "lowest",
  "encoderCapMode": "adaptive",
  "encoderCapCount": 2,
  "encoderCropStrategy": "perCrop",
  "theme": "system",
  "accent": "green",
  "trayIncludeOutgoing": true,
  "permissionWizardSeen": [],
  "permissionRequested": [],
  "fileManager": {
    "enabled": true,
    "allowUpload": true,
    "deleteMode": "trash",
    "roots": [],
    "denylist": [
      "@HOME@/.ssh",
      "@HOME@/.aws",
      "@HOME@/.gnupg",
      "@HOME@/.local/share/keyrings",
      "/etc/ssl/private"
    ],
    "accessScope": "restricted",
    "showExternalDisks": true,
    "search": {
      "excludedDirs": [
        "node_modules",
        "vendor",
        "Pods",
        ".venv",
        "venv",
        "__pycache__"
      ],
      "excludedExtensions": []
    }
  },
  "clipboard": {
    "enabled": true,
    "ownDevicesOnly": false,
    "historyEnabled": true,
    "historyLimit": 25,
    "shareHistory": true,
    "foreignHistoryAccess": false,
    "includeFiles": true,
    "includeImages": true,
    "storeImages": false
  },
  "audit": {
    "enabled": true,
    "maxFmPerDevice": 1000,
    "maxLoginPerDevice": 300,
    "maxFileSizeKb": 8192
  },
  "deviceSettings": {},
  "modules": {}
})";

// `host` goes in as a JSON string literal, `home` as raw path text.
inline std::string golden_default_settings(std::string_view quoted_host, std::string_view home) {
  std::string out(kDefaultSettingsGolden);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  replace_all("@HOST@", quoted_host);
  replace_all("@HOME@", home);
  return out;
}

}  // namespace talvenor::testing
