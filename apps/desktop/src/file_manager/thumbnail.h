// Small JPEG previews of host images.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvenor::file_manager {

class ThumbnailProvider {
 public:
  virtual ~ThumbnailProvider() = default;
  // `fd` is the image, already opened and checked; the name's extension
  // picks the decoder. Nothing on any failure.
  virtual std::optional<std::vector<std::uint8_t>> generate(int fd, std::string_view name,
                                                            std::uint32_t max_side) = 0;
};

// PNG, JPEG, GIF and BMP through gdk-pixbuf, WebP through libwebp; scaled
// while decoding to fit max_side, encoded as JPEG at quality 80.
class ImageCrateProvider : public ThumbnailProvider {
 public:
  static constexpr std::uint64_t kMaxFileBytes = 41'943'040;
  // A small file can still decode to gigabytes: images are refused by their
  // declared size above this many pixels.
  static constexpr std::uint64_t kMaxPixels = 50'000'000;

  std::optional<std::vector<std::uint8_t>> generate(int fd, std::string_view name, std::uint32_t max_side) override;
};

// The JPEG of tightly packed 8-bit RGB rows.
std::optional<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, int width, int height,
                                                         int quality);

}  // namespace talvenor::file_manager
