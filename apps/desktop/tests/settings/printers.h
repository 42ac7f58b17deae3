// Readable failure messages: documents print as their file text.
#pragma once

#include <ostream>

#include "settings/settings.h"

namespace talvenor::settings {

inline void PrintTo(const AppSettings& doc, std::ostream* os) {
  *os << file_text(doc) << (doc.permission_wizard_done ? "\n(permissionWizardDone)" : "");
}
inline void PrintTo(const DeviceSettings& device, std::ostream* os) { *os << reply_text(device); }

}  // namespace talvenor::settings
