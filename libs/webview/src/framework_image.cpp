// The image and resources groups: RGBA images made from pixels or decoded
// from PNG, JPEG or ICO data, and the closing of any resource a page holds.
#include "framework_call.h"
#include "resources.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace talvenor::webview::detail {

// Makes RGBA images and puts them into the app's resource table, whose id the page then uses to
// name them. Images are held in one form, four bytes a pixel and no padding between rows:
// plugin:image|new takes pixels already in that form, while from_bytes and from_path go through
// decode and from_pixbuf. resolve_new stores the result and answers with the id that the rgba,
// size and close commands look up. resources_of dereferences the app's table without a test, so
// the table must exist before these commands run.
Resources& resources_of(App& app) { return *app.impl().resources; }

namespace {

// Large enough for any icon or window image, small enough that a page cannot
// make the program hold gigabytes.
constexpr int kMaxSide = 8192;
// 32 MiB of encoded data. kMaxSide bounds the decoded side separately, as a small file can hold a
// large image: 8192 * 8192 * 4 bytes is 256 MiB.
constexpr std::size_t kMaxEncoded = 32u << 20;

// The limit counts array elements and is tested before memory is reserved. It is an upper bound,
// so a shorter array passes and the caller checks for an exact length itself.
std::optional<std::vector<std::uint8_t>> bytes_arg(const Call& c, const char* name, std::size_t limit) {
  auto it = c.args.find(name);
  if (it == c.args.end() || !it->is_array() || it->size() > limit) {
    c.bad(name, "an array of bytes");
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    // Tested before the cast, which would turn 256 into 0.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) {
      c.bad(name, "an array of bytes");
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
  }
  return out;
}

// Copies the pixels, so the image does not depend on the pixbuf, which stays the caller's. Returns
// null for a size or layout it does not take.
std::shared_ptr<ImageResource> from_pixbuf(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return nullptr;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (channels != (alpha ? 4 : 3)) return nullptr;
  // Rows in a pixbuf may be padded: five RGB pixels need 15 bytes, but the next row may start at
  // 16. The source therefore steps by stride and the output by w * 4.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  auto image = std::make_shared<ImageResource>();
  image->width = w;
  image->height = h;
  image->rgba.resize(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const guchar* row = pixels + std::size_t(y) * stride;
    std::uint8_t* out = image->rgba.data() + std::size_t(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      out[x * 4 + 0] = row[x * channels + 0];
      out[x * 4 + 1] = row[x * channels + 1];
      out[x * 4 + 2] = row[x * channels + 2];
      // Images without alpha become fully opaque.
      out[x * 4 + 3] = alpha ? row[x * channels + 3] : 255;
    }
  }
  return image;
}

// An image larger than the limit is shrunk to one pixel before the loader
// allocates it, and then refused.
void refuse_large(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  // The loader emits this signal once it knows the size. The flag is needed because the shrunken
  // image would otherwise decode as a success.
  if (width <= kMaxSide && height <= kMaxSide) return;
  *static_cast<bool*>(data) = true;
  gdk_pixbuf_loader_set_size(loader, 1, 1);
}

std::expected<std::shared_ptr<ImageResource>, std::string> decode(const std::vector<std::uint8_t>& data) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool too_large = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(refuse_large), &too_large);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &error);
  // A loader has to be closed before its last reference goes, even after a failed write. In that
  // case no error pointer is passed, since GLib must not set an error over one already set.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  std::shared_ptr<ImageResource> image;
  if (written && closed && !too_large) {
    // The pixbuf belongs to the loader, so it is copied before the loader is released below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) image = from_pixbuf(pixbuf);
  }
  std::string message = too_large ? "image too large" : (error ? error->message : "not a PNG, JPEG or ICO image");
  if (error) g_error_free(error);
  g_object_unref(loader);
  if (!image) return std::unexpected(message);
  return image;
}

void resolve_new(const Call& c, std::shared_ptr<ImageResource> image) {
  c.reply.resolve(resources_of(c.app()).add(std::move(image)));
}

}  // namespace

void add_image_commands(HandlerTable& table) {
  table.emplace("plugin:image|new", [](const Call& c) {
    auto w = c.int_arg("width", 1, kMaxSide);
    if (!w) return;
    auto h = c.int_arg("height", 1, kMaxSide);
    if (!h) return;
    const std::size_t expected = std::size_t(*w) * *h * 4;
    auto rgba = bytes_arg(c, "rgba", expected);
    if (!rgba) return;
    // bytes_arg has refused longer arrays, and this catches shorter ones. A 2 by 2 image needs
    // exactly 16 bytes.
    if (rgba->size() != expected) return c.bad("rgba", "width * height * 4 bytes");
    resolve_new(c, std::make_shared<ImageResource>(ImageResource{*w, *h, std::move(*rgba)}));
  });
  table.emplace("plugin:image|from_bytes", [](const Call& c) {
    auto bytes = bytes_arg(c, "bytes", kMaxEncoded);
    if (!bytes) return;
    auto image = decode(*bytes);
    if (!image) return c.fail(image.error());
    resolve_new(c, std::move(*image));
  });
  table.emplace("plugin:image|from_path", [](const Call& c) {
    auto path = c.string_arg("path");
    if (!path) return;
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path->c_str(), &contents, &length, &error)) {
      std::string message = error ? error->message : "unreadable";
      if (error) g_error_free(error);
      return c.fail(message);
    }
    // An oversized file leaves the vector empty instead of being copied. The contents are freed
    // before the refusal, so both outcomes release them.
    std::vector<std::uint8_t> data(contents, contents + (length > kMaxEncoded ? 0 : length));
    g_free(contents);
    if (length > kMaxEncoded) return c.fail("image file too large");
    auto image = decode(data);
    if (!image) return c.fail(image.error());
    resolve_new(c, std::move(*image));
  });
  table.emplace("plugin:image|rgba", [](const Call& c) {
    auto rid = c.rid_arg();
    if (!rid) return;
    auto image = resources_of(c.app()).get<ImageResource>(*rid);
    if (!image) return c.fail("resource not found");
    c.reply.resolve(image->rgba);
  });
  table.emplace("plugin:image|size", [](const Call& c) {
    auto rid = c.rid_arg();
    if (!rid) return;
    auto image = resources_of(c.app()).get<ImageResource>(*rid);
    if (!image) return c.fail("resource not found");
    c.reply.resolve(size_json(Size{image->width, image->height}));
  });
  table.emplace("plugin:resources|close", [](const Call& c) {
    auto rid = c.rid_arg();
    if (!rid) return;
    // A menu still shown keeps what it shows; only the page's name for it goes.
    // A status-bar icon goes with its name.
    auto& table = resources_of(c.app());
    // The icon has to be looked up and removed before close, since afterwards the id no longer
    // leads to it.
    if (auto tray = table.get<TrayResource>(*rid)) remove_native_tray(*tray);
    if (!table.close(*rid)) return c.fail("resource not found");
    c.reply.resolve(nullptr);
  });
}

}  // namespace talvenor::webview::detail
