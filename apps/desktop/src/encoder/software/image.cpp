/*
 * Prepares captured pictures for JPEG and compresses them. downsample and crop_and_downsample
 * share reduce, which averages source pixels into a BGRA image with padded rows. Separate helpers
 * copy a whole buffer out, resize packed RGB and paint an arrow cursor into it. JpegCompressor
 * checks the input size in rgb or bgrx and then runs both through compress, which keeps one
 * TurboJPEG handle and one output buffer between calls. Refused input gives an empty or black
 * picture, an empty optional or an error text, depending on the function.
 */
#include "encoder/software/image.h"

#include "encoder/processors/color_convert.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace talvenor::encoder::software::image {

namespace {

using processors::color_convert::p3_to_srgb;

// The last row may lack its padding: 10 x 2 pixels with a stride of 64 need 64 + 40 = 104 bytes,
// not 128. Zero height is refused first, as height - 1 would wrap.
bool readable(const PixelBuffer& buffer) {
  if (buffer.width == 0 || buffer.height == 0 || buffer.bytes.empty()) return false;
  if (buffer.stride < static_cast<std::size_t>(buffer.width) * 4) return false;
  return buffer.bytes.size() >= buffer.stride * (buffer.height - 1) + static_cast<std::size_t>(buffer.width) * 4;
}

// Takes and stores the channels as B, G, R, while p3_to_srgb takes R, G, B. Alpha is set to 255
// whatever the source held.
void write_pixel(std::uint8_t* out, std::uint32_t b, std::uint32_t g, std::uint32_t r, bool convert_p3) {
  if (convert_p3) {
    const auto c = p3_to_srgb(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
    out[0] = c.b;
    out[1] = c.g;
    out[2] = c.r;
  } else {
    out[0] = static_cast<std::uint8_t>(b);
    out[1] = static_cast<std::uint8_t>(g);
    out[2] = static_cast<std::uint8_t>(r);
  }
  out[3] = 255;
}

// Reduces the rectangle (x0, y0, cw, ch) of the buffer to dw x dh.
BgraImage reduce(const PixelBuffer& buffer, Rect crop, std::uint32_t dw, std::uint32_t dh, bool convert_p3,
                 bool copy_same_size) {
  BgraImage image{{}, padded_stride(dw)};
  // A refusal leaves bytes empty but the stride filled in, so callers can tell it by the empty
  // bytes.
  if (dw == 0 || dh == 0 || !readable(buffer)) return image;
  // Filling with zero also defines the padding at the end of each row, which the loops below never
  // write.
  image.bytes.assign(image.stride * dh, 0);
  const std::uint8_t* src = buffer.bytes.data();
  const std::size_t ss = buffer.stride;
  const std::uint32_t cw = crop.width, ch = crop.height, x0 = crop.x, y0 = crop.y;

  // One to one copy by rows, as source and target strides may differ. The plain memcpy carries the
  // source's fourth byte over, where write_pixel would set 255.
  if (copy_same_size && dw == cw && dh == ch) {
    for (std::uint32_t y = 0; y < dh; ++y) {
      const std::uint8_t* row = src + (y0 + y) * ss + static_cast<std::size_t>(x0) * 4;
      std::uint8_t* out = image.bytes.data() + y * image.stride;
      if (!convert_p3) {
        std::memcpy(out, row, static_cast<std::size_t>(dw) * 4);
        continue;
      }
      for (std::uint32_t x = 0; x < dw; ++x) write_pixel(out + x * 4, row[x * 4], row[x * 4 + 1], row[x * 4 + 2], true);
    }
    return image;
  }

  // Exact halving, done without the division of the general path. Each target pixel averages a 2 x
  // 2 block, and the shift rounds down: 10, 11, 11 and 11 add up to 43 and give 10.
  if (cw == 2 * dw && ch == 2 * dh) {
    for (std::uint32_t y = 0; y < dh; ++y) {
      const std::uint8_t* top = src + (y0 + 2 * y) * ss + static_cast<std::size_t>(x0) * 4;
      const std::uint8_t* bottom = top + ss;
      std::uint8_t* out = image.bytes.data() + y * image.stride;
      for (std::uint32_t x = 0; x < dw; ++x) {
        // Two source pixels of 4 bytes make one target pixel, hence the step of 8; offsets 0 and 4
        // are the left and right neighbour.
        const std::uint8_t* a = top + x * 8;
        const std::uint8_t* c = bottom + x * 8;
        const std::uint32_t b = (a[0] + a[4] + c[0] + c[4]) >> 2;
        const std::uint32_t g = (a[1] + a[5] + c[1] + c[5]) >> 2;
        const std::uint32_t r = (a[2] + a[6] + c[2] + c[6]) >> 2;
        write_pixel(out + x * 4, b, g, r, convert_p3);
      }
    }
    return image;
  }

  // Averages a box of whole source pixels per target pixel. The end of one box is the start of the
  // next, so they cover the crop without gap or overlap: 10 rows reduced to 4 give 0-2, 2-5, 5-7
  // and 7-10, each end excluded. The products are 64-bit so that they cannot wrap.
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint64_t ya = y0 + static_cast<std::uint64_t>(y) * ch / dh;
    const std::uint64_t yb = y0 + std::min<std::uint64_t>(ch, static_cast<std::uint64_t>(y + 1) * ch / dh);
    std::uint8_t* out = image.bytes.data() + y * image.stride;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::uint64_t xa = x0 + static_cast<std::uint64_t>(x) * cw / dw;
      const std::uint64_t xb = x0 + std::min<std::uint64_t>(cw, static_cast<std::uint64_t>(x + 1) * cw / dw);
      std::uint64_t sb = 0, sg = 0, sr = 0, count = 0;
      for (std::uint64_t sy = ya; sy < yb; ++sy) {
        const std::uint8_t* row = src + sy * ss;
        for (std::uint64_t sx = xa; sx < xb; ++sx) {
          sb += row[sx * 4];
          sg += row[sx * 4 + 1];
          sr += row[sx * 4 + 2];
          ++count;
        }
      }
      // A box is empty when the target is larger than the crop: 2 columns spread over 4 give x = 0
      // the range 0 to 0. The test keeps the division below off a zero count.
      if (count == 0) {
        write_pixel(out + x * 4, 0, 0, 0, false);
        continue;
      }
      write_pixel(out + x * 4, static_cast<std::uint32_t>(sb / count), static_cast<std::uint32_t>(sg / count),
                  static_cast<std::uint32_t>(sr / count), convert_p3);
    }
  }
  return image;
}

// '.' transparent, 'W' white, 'K' black.
constexpr const char* kArrow[18] = {
    "K...........", "KK..........", "KWK.........", "KWWK........", "KWWWK.......", "KWWWWK......",
    "KWWWWWK.....", "KWWWWWWK....", "KWWWWWWWK...", "KWWWWWWWWK..", "KWWWWWWWWWK.", "KWWWWWKKKKK.",
    "KWWWKWK.....", "KWWK.KWK....", "KWK..KWK....", "KK....KWK...", "K.....KWK...", ".......KK...",
};

}  // namespace

// Rounds the row size up to a multiple of 64 bytes: width 16 gives 64, width 17 needs 68 and gives
// 128, width 0 gives 0.
std::size_t padded_stride(std::uint32_t width) { return (static_cast<std::size_t>(width) * 4 + 63) / 64 * 64; }

std::optional<ExtractedBgra> extract_bgra(const PixelBuffer& buffer) {
  if (!readable(buffer)) return std::nullopt;
  // The copy takes full rows including the last row's padding, which readable does not ask for,
  // hence the second size test.
  const std::size_t length = buffer.stride * buffer.height;
  if (buffer.bytes.size() < length) return std::nullopt;
  return ExtractedBgra{{buffer.bytes.begin(), buffer.bytes.begin() + static_cast<std::ptrdiff_t>(length)},
                       buffer.width, buffer.height, buffer.stride};
}

BgraImage downsample(const PixelBuffer& buffer, std::uint32_t width, std::uint32_t height, bool convert_p3) {
  // Passing false for copy_same_size sends an unscaled picture through the box loop too, so its
  // alpha comes out as 255.
  return reduce(buffer, {0, 0, buffer.width, buffer.height}, width, height, convert_p3, false);
}

// The sums are widened to 64 bits before the test, so a large x plus width cannot wrap and slip
// under the limit. A rectangle that ends exactly at the edge is accepted. A refusal looks like the
// one from reduce: no bytes, stride set.
BgraImage crop_and_downsample(const PixelBuffer& buffer, Rect crop, std::uint32_t width, std::uint32_t height,
                              bool convert_p3) {
  // An outside rectangle is refused rather than read past the buffer.
  if (static_cast<std::uint64_t>(crop.x) + crop.width > buffer.width ||
      static_cast<std::uint64_t>(crop.y) + crop.height > buffer.height) {
    return BgraImage{{}, padded_stride(width)};
  }
  return reduce(buffer, crop, width, height, convert_p3, true);
}

// Picks a single source pixel for each target pixel and blends nothing: going from 4 columns to 2,
// x = 1 reads column 2. Works on packed RGB without row padding.
std::vector<std::uint8_t> bilinear_resize(std::span<const std::uint8_t> rgb, std::uint32_t src_width,
                                          std::uint32_t src_height, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3, 0);
  // Short or empty input still returns a black picture of the requested size, so the length of the
  // result does not show the failure.
  if (out.empty() || src_width == 0 || src_height == 0 ||
      rgb.size() < static_cast<std::size_t>(src_width) * src_height * 3) {
    return out;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::size_t sy = static_cast<std::uint64_t>(y) * src_height / height;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t sx = static_cast<std::uint64_t>(x) * src_width / width;
      std::memcpy(&out[(static_cast<std::size_t>(y) * width + x) * 3], &rgb[(sy * src_width + sx) * 3], 3);
    }
  }
  return out;
}

// x and y place the top left cell of the arrow, its tip, and may be negative. Each cell of the 12
// x 18 pattern becomes an n x n block, so n = 2 draws 24 x 36 pixels.
void draw_cursor(std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height, std::int64_t x,
                 std::int64_t y, std::uint32_t n) {
  if (n == 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) return;
  for (std::int64_t r = 0; r < 18; ++r) {
    for (std::int64_t c = 0; c < 12; ++c) {
      const char cell = kArrow[r][c];
      if (cell == '.') continue;
      const std::uint8_t value = cell == 'W' ? 255 : 0;
      for (std::int64_t dy = 0; dy < n; ++dy) {
        const std::int64_t py = y + r * n + dy;
        // Clipping is done per pixel, so an arrow partly off the picture is still drawn in part:
        // with n = 2 and x = -1, only the right half of its first column shows.
        if (py < 0 || py >= height) continue;
        for (std::int64_t dx = 0; dx < n; ++dx) {
          const std::int64_t px = x + c * n + dx;
          if (px < 0 || px >= width) continue;
          std::memset(&rgb[(static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)) * 3], value, 3);
        }
      }
    }
  }
}

// tjInitCompress may return null; compress tests for it and reports the error then.
JpegCompressor::JpegCompressor() : handle_(tjInitCompress()) {}

JpegCompressor::~JpegCompressor() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

// Trusts its callers for the pixel data: rgb and bgrx must have checked that pitch and height stay
// inside it. The handle and buffer are shared by all calls on this object, so calls must not
// overlap.
std::expected<std::vector<std::uint8_t>, std::string> JpegCompressor::compress(const std::uint8_t* pixels,
                                                                               std::uint32_t width, std::size_t pitch,
                                                                               std::uint32_t height, int format,
                                                                               std::uint8_t quality) {
  if (handle_ == nullptr) return std::unexpected(fmt::format("JPEG encode hatasi: {}", tjGetErrorStr2(nullptr)));
  const unsigned long needed = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) {
    return std::unexpected(fmt::format("JPEG encode hatasi: boyut {}x{} desteklenmiyor", width, height));
  }
  // The buffer only grows. Its old content is not needed, so it is freed before the new one is
  // allocated.
  if (needed > capacity_) {
    if (buffer_ != nullptr) tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(needed));
    // After a failed allocation the capacity must drop to 0, or the next call would skip the
    // allocation and compress into a null buffer.
    capacity_ = buffer_ == nullptr ? 0 : needed;
    if (buffer_ == nullptr) return std::unexpected(std::string("JPEG encode hatasi: bellek yok"));
  }
  // Goes in as the room available and comes back as the length of the JPEG. TJFLAG_NOREALLOC
  // forbids the library to replace buffer_, which is why it was sized for the worst case above.
  unsigned long size = capacity_;
  // Quality 0 becomes 1, and anything above 100 becomes 100.
  const int q = std::clamp<int>(quality, 1, 100);
  const int rc = tjCompress2(static_cast<tjhandle>(handle_), pixels, static_cast<int>(width), static_cast<int>(pitch),
                             static_cast<int>(height), format, &buffer_, &size, TJSAMP_420, q,
                             TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (rc != 0) {
    return std::unexpected(fmt::format("JPEG encode hatasi: {}", tjGetErrorStr2(static_cast<tjhandle>(handle_))));
  }
  // Copies only the bytes written, so buffer_ stays here for the next call.
  return std::vector<std::uint8_t>(buffer_, buffer_ + size);
}

std::expected<std::vector<std::uint8_t>, std::string> JpegCompressor::rgb(std::span<const std::uint8_t> rgb,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          std::uint8_t quality) {
  // JPEG stores width and height in 16 bits. The limit also keeps the casts to int in compress in
  // range.
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return std::unexpected(fmt::format("JPEG encode hatasi: boyut {}x{} desteklenmiyor", width, height));
  }
  if (rgb.size() < static_cast<std::size_t>(width) * height * 3) {
    return std::unexpected(fmt::format("JPEG encode hatasi: RGB verisi kisa ({} bayt)", rgb.size()));
  }
  return compress(rgb.data(), width, static_cast<std::size_t>(width) * 3, height, TJPF_RGB, quality);
}

std::expected<std::vector<std::uint8_t>, std::string> JpegCompressor::bgrx(std::span<const std::uint8_t> bgrx,
                                                                           std::uint32_t width, std::uint32_t height,
                                                                           std::size_t stride, std::uint8_t quality) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return std::unexpected(fmt::format("JPEG encode hatasi: boyut {}x{} desteklenmiyor", width, height));
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // compress passes the stride on as an int, hence the upper bound. As in readable, the last row
  // may come without padding.
  if (stride < row || stride > static_cast<std::size_t>(INT32_MAX) || bgrx.size() < stride * (height - 1) + row) {
    return std::unexpected(fmt::format("JPEG encode hatasi: BGRA verisi kisa ({} bayt)", bgrx.size()));
  }
  return compress(bgrx.data(), width, stride, height, TJPF_BGRX, quality);
}

// Sets up and frees a handle and buffer on each call; a caller with many pictures can keep a
// JpegCompressor instead.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(std::span<const std::uint8_t> rgb,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::uint8_t quality) {
  JpegCompressor compressor;
  return compressor.rgb(rgb, width, height, quality);
}

}  // namespace talvenor::encoder::software::image
