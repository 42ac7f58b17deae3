#include "shared_surface_texture.h"

#include "talvenor/shm/rendezvous.h"

#include <QDebug>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace talvenor::viewer_window {

namespace rendezvous_client {

std::optional<int> look_up(const std::string& name) {
  auto fd = shm::rendezvous::connect(name);
  if (!fd) {
    qWarning().noquote() << QString("[viewer] bootstrap_look_up basarisiz kr=%1").arg(QString::fromStdString(fd.error()));
    return std::nullopt;
  }
  return *fd;
}

std::vector<shm::Surface> fetch_surfaces(int socket, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto got = shm::rendezvous::request(socket);
  if (!got) {
    qWarning().noquote() << QString("[viewer] rendezvous cevabi alinamadi kr=%1 id=0").arg(QString::fromStdString(got.error()));
    return {};
  }
  std::vector<shm::Surface> surfaces;
  for (std::size_t i = 0; i < got->size(); ++i) {
    auto& r = (*got)[i];
    auto mapped = shm::Surface::map(r.fd, r.record.width, r.record.height, r.record.stride);
    if (!mapped) {
      // The failed one's descriptor went with it; close the rest.
      qWarning().noquote() << QString("[viewer] yuzey eslenemedi fd=%1: %2").arg(r.fd).arg(QString::fromStdString(mapped.error()));
      for (std::size_t k = i + 1; k < got->size(); ++k) ::close((*got)[k].fd);
      return {};
    }
    surfaces.push_back(std::move(*mapped));
  }
  return surfaces;
}

}  // namespace rendezvous_client

std::shared_ptr<SharedSurfaceTexture> SharedSurfaceTexture::create(std::vector<shm::Surface> surfaces) {
  if (surfaces.empty()) return nullptr;
  return std::shared_ptr<SharedSurfaceTexture>(new SharedSurfaceTexture(std::move(surfaces)));
}

void SharedSurfaceTexture::set_slot(long slot) {
  slot_.store(slot);
  serial_.fetch_add(1);
}

std::optional<channel::PixelBuffer> SharedSurfaceTexture::copy_pixel_buffer() {
  const long slot = slot_.load();
  if (slot < 0 || static_cast<std::size_t>(slot) >= surfaces_.size()) return std::nullopt;
  const auto& s = surfaces_[static_cast<std::size_t>(slot)];
  channel::PixelBuffer out{nullptr, static_cast<int>(s.width()), static_cast<int>(s.height()), static_cast<int>(s.stride()),
                           nullptr, static_cast<int>(slot), serial_.load()};
  // The desktop program is drawing into this slot again (the window fell a
  // whole ring behind): nothing of it is read until the next frame.
  if (!s.try_begin_read()) return out;
  auto self = shared_from_this();
  out.data = s.data();
  out.keep = std::shared_ptr<const void>(&s, [self](const void* p) { static_cast<const shm::Surface*>(p)->end_read(); });
  return out;
}

}  // namespace talvenor::viewer_window
