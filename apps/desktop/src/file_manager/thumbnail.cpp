#include "file_manager/thumbnail.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace talvenor::file_manager {

namespace {

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Fits w×h into side×side, keeping the aspect ratio; each side at least 1.
std::pair<int, int> fit(int w, int h, std::uint32_t side) {
  double scale = std::min(1.0, std::min(static_cast<double>(side) / w, static_cast<double>(side) / h));
  return {std::max(1, static_cast<int>(std::lround(w * scale))), std::max(1, static_cast<int>(std::lround(h * scale)))};
}

std::optional<std::vector<std::uint8_t>> read_all(int fd, std::uint64_t limit) {
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.insert(data.end(), buf, buf + n);
    if (data.size() > limit) return std::nullopt;
  }
}

struct LoaderState {
  std::uint32_t side = 128;
  bool too_large = false;
};

bool within_cap(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= ImageCrateProvider::kMaxPixels; }

std::uint32_t be32(const std::uint8_t* p) { return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

// The dimensions the file declares, read before any decoder sees it: a
// decoder allocates (and scales) the whole declared picture.
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_size(const std::vector<std::uint8_t>& d,
                                                                     std::string_view type) {
  if (type == "png") {
    if (d.size() < 24 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{be32(d.data() + 16), be32(d.data() + 20)};
  }
  if (type == "gif") {
    if (d.size() < 10) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{le16(d.data() + 6), le16(d.data() + 8)};
  }
  if (type == "bmp") {
    if (d.size() < 26) return std::nullopt;
    if (le32(d.data() + 14) == 12) return std::pair<std::uint64_t, std::uint64_t>{le16(d.data() + 18), le16(d.data() + 20)};
    const std::int64_t w = le32(d.data() + 18), h = le32(d.data() + 22);
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(w < 0 ? -w : w),
                                                   static_cast<std::uint64_t>(h < 0 ? -h : h)};
  }
  if (type == "jpeg") {
    tjhandle h = tjInitDecompress();
    if (h == nullptr) return std::nullopt;
    int w = 0, hh = 0, sub = 0, cs = 0;
    int rc = tjDecompressHeader3(h, d.data(), static_cast<unsigned long>(d.size()), &w, &hh, &sub, &cs);
    tjDestroy(h);
    if (rc != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(hh)};
  }
  return std::nullopt;
}

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer user) {
  auto* state = static_cast<LoaderState*>(user);
  if (width <= 0 || height <= 0 || !within_cap(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    state->too_large = true;
    return;
  }
  auto [w, h] = fit(width, height, state->side);
  gdk_pixbuf_loader_set_size(loader, w, h);
}

std::optional<std::vector<std::uint8_t>> decode_pixbuf(const std::vector<std::uint8_t>& data, const char* type,
                                                       std::uint32_t side) {
  auto declared = declared_size(data, type);
  if (!declared || !within_cap(declared->first, declared->second)) return std::nullopt;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (loader == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  LoaderState state{side, false};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &state);
  bool ok = true;
  constexpr size_t kChunk = 65536;
  for (size_t at = 0; at < data.size() && ok && !state.too_large; at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    ok = gdk_pixbuf_loader_write(loader, data.data() + at, n, &error);
  }
  g_clear_error(&error);
  bool closed = gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  std::optional<std::vector<std::uint8_t>> out;
  GdkPixbuf* pixbuf = ok && closed && !state.too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    // The loader scales when it can; otherwise scale here.
    GdkPixbuf* scaled = nullptr;
    auto [fw, fh] = fit(w, h, side);
    if (fw != w || fh != h) {
      scaled = gdk_pixbuf_scale_simple(pixbuf, fw, fh, GDK_INTERP_NEAREST);
      if (scaled != nullptr) pixbuf = scaled;
      w = fw;
      h = fh;
    }
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    if (channels >= 3) {
      std::vector<std::uint8_t> rgb(static_cast<size_t>(w) * h * 3);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const guchar* p = px + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
          std::copy(p, p + 3, rgb.data() + (static_cast<size_t>(y) * w + x) * 3);
        }
      }
      out = encode_rgb_jpeg(rgb.data(), w, h, 80);
    }
    if (scaled != nullptr) g_object_unref(scaled);
  }
  g_object_unref(loader);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_webp(const std::vector<std::uint8_t>& data, std::uint32_t side) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::nullopt;
  if (WebPGetFeatures(data.data(), data.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
  const int width = config.input.width, height = config.input.height;
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > ImageCrateProvider::kMaxPixels) {
    return std::nullopt;
  }
  auto [w, h] = fit(width, height, side);
  config.options.use_scaling = 1;
  config.options.scaled_width = w;
  config.options.scaled_height = h;
  config.output.colorspace = MODE_RGB;
  if (WebPDecode(data.data(), data.size(), &config) != VP8_STATUS_OK) return std::nullopt;
  auto out = encode_rgb_jpeg(config.output.u.RGBA.rgba, w, h, 80);
  WebPFreeDecBuffer(&config.output);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_rgb_jpeg(const std::uint8_t* rgb, int width, int height,
                                                         int quality) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  std::optional<std::vector<std::uint8_t>> out;
  if (tjCompress2(handle, rgb, width, width * 3, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality,
                  TJFLAG_FASTDCT) == 0) {
    out.emplace(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

std::optional<std::vector<std::uint8_t>> ImageCrateProvider::generate(int fd, std::string_view name,
                                                                      std::uint32_t max_side) {
  struct ::stat meta {};
  if (::fstat(fd, &meta) == 0 && static_cast<std::uint64_t>(meta.st_size) > kMaxFileBytes) return std::nullopt;
  const std::string ext = extension_of(name);
  const char* type = nullptr;
  if (ext == "png") type = "png";
  else if (ext == "jpg" || ext == "jpeg") type = "jpeg";
  else if (ext == "gif") type = "gif";
  else if (ext == "bmp") type = "bmp";
  else if (ext != "webp") return std::nullopt;
  auto data = read_all(fd, kMaxFileBytes);
  if (!data || data->empty()) return std::nullopt;
  if (max_side == 0) max_side = 128;
  return type != nullptr ? decode_pixbuf(*data, type, max_side) : decode_webp(*data, max_side);
}

}  // namespace talvenor::file_manager
