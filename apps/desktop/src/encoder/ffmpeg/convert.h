// BGRA to planar 4:2:0 in horizontal bands, each band converted on its own
// short-lived worker thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

struct SwsContext;
struct AVFrame;

namespace talvenor::encoder::ffmpeg::convert {

struct Band {
  SwsContext* scaler = nullptr;
  std::uint32_t y = 0;  // first picture row
  std::uint32_t h = 0;  // rows, even except possibly the last band
};

class BandConverter {
 public:
  static std::expected<BandConverter, std::string> with_bands(std::uint32_t width, std::uint32_t height,
                                                              unsigned bands);
  static std::expected<BandConverter, std::string> create(std::uint32_t width, std::uint32_t height);
  BandConverter(BandConverter&& other) noexcept;
  BandConverter& operator=(BandConverter&& other) noexcept;
  BandConverter(const BandConverter&) = delete;
  ~BandConverter();

  // target: a YUV420P frame of the converter's size.
  std::expected<void, std::string> convert(std::span<const std::uint8_t> bgra, std::size_t stride,
                                           AVFrame* target) const;
  std::size_t band_count() const { return bands_.size(); }

 private:
  BandConverter() = default;
  std::vector<Band> bands_;
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace talvenor::encoder::ffmpeg::convert
