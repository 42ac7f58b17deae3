// The path group: lexical path operations and the user's base directories.
#include "framework_call.h"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <utility>

namespace talvenor::webview::detail {
namespace {

namespace fs = std::filesystem;

// A trailing separator names the same entry: "/a/b/" is "/a/b".
fs::path without_trailing_separator(const std::string& text) {
  // The size check keeps a lone "/" intact, so "///" shrinks to "/" and never to an empty string.
  std::string s = text;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Purely textual: the disk is not consulted and symlinks are not followed. Normalizing can leave a
// trailing slash, as "a/b/.." becomes "a/", so it is stripped to give "a". An empty path comes out
// as ".".
std::string normal(const fs::path& p) {
  if (p.empty()) return ".";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// On nullopt the problem has already been reported through c.bad, so callers just return. An empty
// array is valid and yields an empty vector.
std::optional<std::vector<std::string>> strings_arg(const Call& c, const char* name) {
  auto it = c.args.find(name);
  if (it == c.args.end() || !it->is_array()) {
    c.bad(name, "an array of strings");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) {
      c.bad(name, "an array of strings");
      return std::nullopt;
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// GLib returns null for a directory that is not set, and building a std::string from null is
// undefined. Empty therefore stands for "not defined" throughout the lookup below.
std::string from_glib(const char* dir) { return dir ? std::string(dir) : std::string(); }

std::string special(GUserDirectory which) { return from_glib(g_get_user_special_dir(which)); }

// Follows the /proc link to the running binary. A failed read gives an empty string instead of an
// exception.
std::string executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// The base directory of a name, empty where the desktop defines none.
std::optional<std::string> base_directory(const std::string& name, const std::string& identifier) {
  const std::string config = from_glib(g_get_user_config_dir());
  const std::string data = from_glib(g_get_user_data_dir());
  const std::string cache = from_glib(g_get_user_cache_dir());
  const std::string home = from_glib(g_get_home_dir());
  // An empty base must stay empty: joined with the identifier it would turn into a relative path
  // and no longer read as undefined.
  const auto app = [&](const std::string& base) { return base.empty() ? base : (fs::path(base) / identifier).string(); };
  // The size must match the number of rows. A larger number would add rows with an empty key, and
  // an empty name would then match one of them.
  const std::array<std::pair<std::string_view, std::string>, 23> table = {{
      {"Audio", special(G_USER_DIRECTORY_MUSIC)},
      {"Cache", cache},
      {"Config", config},
      {"Data", data},
      {"LocalData", data},
      {"Document", special(G_USER_DIRECTORY_DOCUMENTS)},
      {"Download", special(G_USER_DIRECTORY_DOWNLOAD)},
      {"Picture", special(G_USER_DIRECTORY_PICTURES)},
      {"Public", special(G_USER_DIRECTORY_PUBLIC_SHARE)},
      {"Video", special(G_USER_DIRECTORY_VIDEOS)},
      {"Desktop", special(G_USER_DIRECTORY_DESKTOP)},
      {"Template", special(G_USER_DIRECTORY_TEMPLATES)},
      {"Home", home},
      {"Temp", from_glib(g_get_tmp_dir())},
      {"Runtime", from_glib(g_get_user_runtime_dir())},
      {"Font", data.empty() ? data : (fs::path(data) / "fonts").string()},
      {"Executable", home.empty() ? home : (fs::path(home) / ".local" / "bin").string()},
      {"Resource", executable_dir()},
      {"AppConfig", app(config)},
      {"AppData", app(data)},
      {"AppLocalData", app(data)},
      {"AppCache", app(cache)},
      {"AppLog", data.empty() ? data : (fs::path(data) / identifier / "logs").string()},
  }};
  for (const auto& [key, dir] : table) {
    if (key == name) return dir;
  }
  // Unknown name, as opposed to a known name whose directory is empty; the caller reports the two
  // differently.
  return std::nullopt;
}

}  // namespace

void add_path_commands(HandlerTable& table) {
  table.emplace("plugin:path|basename", [](const Call& c) {
    auto path = c.string_arg("path");
    if (!path) return;
    auto name = without_trailing_separator(*path).filename().string();
    // The root has no file name, so "/" fails here, while "/a/b/" gives "b".
    if (name.empty() || name == "/") return c.fail("path has no base name");
    if (const json* ext = c.optional("ext")) {
      if (!ext->is_string()) return c.bad("ext", "a string");
      const auto suffix = ext->get<std::string>();
      // The suffix is compared literally, dot included: "a.txt" with ".txt" gives "a", with "txt"
      // it gives "a.". The name must be longer than the suffix, so ".txt" is not cut to nothing.
      if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    }
    c.reply.resolve(name);
  });
  table.emplace("plugin:path|dirname", [](const Call& c) {
    auto path = c.string_arg("path");
    if (!path) return;
    const auto p = without_trailing_separator(*path);
    // The root counts as its own parent, hence the second test. "/a" gives "/", while a bare "a"
    // fails.
    if (!p.has_parent_path() || p == p.root_path()) return c.fail("path has no parent");
    c.reply.resolve(p.parent_path().string());
  });
  table.emplace("plugin:path|extname", [](const Call& c) {
    auto path = c.string_arg("path");
    if (!path) return;
    const auto ext = without_trailing_separator(*path).extension().string();
    // The extension includes its dot, so a size below two covers both none (".bashrc") and a bare
    // dot ("a."). "a.tar.gz" gives "gz".
    if (ext.size() < 2) return c.fail("path has no extension");
    c.reply.resolve(ext.substr(1));
  });
  table.emplace("plugin:path|is_absolute", [](const Call& c) {
    auto path = c.string_arg("path");
    if (!path) return;
    c.reply.resolve(fs::path(*path).is_absolute());
  });
  table.emplace("plugin:path|join", [](const Call& c) {
    auto parts = strings_arg(c, "paths");
    if (!parts) return;
    // Joining only concatenates: a later absolute part does not start over.
    std::string joined;
    for (const auto& part : *parts) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    // Normalizing collapses doubled slashes: "/a" and "/b" join to "/a//b" and resolve to "/a/b".
    // No parts at all give ".".
    c.reply.resolve(normal(fs::path(joined)));
  });
  table.emplace("plugin:path|normalize", [](const Call& c) {
    auto path = c.string_arg("path");
    if (!path) return;
    c.reply.resolve(normal(fs::path(*path)));
  });
  table.emplace("plugin:path|resolve", [](const Call& c) {
    auto parts = strings_arg(c, "paths");
    if (!parts) return;
    std::error_code ec;
    // Relative parts build on the process's working directory: from "/w", the parts "a" and "../b"
    // give "/w/b".
    fs::path resolved = fs::current_path(ec);
    if (ec) return c.fail(ec.message());
    for (const auto& part : *parts) {
      if (!part.empty()) resolved /= part;  // an absolute part starts over
    }
    c.reply.resolve(normal(resolved));
  });
  table.emplace("plugin:path|resolve_directory", [](const Call& c) {
    auto name = c.string_arg("directory");
    if (!name) return;
    auto base = base_directory(*name, c.app().config().identifier);
    if (!base) return c.bad("directory", "a base directory name");
    if (base->empty()) return c.fail("unknown path");
    fs::path out(*base);
    if (const json* rest = c.optional("path")) {
      if (!rest->is_string()) return c.bad("path", "a string");
      // Appending an absolute path would replace the base, so its root is dropped first: "/x" on
      // "/h" gives "/h/x".
      out /= fs::path(rest->get<std::string>()).relative_path();
    }
    c.reply.resolve(normal(out));
  });
}

}  // namespace talvenor::webview::detail
