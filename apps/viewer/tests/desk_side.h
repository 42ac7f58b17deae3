// The desktop program's side of one viewer, for the window program's tests:
// a loopback listener that reads and writes JSON lines, the viewer program
// as a child on a private X server, and screenshots of that server.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::viewer::test {

class Desk {
 public:
  Desk();
  ~Desk();
  std::uint16_t port() const { return port_; }
  bool accept(std::chrono::milliseconds deadline);
  // The next line, or none at the deadline or the end of the connection.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline);
  // Reads until a line of this "type" arrives.
  std::optional<nlohmann::json> wait_for(const std::string& type, std::chrono::milliseconds deadline);
  void send(const nlohmann::json& line);
  void close_connection();

 private:
  int listener_ = -1, conn_ = -1;
  std::uint16_t port_ = 0;
  std::string buffer_;
};

// Pixels of the X server's root window, 0xRRGGBB each.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  static Screenshot take(const std::string& display);
  // How many pixels lie within `tolerance` of `rgb` in each channel.
  std::size_t count(std::uint32_t rgb, int tolerance = 12) const;
  bool save_ppm(const std::string& path) const;
};

// The WM_CLASS of the X clients' top-level windows on `display`.
std::vector<std::string> x_window_classes(const std::string& display);

}  // namespace talvenor::viewer::test
