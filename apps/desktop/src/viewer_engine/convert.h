// The converter: BT.709 limited-range 4:2:0 pictures (JPEG ones full-range BT.601) to BGRA at the ring's
// size, scaled with Lanczos-3 or bilinear (libswscale and its SIMD paths),
// written into one slot of a ring of shared memory surfaces that the viewer
// program maps.
#pragma once

#include "viewer_engine/filter.h"
#include "viewer_engine/frame.h"

#include "viewer_engine/rendezvous.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::viewer_engine::convert {

class Converter {
 public:
  virtual ~Converter() = default;
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;
  // The surfaces' ids in slot order, as the "init" message lists them.
  virtual std::vector<std::uint64_t> slot_handles() const = 0;
  // What the rendezvous service hands out, in slot order.
  virtual std::vector<SlotRecord> slot_records() const = 0;
  virtual std::vector<int> slot_fds() const = 0;
  // Returns once the slot holds the whole picture.
  virtual std::expected<std::chrono::nanoseconds, std::string> render(const FrameData& frame, std::size_t slot,
                                                                      filter::Filter filter) = 0;
};

std::expected<std::unique_ptr<Converter>, std::string> create(std::uint32_t width, std::uint32_t height,
                                                              std::size_t slots);

// The scaling and colour conversion alone, into any BGRA buffer; the same
// code the converter runs. It keeps its scaler contexts (filter tables and
// worker threads) per source size, destination size and filter, so a run of
// pictures of one size builds them once.
class Scaler {
 public:
  Scaler();
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // `bgra` holds `height` rows of `stride` bytes, stride at least width x 4.
  std::expected<void, std::string> draw(const decoder::DecodedFrame& picture, std::uint8_t* bgra, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t stride, filter::Filter filter);
  // How many scaler contexts were built so far (each one costs its tables).
  std::uint64_t contexts_built() const { return built_; }

  struct Cache;

 private:
  std::unique_ptr<Cache> cache_;
  std::uint64_t built_ = 0;
};

// Whether a picture's planes hold what its size and strides promise.
bool planes_fit(const decoder::DecodedFrame& picture);

}  // namespace talvenor::viewer_engine::convert
