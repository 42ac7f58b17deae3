// The ring of shared surfaces as one external texture, and the client of
// the rendezvous service that hands their descriptors over.
#pragma once

#include "talvenor/channel/texture_registry.h"
#include "talvenor/shm/surface.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::viewer_window {

namespace rendezvous_client {
// Connects to the named service; none (and one log line) when nobody serves it.
std::optional<int> look_up(const std::string& name);
// One request and its reply on `socket`, waiting at most `timeout_ms`; the
// mapped surfaces in descriptor order, or an empty list on any failure.
std::vector<shm::Surface> fetch_surfaces(int socket, int timeout_ms = 5000);
}  // namespace rendezvous_client

class SharedSurfaceTexture : public channel::ExternalTexture, public std::enable_shared_from_this<SharedSurfaceTexture> {
 public:
  // None without surfaces.
  static std::shared_ptr<SharedSurfaceTexture> create(std::vector<shm::Surface> surfaces);

  std::optional<channel::PixelBuffer> copy_pixel_buffer() override;
  // The slot just announced; its pixels count as new even when it is the
  // slot shown before.
  void set_slot(long slot);
  long slot() const { return slot_.load(); }
  std::size_t size() const { return surfaces_.size(); }

 private:
  explicit SharedSurfaceTexture(std::vector<shm::Surface> s) : surfaces_(std::move(s)) {}
  const std::vector<shm::Surface> surfaces_;
  std::atomic<long> slot_{0};
  std::atomic<std::uint64_t> serial_{1};
};

}  // namespace talvenor::viewer_window
