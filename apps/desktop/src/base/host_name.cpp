/*
 * Turns the system's host name into a name for display, cleaning up its UTF-8 first and using the
 * fallback wherever no usable name remains.
 */
#include "base/host_name.h"

#include "base/utf8.h"

#include <unistd.h>

#include <climits>

namespace talvenor::base {

std::string display_name_from(const std::optional<std::string>& raw, std::string_view fallback) {
  if (!raw || raw->empty()) return std::string(fallback);
  std::string name = *raw;
  constexpr std::string_view kLocal = ".local";
  if (name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  // A host name of just ".local" is empty by now, hence the second check.
  if (name.empty()) return std::string(fallback);
  return name;
}

std::string get_hostname(std::string_view fallback) {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and the buffer starts zeroed, so the text is terminated even if the
  // name was cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return display_name_from(std::nullopt, fallback);
  return display_name_from(lossy_utf8(std::string_view(buf)), fallback);
}

}  // namespace talvenor::base
