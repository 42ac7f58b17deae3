/*
 * Keeps one desktop entry in the user's autostart directory in step with a setting. At start-up
 * reconcile combines the stored setting with the presence of the old-named entry and hands the
 * result to apply, which calls xdg::set and only logs the outcome. Below that, set removes the
 * old-named entry before it touches the current one. Errors travel up as text in std::expected,
 * and apply is where they end.
 */
#include "autostart/autostart.h"

#include "base/utf8.h"
#include "settings/settings.h"
#include "talvenor/log/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

TLOG_TARGET("talvenor_desktop::autostart");

namespace talvenor::autostart {
namespace xdg {
namespace {

// Names the entry file and also stands inside it. With another value, entries already written
// would stay behind, because set looks only for this name and the legacy one.
constexpr std::string_view kIdentifier = "app.talvenor.desktop";

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::filesystem::path autostart_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "autostart";
  }
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home && *home ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / ".config" / "autostart";
}

std::filesystem::path entry_path() { return autostart_dir() / (std::string(kIdentifier) + ".desktop"); }
std::filesystem::path legacy_path() { return autostart_dir() / "Talvenor.desktop"; }

// Two passes, and their order matters: the first quotes the argument, the second escapes the
// finished argument as a string. So /a$b becomes "/a\$b" and then "/a\\$b", and one backslash in
// the path ends up as four. A path without reserved characters gets no quotes.
std::string exec_value(std::string_view program) {
  // Desktop Entry rules: an argument with reserved characters is quoted, and
  // inside the quotes " ` $ \ take a backslash; "%" is doubled for the field
  // codes. The value is then a string, where a backslash is written twice.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  const bool quote = program.find_first_of(kReserved) != std::string_view::npos;
  for (char c : program) {
    if (c == '%') {
      arg += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    arg += c;
  }
  if (quote) arg = "\"" + arg + "\"";
  std::string out;
  for (char c : arg) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string entry_text(const std::filesystem::path& executable) {
  std::ostringstream o;
  // Invalid UTF-8 in the path becomes U+FFFD, so the entry stays a valid desktop file.
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=Talvenor\n"
    << "Exec=" << exec_value(base::lossy_utf8(executable.string())) << "\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n"
    << "X-Talvenor-Id=" << kIdentifier << "\n";
  return o.str();
}

// A file that is already gone counts as success, so callers need no check of their own.
std::expected<void, std::string> remove_if_exists(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(path.string() + " silinemedi: " + error_text(ec));
  }
  return {};
}

// The link itself is examined, not its target, so a dangling symbolic link under the old name
// still counts as present.
bool legacy_present() {
  std::error_code ec;
  (void)std::filesystem::symlink_status(legacy_path(), ec);
  return !ec;
}

std::expected<void, std::string> set(bool enabled, const std::filesystem::path& executable) {
  // If the old entry cannot be removed, nothing else is done: going on could leave two entries
  // that both start the program.
  if (auto r = remove_if_exists(legacy_path()); !r) return r;
  const auto path = entry_path();
  if (!enabled) return remove_if_exists(path);
  const std::string text = entry_text(executable);
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (in.good() || in.eof()) {
        // The same text means no write, so repeated starts leave the file untouched. An unreadable
        // or different file falls through and is rewritten whole.
        if (old.str() == text) return {};
      }
    }
  }
  std::error_code ec;
  const auto dir = autostart_dir();
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + " olusturulamadi: " + error_text(ec));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(path.string() + " yazilamadi: " + std::strerror(errno));
  out << text;
  // The stream buffers, so a failure such as a full disk may only show once the data is flushed;
  // the check has to come after this.
  out.flush();
  if (!out) return std::unexpected(path.string() + " yazilamadi: " + std::strerror(errno));
  return {};
}

std::expected<void, std::string> set(bool enabled) {
  // Turning off needs no program path, so it works even when /proc/self/exe cannot be read.
  if (!enabled) return set(false, {});
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("calisan ikili bulunamadi: " + error_text(ec));
  return set(true, exe);
}

}  // namespace xdg

void apply(bool enabled) {
  auto r = xdg::set(enabled);
  if (r) {
    LOG_INFO("[Autostart] {}", enabled ? "acik" : "kapali");
  } else {
    LOG_WARN("[Autostart] kayit guncellenemedi (hedef={}): {}", enabled ? "true" : "false", r.error());
  }
}

void reconcile() {
  bool enabled = settings::load_settings()->auto_start;
  const bool legacy = xdg::legacy_present();
  if (!enabled && legacy) {
    (void)settings::update_settings([](settings::AppSettings& doc) { doc.auto_start = true; });
    LOG_INFO("[Autostart] eski kayit bulundu, ayar acik olarak tasindi");
  }
  // `enabled` still holds the value loaded before the update, so `legacy` has to be added here.
  // Otherwise the run that carries the setting over would remove both entries. The old entry goes
  // in set, so later starts follow the setting alone.
  apply(enabled || legacy);
}

}  // namespace talvenor::autostart
