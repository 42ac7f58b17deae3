// The probe's synthetic content, its optional image, and the FFmpeg side
// that turns encoded pictures back into luma planes.
#include "encoder/selection/probe.h"

#include "codec/descriptor.h"
#include "codec/registry.h"

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace talvenor::encoder::selection::probe {

namespace {

// value n is taken from s(n + 1) of the generator seeded with s(0).
std::vector<std::uint8_t> gray_values(std::uint32_t seed, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::uint32_t s = seed;
  for (std::size_t n = 0; n < count; ++n) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same values on every run. The top
    // byte modulo 180 plus 40 lies in 40 to 219: a top byte of 255 gives 75 + 40 = 115.
    s = 1664525u * s + 1013904223u;
    out[n] = static_cast<std::uint8_t>(40 + ((s >> 24) % 180));
  }
  return out;
}

void put_gray(std::vector<std::uint8_t>& bgra, std::size_t pixel, std::uint8_t g) {
  std::uint8_t* p = bgra.data() + pixel * 4;
  p[0] = g;
  p[1] = g;
  p[2] = g;
  p[3] = 255;
}

// An unset variable and one holding only whitespace both give an empty string, so callers need a
// single test.
std::string trimmed_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {};
  std::string_view s(raw);
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::string av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

constexpr std::uint32_t kMaxImageSide = 16384;

std::optional<GrayImage> load_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // The header has been read but no pixels allocated yet, so the size limit bounds the allocation
  // below. Leaving here skips png_image_finish_read, so the image has to be freed by hand.
  if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide || image.height > kMaxImageSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  // libpng converts any input to one gray byte per pixel. The row stride of 0 passed below means
  // tightly packed rows, which is the layout scrolled indexes.
  image.format = PNG_FORMAT_GRAY;
  GrayImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<GrayImage> load_jpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > 256u * 1024 * 1024) return std::nullopt;
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  std::optional<GrayImage> result;
  // The header alone gives the size, so the limits are checked before the pixel buffer is
  // allocated. Every path from here on reaches tjDestroy, and result stays empty unless the full
  // decode succeeds.
  if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height, &subsamp,
                          &colorspace) == 0 &&
      width > 0 && height > 0 && static_cast<std::uint32_t>(width) <= kMaxImageSide &&
      static_cast<std::uint32_t>(height) <= kMaxImageSide) {
    GrayImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    if (tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(), width, 0,
                      height, TJPF_GRAY, 0) == 0) {
      result = std::move(out);
    }
  }
  tjDestroy(handle);
  return result;
}

}  // namespace

std::vector<std::uint8_t> GrayImage::scrolled(std::uint32_t frame_width, std::uint32_t frame_height,
                                              std::uint32_t index) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(frame_width) * frame_height * 4);
  if (width == 0 || height == 0) return out;
  // For an image taller than the frame the offset stays below the height difference, so the view
  // never runs past the bottom edge. With 2000 rows and a 720-row frame, span is 1280 and index
  // 160 is back at the top. A shorter or equal image gets span 1, so it does not move, and its
  // rows repeat to fill the frame.
  const std::uint64_t span = height > frame_height ? height - frame_height : 1;
  const std::uint64_t offset = (static_cast<std::uint64_t>(index) * 8) % span;
  for (std::uint32_t y = 0; y < frame_height; ++y) {
    const std::uint64_t row = (offset + y) % height;
    const std::uint8_t* src = pixels.data() + row * width;
    for (std::uint32_t x_out = 0; x_out < frame_width; ++x_out) {
      // Columns wrap as well, so a start column beyond the image or a frame wider than it stays in
      // range.
      const std::uint64_t col = (static_cast<std::uint64_t>(x) + x_out) % width;
      put_gray(out, static_cast<std::size_t>(y) * frame_width + x_out, src[col]);
    }
  }
  return out;
}

namespace probe_image {

std::optional<GrayImage> load(const std::string& path, std::uint32_t x) {
  // Only the two formats a test image comes in, and of a bounded size: the
  // variable names a file, not a decoder to exercise.
  std::ifstream in(path, std::ios::binary);
  // The format is decided by content, not by file extension. A file shorter than 8 bytes or with
  // another signature gives no image.
  unsigned char magic[8] = {};
  if (!in || !in.read(reinterpret_cast<char*>(magic), sizeof(magic))) return std::nullopt;
  in.close();
  std::optional<GrayImage> image;
  if (png_sig_cmp(magic, 0, 8) == 0) {
    image = load_png(path);
  } else if (magic[0] == 0xFF && magic[1] == 0xD8) {
    image = load_jpeg(path);
  }
  if (image) image->x = x;
  return image;
}

// Read on first use and kept for the life of the process, including a failed load; later changes
// to the variables have no effect. The static initialiser also makes concurrent first calls wait
// for one load.
const std::optional<GrayImage>& image() {
  static const std::optional<GrayImage> loaded = []() -> std::optional<GrayImage> {
    const std::string path = trimmed_env("TALVENOR_PROBE_IMAGE");
    if (path.empty()) return std::nullopt;
    std::string x_text = trimmed_env("TALVENOR_PROBE_IMAGE_X");
    if (!x_text.empty() && x_text.front() == '+') x_text.erase(0, 1);
    std::uint32_t x = 0;
    // Accepts digits with one optional leading plus. Other text, such as "-5", and values beyond
    // 32 bits leave the start column at 0 without rejecting the image.
    if (!x_text.empty() && std::all_of(x_text.begin(), x_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const unsigned long long v = std::strtoull(x_text.c_str(), nullptr, 10);
      x = v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
    }
    return load(path, x);
  }();
  return loaded;
}

}  // namespace probe_image

// A still picture of flat 32-pixel squares, so repeated encodes are all compared with the same
// source. Sizes round up to whole blocks: 1280x720 needs 40 columns and 23 rows, the last row
// showing only 16 lines. Pixel (100, 50) lies in column 3, row 1 and takes values[43].
std::vector<std::uint8_t> blocks_frame(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint32_t kBlock = 32;
  const std::uint32_t columns = (width + kBlock - 1) / kBlock;
  const std::uint32_t rows = (height + kBlock - 1) / kBlock;
  const auto values = gray_values(2654435769u, static_cast<std::size_t>(columns) * rows);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      put_gray(out, static_cast<std::size_t>(y) * width + x,
               values[static_cast<std::size_t>(y / kBlock) * columns + x / kBlock]);
    }
  }
  return out;
}

std::vector<std::uint8_t> detail_frame_with(std::uint32_t width, std::uint32_t height, std::uint32_t index,
                                            std::uint32_t block) {
  if (block == 0) block = 1;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  if (width == 0 || height == 0) return out;
  const std::uint32_t columns = (width + block - 1) / block;
  const std::uint32_t rows = (height + block - 1) / block;
  const auto values = gray_values(625341585u, static_cast<std::size_t>(columns) * rows);
  // Scrolls 8 rows per index and wraps at the frame height. At 720 rows, index 90 shows the same
  // picture as index 0, and index 1000 starts at row 8000 % 720 = 80.
  const std::uint64_t shift = (static_cast<std::uint64_t>(index) * 8) % height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t source_row = (shift + y) % height;
    const std::uint8_t* row_values = values.data() + (source_row / block) * columns;
    for (std::uint32_t x = 0; x < width; ++x) put_gray(out, static_cast<std::size_t>(y) * width + x, row_values[x / block]);
  }
  return out;
}

// The variable is read again for every frame. Values other than 4, 8, 16 and 32 fall back to
// blocks of 2 pixels.
std::vector<std::uint8_t> detail_frame(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  const std::string knob = trimmed_env("TALVENOR_PROBE_BLOCK");
  std::uint32_t block = 2;
  if (knob == "4") block = 4;
  if (knob == "8") block = 8;
  if (knob == "16") block = 16;
  if (knob == "32") block = 32;
  return detail_frame_with(width, height, index, block);
}

std::vector<std::uint8_t> content_frame(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  if (const auto& img = probe_image::image()) return img->scrolled(width, height, index);
  return detail_frame(width, height, index);
}

std::vector<std::uint8_t> expected_luma(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                        std::uint32_t height) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> out(n);
  // Reads only the blue byte, which is enough because the content is gray. 0 maps to 16, 255 to
  // 235 and 40 to (8760 + 127) / 255 + 16 = 50. If bgra is too short, the remaining output stays
  // 0.
  for (std::size_t i = 0; i < n && i * 4 < bgra.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((bgra[i * 4] * 219 + 127) / 255 + 16);
  }
  return out;
}

// Compares the area both planes share, each with its own stride, because decoded rows may carry
// padding. Inconsistent or empty sizes score 0, the same as a very poor match, rather than
// reporting an error.
float plane_psnr(const LumaPlane& decoded, std::span<const std::uint8_t> expected, std::uint32_t expected_stride,
                 std::uint32_t expected_rows) {
  if (expected.size() < static_cast<std::size_t>(expected_rows) * expected_stride) return 0.0f;
  const std::uint32_t w = std::min(decoded.width, expected_stride);
  const std::uint32_t h = std::min(decoded.height, expected_rows);
  if (w == 0 || h == 0) return 0.0f;
  // The last row needs only w bytes, not a whole stride.
  if (decoded.pixels.size() < static_cast<std::size_t>(h - 1) * decoded.stride + w) return 0.0f;
  double sum = 0;
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::uint8_t* e = expected.data() + static_cast<std::size_t>(r) * expected_stride;
    const std::uint8_t* d = decoded.pixels.data() + static_cast<std::size_t>(r) * decoded.stride;
    for (std::uint32_t c = 0; c < w; ++c) {
      const double diff = static_cast<double>(e[c]) - static_cast<double>(d[c]);
      sum += diff * diff;
    }
  }
  const double mse = sum / (static_cast<double>(w) * h);
  // Identical planes would divide by zero, so they score a fixed 99. Otherwise 65025 is 255
  // squared, and a mean squared error of 65.025 gives 10 * log10(1000) = 30 dB.
  if (mse <= 0) return 99.0f;
  return static_cast<float>(10.0 * std::log10(65025.0 / mse));
}

// Owns one FFmpeg context with a frame and a packet that are reused for every picture. The free
// functions accept null members, so open_decoder can drop a half-built object on any error.
class Decoder {
 public:
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Decoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  // Sends one packet (empty: the end of the stream).
  int send(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return avcodec_send_packet(ctx, nullptr);
    // Drops the previous packet's data before reusing the struct. av_new_packet also allocates the
    // zeroed padding FFmpeg decoders need behind the data, which the caller's span does not
    // promise.
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return AVERROR(ENOMEM);
    std::memcpy(packet->data, bytes.data(), bytes.size());
    return avcodec_send_packet(ctx, packet);
  }

  // Copies whole rows with their padding, since the frame's buffer is replaced by the next
  // receive. Call it only after frame_has_plane returned true: a null plane or negative linesize
  // would break the size computed here.
  LumaPlane copy_luma() const {
    LumaPlane plane;
    plane.width = static_cast<std::uint32_t>(frame->width);
    plane.height = static_cast<std::uint32_t>(frame->height);
    plane.stride = static_cast<std::uint32_t>(frame->linesize[0]);
    plane.pixels.assign(frame->data[0], frame->data[0] + static_cast<std::size_t>(plane.stride) * plane.height);
    return plane;
  }

  bool frame_has_plane() const {
    return frame->width > 0 && frame->height > 0 && frame->data[0] != nullptr && frame->linesize[0] > 0;
  }
};

// Defined here because the header only declares Decoder, and deleting it there would not run its
// destructor.
void DecoderDeleter::operator()(Decoder* d) const { delete d; }

std::expected<DecoderPtr, std::string> open_decoder(CodecFamily family, bool strict) {
  const auto id = static_cast<AVCodecID>(static_cast<int>(codec::registry::for_family(family).decoder_id()));
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return std::unexpected(fmt::format("{} cozucusu yok", avcodec_get_name(id)));
  DecoderPtr d(new Decoder());
  d->ctx = avcodec_alloc_context3(codec);
  if (d->ctx == nullptr) return std::unexpected(std::string("video cozucu: baglam ayrilamadi"));
  // One thread and the low-delay flag keep the decoder from holding frames back. MovingQuality
  // depends on this, as it asks for just one frame after each packet.
  d->ctx->thread_count = 1;
  d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Strict mode makes decoding errors fail the call; without it FFmpeg may conceal damage and
  // still return a picture.
  if (strict) d->ctx->err_recognition |= AV_EF_EXPLODE;
  if (const int rc = avcodec_open2(d->ctx, codec, nullptr); rc < 0) {
    return std::unexpected(fmt::format("cozucu acilamadi: {}", av_error(rc)));
  }
  d->frame = av_frame_alloc();
  d->packet = av_packet_alloc();
  if (d->frame == nullptr || d->packet == nullptr) return std::unexpected(std::string("video cozucu: kare ayrilamadi"));
  return d;
}

std::expected<LumaPlane, std::string> decode_keyframe(CodecFamily family, std::span<const std::uint8_t> bytes) {
  auto decoder = open_decoder(family, true);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  Decoder& d = **decoder;
  // The packet is followed by an end-of-stream send, so a decoder that would wait for more input
  // releases its single frame. A new decoder is opened per call, so no earlier picture can help
  // this keyframe decode.
  if (const int rc = d.send(bytes); rc < 0) return std::unexpected(fmt::format("paket reddedildi: {}", av_error(rc)));
  (void)d.send({});
  if (const int rc = avcodec_receive_frame(d.ctx, d.frame); rc < 0) {
    return std::unexpected(fmt::format("kare cozulemedi: {}", av_error(rc)));
  }
  const int flags = d.frame->flags;
  const int errors = d.frame->decode_error_flags;
  // A frame can be returned and still be marked as damaged, so the flags are checked besides the
  // return code.
  if ((flags & AV_FRAME_FLAG_CORRUPT) != 0 || errors != 0) {
    return std::unexpected(fmt::format("kare bozuk isaretli (flags={:#x} hata={:#x})", flags, errors));
  }
  if (!d.frame_has_plane()) return std::unexpected(std::string("cozulen kare bos"));
  return d.copy_luma();
}

MovingQuality::MovingQuality(DecoderPtr decoder, std::uint32_t width, std::uint32_t height)
    : decoder_(std::move(decoder)), width_(width), height_(height) {}

// Keeps the luma of the last 24 sources. A packet delayed by more frames than that no longer finds
// its own source and is scored against later ones.
void MovingQuality::push_source(std::span<const std::uint8_t> bgra) {
  sources_.push_back(expected_luma(bgra, width_, height_));
  while (sources_.size() > 24) sources_.pop_front();
}

void MovingQuality::push_packet(std::span<const std::uint8_t> data, bool keyframe) {
  if (data.empty()) return;
  // Packets before the first keyframe refer to pictures the decoder never had, so they are
  // skipped.
  if (!seen_keyframe_) {
    if (!keyframe) return;
    seen_keyframe_ = true;
  }
  if (!decoder_) return;
  // A rejected packet ends scoring for good: the decoder is dropped and later packets return
  // early. Samples gathered so far remain valid for the average.
  if (decoder_->send(data) < 0) {
    decoder_.reset();
    return;
  }
  if (avcodec_receive_frame(decoder_->ctx, decoder_->frame) < 0) return;
  if (!decoder_->frame_has_plane()) return;
  const LumaPlane plane = decoder_->copy_luma();
  // The packet does not say which source it came from, so the best match in the window is taken as
  // its source. This keeps encoder delay from being counted as quality loss.
  float best = 0.0f;
  for (const auto& source : sources_) {
    const float psnr = plane_psnr(plane, source, width_, height_);
    if (psnr > best) best = psnr;  // a NaN never wins
  }
  samples_.push_back(best);
}

}  // namespace talvenor::encoder::selection::probe
