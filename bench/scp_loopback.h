// scp through an sshd of the bench's own on a loopback port: a throwaway host
// key, one authorized key, nothing read from the system's or the user's ssh
// configuration. Needs only POSIX, so benches that do not link the desktop
// libraries can put scp beside their figures.
#pragma once

#include <cstdint>
#include <string>

namespace talvenor::bench {

struct ScpRate {
  bool ran = false;
  std::string why;  // when !ran
  double mb_per_s = 0;         // the download
  double upload_mb_per_s = 0;  // when asked for
  double login_ms = 0;         // a bare login, left out of the rates
};

enum class ScpWays { download, both };

// Copies `bytes` bytes from the sshd's side to a local file (a download)
// and, with ScpWays::both, back to the sshd's side (an upload), and returns
// the rates. The time of a login, the best of three, is left out, as the
// data channel's setup is left out of its rate.
ScpRate scp_loopback(std::uint64_t bytes, ScpWays ways = ScpWays::download);

}  // namespace talvenor::bench
