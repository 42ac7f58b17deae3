/*
 * Converts BGRA pictures to planar YUV 4:2:0 with libswscale, cut into horizontal bands that run
 * in parallel. Each band has its own scaler, made up front for a fixed picture size, because one
 * scaler cannot serve two threads at once. create picks the number of bands, with_bands builds
 * them, and convert runs one on the calling thread and the others on short-lived workers.
 */
#include "encoder/ffmpeg/convert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace talvenor::encoder::ffmpeg::convert {

std::expected<BandConverter, std::string> BandConverter::with_bands(std::uint32_t width, std::uint32_t height,
                                                                    unsigned bands) {
  if (width == 0 || height == 0) return std::unexpected(fmt::format("donusturucu boyutu {}x{} gecersiz", width, height));
  BandConverter converter;
  converter.width_ = width;
  converter.height_ = height;
  // At least 16 rows per requested band and never zero bands: a height of 40 allows 2.
  bands = std::clamp<unsigned>(bands, 1, std::max<std::uint32_t>(height / 16, 1));
  // Bands start on even rows so that each owns whole chroma rows.
  const std::uint32_t step = (height / bands + 1) & ~1u;
  for (std::uint32_t y = 0; y < height; y += step) {
    const std::uint32_t h = std::min(step, height - y);
    // Source and target sizes are equal, so only the chroma is scaled down.
    SwsContext* scaler = sws_getContext(static_cast<int>(width), static_cast<int>(h), AV_PIX_FMT_BGRA,
                                        static_cast<int>(width), static_cast<int>(h), AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler == nullptr) return std::unexpected(std::string("sws_getContext basarisiz"));
    // BT.709 as the stream declares: full-range screen pixels to limited-range video.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks full range at the source, the 0 limited range at the target. Brightness stays at
    // 0, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and saturation.
    if (const int rc = sws_setColorspaceDetails(scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16); rc < 0) {
      // Not yet in bands_, so it is freed by hand; scalers of earlier bands are freed by the
      // converter's destructor.
      sws_freeContext(scaler);
      return std::unexpected(fmt::format("sws_setColorspaceDetails: {}", rc));
    }
    converter.bands_.push_back({scaler, y, h});
  }
  return converter;
}

std::expected<BandConverter, std::string> BandConverter::create(std::uint32_t width, std::uint32_t height) {
  // Small pictures are not worth a thread per band.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The 64-bit product avoids overflow. 1280x720 is the smallest 16:9 size here to use up to four
  // bands.
  const unsigned bands = static_cast<std::uint64_t>(width) * height >= 1280u * 720u ? std::min(cores, 4u) : 1u;
  return with_bands(width, height, bands);
}

BandConverter::BandConverter(BandConverter&& other) noexcept
    : bands_(std::move(other.bands_)), width_(other.width_), height_(other.height_) {
  // Leaves the source without scalers, so they are freed once. A moved-from converter may only be
  // destroyed or assigned to.
  other.bands_.clear();
}

BandConverter& BandConverter::operator=(BandConverter&& other) noexcept {
  if (this != &other) {
    for (auto& b : bands_) sws_freeContext(b.scaler);
    bands_ = std::move(other.bands_);
    other.bands_.clear();
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

BandConverter::~BandConverter() {
  for (auto& b : bands_) sws_freeContext(b.scaler);
}

std::expected<void, std::string> BandConverter::convert(std::span<const std::uint8_t> bgra, std::size_t stride,
                                                        AVFrame* target) const {
  // The last row may lack its padding: 1920x1080 with a stride of 8192 needs 8192 * 1079 + 7680 =
  // 8846848 bytes.
  if (stride < static_cast<std::size_t>(width_) * 4 ||
      bgra.size() < stride * (height_ - 1) + static_cast<std::size_t>(width_) * 4) {
    return std::unexpected(fmt::format("BGRA tamponu kucuk: {} bayt, satir {}", bgra.size(), stride));
  }
  const auto run = [&](const Band& band) {
    const std::uint8_t* src[1] = {bgra.data() + band.y * stride};
    const int src_stride[1] = {static_cast<int>(stride)};
    // Chroma planes have half the rows, so a band starting at row 270 writes chroma from row 135.
    // Bands never share a target row.
    std::uint8_t* dst[3] = {target->data[0] + static_cast<std::ptrdiff_t>(band.y) * target->linesize[0],
                            target->data[1] + static_cast<std::ptrdiff_t>(band.y / 2) * target->linesize[1],
                            target->data[2] + static_cast<std::ptrdiff_t>(band.y / 2) * target->linesize[2]};
    sws_scale(band.scaler, src, src_stride, 0, static_cast<int>(band.h), dst, target->linesize);
  };
  if (bands_.size() == 1) {
    run(bands_.front());
    return {};
  }
  // Leaving the function joins the workers, so all bands are finished before the caller sees the
  // result and the captured references stay valid.
  std::vector<std::jthread> workers;
  workers.reserve(bands_.size() - 1);
  for (std::size_t i = 1; i < bands_.size(); ++i) {
    // Without a worker the band is converted here; the picture stays whole.
    try {
      workers.emplace_back([&, i] { run(bands_[i]); });
    } catch (const std::system_error&) {
      run(bands_[i]);
    }
  }
  run(bands_.front());
  return {};
}

}  // namespace talvenor::encoder::ffmpeg::convert
