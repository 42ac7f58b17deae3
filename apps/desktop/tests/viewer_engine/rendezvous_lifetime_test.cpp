// The rendezvous hands out only descriptors that are still open: a viewer
// asking while the ring changes gets one whole list, old or new, and every
// descriptor in it is the surface its record names.
#include "viewer_engine/rendezvous.h"

#include "talvenor/shm/rendezvous.h"
#include "talvenor/shm/surface.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace talvenor::viewer_engine {
namespace {

using namespace std::chrono_literals;

struct Ring {
  std::vector<shm::Surface> surfaces;
  std::vector<SlotRecord> records;
  std::vector<int> fds;
  // Each surface carries its own id in its first bytes.
  Ring(std::uint32_t w, std::uint32_t h) {
    for (int i = 0; i < 3; ++i) {
      surfaces.push_back(*shm::Surface::create(w, h));
      auto& s = surfaces.back();
      const std::uint64_t id = s.id();
      std::memcpy(s.data(), &id, sizeof id);
      records.push_back({s.id(), w, h, s.stride()});
      fds.push_back(s.fd());
    }
  }
};

TEST(RendezvousLifetime, RepliesDuringRingChangesCarryTheSurfacesTheyName) {
  const auto name = service_name("lifetime");
  auto server = RendezvousServer::start(name, ::getpid());
  ASSERT_TRUE(server) << server.error();
  // Fresh rings one after the other, as a resizing stream makes them; each
  // old ring is gone (its descriptors closed) as soon as the next is handed over.
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread changer([&] {
    std::optional<Ring> ring;
    for (std::uint32_t n = 0; !stop.load(); ++n) {
      Ring next(16 + 2 * (n % 8), 8 + n % 5);
      (*server)->set_ports(next.records, next.fds);
      ring.emplace(std::move(next));
      changes.fetch_add(1);
    }
  });
  int checked = 0;
  std::string failure;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until && failure.empty()) {
    auto sock = shm::rendezvous::connect(name);
    if (!sock) {
      failure = "no connection: " + sock.error();
      break;
    }
    // A reply the server could not send must fail the test, not hang it.
    const timeval wait{5, 0};
    ::setsockopt(*sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto got = shm::rendezvous::request(*sock);
    ::close(*sock);
    if (!got) {
      failure = "no reply: " + got.error();
      break;
    }
    for (auto& r : *got) {
      std::uint64_t id = 0;
      if (::pread(r.fd, &id, sizeof id, 0) != ssize_t(sizeof id)) failure = "descriptor unreadable";
      else if (id != r.record.id) failure = "descriptor of another surface";
      ::close(r.fd);
      ++checked;
    }
  }
  stop.store(true);
  changer.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(checked, 100);
  EXPECT_GT(changes.load(), 100);
}

}  // namespace
}  // namespace talvenor::viewer_engine
