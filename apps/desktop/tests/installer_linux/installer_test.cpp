// The helper's unit files and administrator scripts as text (golden files),
// and the scripts applied for real to a temporary root.
#include "installer_linux/installer.h"
#include "talvenor/built_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace talvenor::installer_linux {
namespace {

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// mismatch against the whole generated text rather than as an error of its own.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string golden(const std::string& name) { return read(std::filesystem::path(TALVENOR_GOLDEN_DIR) / name); }

// The quote and the space are deliberate: with them the golden install script also shows how such
// a path is quoted.
constexpr const char* kSource = "/opt/Tal'venor apps/talvenor-vpn-helper";
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(HelperInstaller, UnitFilesAndScriptsMatchTheirGoldenText) {
  const auto layout = Layout::system();
  EXPECT_EQ(layout.program, "/usr/local/libexec/app.talvenor.desktop.vpn-helper");
  EXPECT_EQ(layout.socket, "/run/app.talvenor.desktop.vpn-helper.sock");
  EXPECT_EQ(socket_unit(layout, 1000), golden("vpn-helper.socket"));
  EXPECT_EQ(service_unit(layout, 1000), golden("vpn-helper.service"));
  EXPECT_EQ(install_script(kSource, 1000, kDigest), golden("install.sh"));
  EXPECT_EQ(remove_script(), golden("remove.sh"));
}

TEST(HelperInstaller, QuotingAndTheAdminCommand) {
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // is added and the quoting opens again: a'b becomes 'a', \', 'b' in a row.
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(shell_quote("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
  const auto argv = admin_command("echo \"a\\b\"");
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  EXPECT_EQ(argv[3], "echo \"a\\b\"");  // handed over as it is: no second quoting layer
}

TEST(HelperInstaller, TheBuildCarriesTheHelpersDigest) {
  auto digest = own_digest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 64u);
  auto source = helper_source_path();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->filename(), "talvenor-vpn-helper");
}

// A throwaway directory that stands in for the system's root. The libexec directory is not created
// here, so an install into it has to make that directory itself.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/tv-install-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a string literal.
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "etc/systemd/system");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::create_directories(root_ / "src/Tal'venor apps");
    // A systemctl that writes down how it was called.
    std::ofstream(root_ / "systemctl") << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "systemctl.log").string() << "'\n";
    std::filesystem::permissions(root_ / "systemctl", std::filesystem::perms::owner_all);
  }
  ~TempRoot() { std::filesystem::remove_all(root_); }
  Layout layout() const {
    return Layout{root_ / "libexec/app.talvenor.desktop.vpn-helper", root_ / "etc/systemd/system/tv.socket",
                  root_ / "etc/systemd/system/tv.service", root_ / "run/tv.sock", root_ / "systemctl"};
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Takes the place of the administrator command, so the scripts run as the current user and no
// authentication is asked for.
std::vector<std::string> plain_shell() { return {"/bin/sh", "-c"}; }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. When stat
  // fails the zeroed struct gives 0, which matches none of the expected modes.
  return info.st_mode & 07777;
}

TEST(HelperInstaller, TheInstallScriptAppliedToATemporaryRoot) {
  TempRoot root;
  const auto layout = root.layout();
  const auto source = root.path() / "src/Tal'venor apps/talvenor-vpn-helper";
  std::filesystem::copy_file(TALVENOR_VPN_HELPER, source);
  // An ordinary file left at the socket's path; the install has to clear it away, as checked
  // below.
  std::ofstream(layout.socket) << "stale";
  ASSERT_TRUE(run_script_with(plain_shell(), install_script(source, 1000, *own_digest(), layout)));
  EXPECT_EQ(read(layout.program), read(TALVENOR_VPN_HELPER));
  EXPECT_EQ(mode_of(layout.program), 0755u);
  EXPECT_FALSE(std::filesystem::exists(layout.program.string() + ".new"));
  EXPECT_EQ(read(layout.socket_unit), socket_unit(layout, 1000));
  EXPECT_EQ(read(layout.service_unit), service_unit(layout, 1000));
  EXPECT_EQ(mode_of(layout.socket_unit), 0644u);
  EXPECT_FALSE(std::filesystem::exists(layout.socket));
  // Comparing the whole log fixes the order of the calls as well as their arguments, and shows
  // that units are named by file name, not by path.
  EXPECT_EQ(read(root.path() / "systemctl.log"), "stop tv.socket tv.service\ndaemon-reload\nenable --now tv.socket\n");

  ASSERT_TRUE(run_script_with(plain_shell(), remove_script(layout)));
  EXPECT_FALSE(std::filesystem::exists(layout.program));
  EXPECT_FALSE(std::filesystem::exists(layout.socket_unit));
  EXPECT_FALSE(std::filesystem::exists(layout.service_unit));
}

TEST(HelperInstaller, ACopyWithAnotherDigestIsDeletedAndTheScriptFails) {
  TempRoot root;
  const auto layout = root.layout();
  const auto source = root.path() / "src/Tal'venor apps/talvenor-vpn-helper";
  std::ofstream(source) << "#!/bin/sh\necho not the helper\n";
  // The expected digest is that of the real helper while the source holds another script, so the
  // comparison inside the install script must fail.
  auto result = run_script_with(plain_shell(), install_script(source, 1000, *own_digest(), layout));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AdminRunError::Kind::Failed);
  EXPECT_FALSE(std::filesystem::exists(layout.program));
  EXPECT_FALSE(std::filesystem::exists(layout.program.string() + ".new"));
  EXPECT_FALSE(std::filesystem::exists(layout.socket_unit));
  // A command that fails early stops the script (set -e).
  auto missing = run_script_with(plain_shell(), install_script(root.path() / "nothing", 1000, *own_digest(), layout));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("nothing"), std::string::npos) << missing.error().text;
}

TEST(HelperInstaller, ADismissedAuthenticationIsCanceled) {
  // pkexec exits with 126 when the user dismisses the authentication dialog; this status alone
  // tells a cancellation from a failure such as exit 3 below.
  auto result = run_script_with(plain_shell(), "exit 126");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AdminRunError::Kind::Canceled);
  auto failed = run_script_with(plain_shell(), "echo '  broken  ' >&2; exit 3");
  EXPECT_EQ(failed.error().kind, AdminRunError::Kind::Failed);
  // The error text is what the script wrote to stderr, with the surrounding blanks and the newline
  // trimmed.
  EXPECT_EQ(failed.error().text, "broken");
}

}  // namespace
}  // namespace talvenor::installer_linux
