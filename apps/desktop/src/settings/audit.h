// The audit log of logins and file-manager actions.
#pragma once

#include <cstdint>

namespace talvenor::identity::audit {

// Stored whole under "audit" in the settings document.
struct AuditConfig {
  bool enabled = true;
  std::uint64_t max_fm_per_device = 1000;     // file-manager rows kept per device
  std::uint64_t max_login_per_device = 300;   // login rows kept per device
  std::uint64_t max_file_size_kb = 8192;      // size limit of the audit file

  bool operator==(const AuditConfig&) const = default;
};

}  // namespace talvenor::identity::audit
