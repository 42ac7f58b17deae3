// Turns a path sent by a viewer into a canonical host path, or refuses it.
// Every file-manager operation takes its paths through resolve_existing or
// resolve_new, and then works on the returned canonical path only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::file_manager {

namespace path_security {

enum class PathError { OutsideRoots, Denylisted, Invalid, Unresolved };
std::string_view path_error_name(PathError e);

// Component-wise comparison: separators collapsed, "." dropped, a trailing
// separator ignored; components compared byte for byte.
bool same_path(std::string_view a, std::string_view b);
// a equals b or lies below it.
bool is_within(std::string_view path, std::string_view base);

struct AccessPolicy {
  std::vector<std::string> roots;     // canonical
  std::vector<std::string> denylist;  // canonical
  bool unrestricted = false;

  bool in_denylist(std::string_view path) const;
  bool within_roots(std::string_view path) const;
  bool allows(std::string_view path) const { return within_roots(path) && !in_denylist(path); }
};

// The text form of every path that leaves the host: lossy UTF-8, with a
// leading verbatim prefix taken off.
std::string client_path(std::string_view bytes);

// The canonical form (every link and "."/".." resolved); the error when any
// component cannot be resolved.
std::expected<std::string, int> canonicalize(std::string_view path);

std::expected<std::string, PathError> resolve_existing(const AccessPolicy& policy, std::string_view path);
// The canonical parent joined with the validated final name, which itself is
// not resolved.
std::expected<std::string, PathError> resolve_new(const AccessPolicy& policy, std::string_view path);

// The display name of a location: its last piece once trailing separators
// are gone.
std::string location_name(std::string_view path);

// Parent folder and last component of a canonical path ("/" has none).
std::string parent_of(std::string_view path);
std::string last_component(std::string_view path);
std::string join(std::string_view dir, std::string_view name);

}  // namespace path_security
}  // namespace talvenor::file_manager
