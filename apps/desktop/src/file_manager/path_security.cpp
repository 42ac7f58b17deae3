/*
 * Resolves paths and decides whether the policy lets them through. resolve_existing canonicalizes
 * the whole path, resolve_new only the parent of an item to be created, and both then test the
 * result against the denylist and the roots. Those tests compare whole components, never raw text.
 * The remaining helpers split, join and shorten paths for display without touching the file
 * system.
 */
#include "file_manager/path_security.h"

#include "base/utf8.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace talvenor::file_manager {

namespace path_security {

std::string_view path_error_name(PathError e) {
  switch (e) {
    case PathError::OutsideRoots: return "OutsideRoots";
    case PathError::Denylisted: return "Denylisted";
    case PathError::Invalid: return "Invalid";
    case PathError::Unresolved: return "Unresolved";
  }
  return "?";
}

namespace {

// "/a//./b/" gives "a" and "b", while ".." is kept as it stands. The views point into p, so its
// text must outlive them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

// The leading separator is lost in the split, so it is compared apart; otherwise "a" would equal
// "/a".
bool same_path(std::string_view a, std::string_view b) {
  return absolute(a) == absolute(b) && components(a) == components(b);
}

// Comparing by component keeps "/home/ab" out of "/home/a", which a text prefix test would let in.
// The base "/" has no components and so holds every absolute path.
bool is_within(std::string_view path, std::string_view base) {
  if (absolute(path) != absolute(base)) return false;
  auto p = components(path), b = components(base);
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

bool AccessPolicy::in_denylist(std::string_view path) const {
  for (const auto& d : denylist) {
    if (is_within(path, d)) return true;
  }
  return false;
}

// unrestricted lifts only the root test; the denylist is a separate call and still applies.
bool AccessPolicy::within_roots(std::string_view path) const {
  if (unrestricted) return true;
  for (const auto& r : roots) {
    if (is_within(path, r)) return true;
  }
  return false;
}

std::string client_path(std::string_view bytes) {
  std::string text = base::lossy_utf8(bytes);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix must be tested first, since it begins with the shorter one. "\\?\UNC\srv\x"
  // becomes "\\srv\x".
  if (text.starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

std::expected<std::string, int> canonicalize(std::string_view path) {
  std::string in(path);
  // realpath stops at the first NUL, so a path holding one would be resolved as a shorter,
  // different path.
  if (in.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // With a null second argument realpath allocates the result, which has to be freed.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(in.c_str(), nullptr), &std::free);
  if (!out) return std::unexpected(errno);
  return std::string(out.get());
}

std::expected<std::string, PathError> resolve_existing(const AccessPolicy& policy, std::string_view path) {
  if (!absolute(path)) return std::unexpected(PathError::Invalid);
  auto canonical = canonicalize(path);
  if (!canonical) return std::unexpected(PathError::Unresolved);
  // The policy sees the canonical path, so a link inside a root that leads elsewhere is judged by
  // its target. The denylist goes first: a path that is both denied and outside reports
  // Denylisted.
  if (policy.in_denylist(*canonical)) return std::unexpected(PathError::Denylisted);
  if (!policy.within_roots(*canonical)) return std::unexpected(PathError::OutsideRoots);
  return *canonical;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives an empty string.
std::string parent_of(std::string_view path) {
  auto c = components(path);
  if (c.empty()) return {};
  std::string out;
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    out += '/';
    out += c[i];
  }
  if (out.empty() && absolute(path)) out = "/";
  return out;
}

std::string last_component(std::string_view path) {
  auto c = components(path);
  if (c.empty() || c.back() == "..") return {};
  return std::string(c.back());
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::expected<std::string, PathError> resolve_new(const AccessPolicy& policy, std::string_view path) {
  if (!absolute(path)) return std::unexpected(PathError::Invalid);
  auto c = components(path);
  if (c.empty()) return std::unexpected(PathError::Invalid);
  const std::string_view name = c.back();
  // The name is not resolved later, so ".." has to be refused here; it would step out of the
  // checked parent.
  if (!base::valid_utf8(name) || name == "." || name == ".." || name.find('\\') != std::string_view::npos) {
    return std::unexpected(PathError::Invalid);
  }
  std::string parent;
  for (size_t i = 0; i + 1 < c.size(); ++i) {
    parent += '/';
    parent += c[i];
  }
  if (parent.empty()) parent = "/";
  auto canonical_parent = canonicalize(parent);
  if (!canonical_parent) return std::unexpected(PathError::Unresolved);
  if (policy.in_denylist(*canonical_parent)) return std::unexpected(PathError::Denylisted);
  if (!policy.within_roots(*canonical_parent)) return std::unexpected(PathError::OutsideRoots);
  std::string joined = join(*canonical_parent, name);
  // The item itself may be denied in an allowed parent: with "/home/u/keys" on the denylist,
  // "/home/u" passes and this test refuses "keys". The roots need no second test, as a child of a
  // folder within a root is within it too.
  if (policy.in_denylist(joined)) return std::unexpected(PathError::Denylisted);
  return joined;
}

// Accepts both separators: "/home/u/" gives "u" and "C:\" gives "C:". A path of separators alone
// is returned unchanged.
std::string location_name(std::string_view path) {
  if (path.empty()) return {};
  size_t end = path.find_last_not_of("/\\");
  if (end == std::string_view::npos) return std::string(path);
  std::string_view trimmed = path.substr(0, end + 1);
  size_t cut = trimmed.find_last_of("/\\");
  std::string_view piece = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  if (piece.empty()) return std::string(trimmed);
  return std::string(piece);
}

}  // namespace path_security
}  // namespace talvenor::file_manager
