/*
 * Keeps the list of pinned host routes on disk, so that a later helper process can remove what an
 * earlier one added. sweep_pins reads the file, deletes each route through netlink and writes back
 * those it could not delete, while record_pins replaces the list. configure_card sweeps before it
 * pins and records afterwards; a Down request only sweeps. The file holds one address per line.
 */
#include "bin/vpn_helper/helper.h"
#include "bin/vpn_helper/netlink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace talvenor::vpn_helper {
namespace {

std::string trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string error_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// The whole file in one go, through a temporary file renamed over it; links
// are never followed.
std::expected<void, std::string> write_pins(const std::vector<helper_proto::Ipv4>& hosts) {
  const auto path = pins_path();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::string text;
  for (auto host : hosts) text += host.to_string() + "\n";
  const auto temporary = path.string() + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL needs the name to be free, hence the unlink just before, which clears a leftover of an
  // interrupted write.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error_text(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error_text(error));
  }
  // Comes last, once the data is flushed: a rename within one directory swaps the file in a single
  // step, so a reader finds the old list or the new one, not half of it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error_text(error));
  }
  return {};
}

}  // namespace

std::filesystem::path pins_path() {
  return std::filesystem::path("/var/lib/talvenor") / (std::string(helper_proto::kBundleId) + ".vpn-pins");
}

// A failed write is only logged, so configure_card still returns the outcome of the configuration
// itself.
void record_pins(const std::vector<helper_proto::Ipv4>& hosts) {
  if (auto written = write_pins(hosts); !written) log_line("civi kaydi yazilamadi: " + written.error());
}

// Counts what was listed, not what was removed: with three addresses and one failure it returns 3
// and the file keeps one. A missing file reads as an empty list and gives 0.
std::uint64_t sweep_pins() {
  std::string text;
  {
    std::ifstream in(pins_path(), std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
  }
  std::vector<helper_proto::Ipv4> listed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Trimming lets a line ending in a carriage return parse; lines parse_addr turns down are
    // skipped and not counted.
    if (auto address = helper_proto::parse_addr(trim(line))) listed.push_back(*address);
  }
  std::vector<helper_proto::Ipv4> kept;
  for (auto host : listed) {
    if (auto removed = netlink::delete_host_route(host); removed) {
      log_line("civi kaldirildi: " + host.to_string());
    } else {
      // Forgetting it would leave the route behind for good.
      log_line("civi kaldirilamadi: " + host.to_string() + ": " + removed.error());
      kept.push_back(host);
    }
  }
  if (kept.empty()) {
    std::error_code ignored;
    std::filesystem::remove(pins_path(), ignored);
  } else {
    record_pins(kept);
  }
  return listed.size();
}

}  // namespace talvenor::vpn_helper
