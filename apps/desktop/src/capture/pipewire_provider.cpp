/*
 * Captures a display through a portal session and a PipeWire stream, and lends its pictures to the
 * caller, without a copy where it can. The loop thread's callbacks keep the newest buffer, add up
 * damage and note the cursor; next_frame, on the capture thread, follows the pointer, rebuilds the
 * stream when needed, takes that buffer under the loop's lock and hands it out through lend. Each
 * lent frame must come back through recycle, because its buffer stays away from the compositor and
 * its mapping stays alive until then. The stream is released before the core it lives on.
 */
#include "capture/pipewire_provider.h"

#include "talvenor/log/log.h"
#include "talvenor/rt/clock.h"
#include "talvenor/rt/detail/waiter.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

TLOG_TARGET("talvenor_desktop::capture");

namespace talvenor::capture::pipewire {

namespace {

// The least time between two attempts to build a stream; failed attempts count too.
constexpr auto kRebuildCooldown = std::chrono::milliseconds(250);
// The largest cursor image taken; compositors send theirs up to 384 pixels
// a side (the meta's size must admit what the compositor offers).
constexpr std::uint32_t kCursorSide = 512;
// The number of changed regions a buffer may list; more room is not asked for.
constexpr std::uint32_t kDamageRegions = 16;
// Room for the cursor header, the bitmap header and side x side pixels of 4 bytes: for 384 the
// pixels alone take 589824 bytes.
constexpr std::size_t cursor_meta_size(std::size_t side) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + side * side * 4;
}

// Straight (or premultiplied, with `premultiplied`) RGBA over opaque BGRX,
// clipped to the picture.
void composite_cursor(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
                      const portal::CursorImage& cursor, int left, int top) {
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    // Signed arithmetic, as a cursor at the top or left edge starts at a negative place, which
    // unsigned values would wrap to a huge one.
    const long y = long(top) + cy;
    if (y < 0 || y >= long(height)) continue;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      const long x = long(left) + cx;
      if (x < 0 || x >= long(width)) continue;
      const std::uint8_t* c = cursor.rgba.data() + (std::size_t(cy) * cursor.width + cx) * 4;
      const std::uint32_t a = c[3];
      if (a == 0) continue;
      std::uint8_t* p = pixels + std::size_t(y) * stride + std::size_t(x) * 4;
      const std::uint32_t inv = 255 - a;
      // The source is RGBA and the target BGRX, hence c[2] into p[0]. Adding 127 rounds the
      // division by 255 to the nearest: 255 at alpha 128 over 0 is (32640 + 127) / 255 = 128.
      p[0] = static_cast<std::uint8_t>((c[2] * a + p[0] * inv + 127) / 255);
      p[1] = static_cast<std::uint8_t>((c[1] * a + p[1] * inv + 127) / 255);
      p[2] = static_cast<std::uint8_t>((c[0] * a + p[2] * inv + 127) / 255);
      p[3] = 0xff;
    }
  }
}

// The cursor bitmap as straight RGBA; none for formats a compositor does not
// use for cursors.
std::optional<portal::CursorImage> read_bitmap(const spa_meta_cursor& meta, std::size_t meta_size) {
  // None here means that the buffer brings no readable new image; note_cursor then goes on with
  // the image it already has. The bounds are checked before the bitmap header is read.
  if (meta.bitmap_offset < sizeof(spa_meta_cursor) || meta.bitmap_offset + sizeof(spa_meta_bitmap) > meta_size) {
    return std::nullopt;
  }
  const auto* bitmap = SPA_PTROFF(&meta, meta.bitmap_offset, const spa_meta_bitmap);
  portal::CursorImage image;
  if (bitmap->format == 0) return std::nullopt;
  image.width = bitmap->size.width;
  image.height = bitmap->size.height;
  image.hot_x = meta.hotspot.x > 0 ? std::uint32_t(meta.hotspot.x) : 0;
  image.hot_y = meta.hotspot.y > 0 ? std::uint32_t(meta.hotspot.y) : 0;
  // An empty image is a different answer from none: note_cursor hides the cursor for it. A bitmap
  // larger than kCursorSide on a side ends here as well.
  if (bitmap->offset < sizeof(spa_meta_bitmap) || image.width == 0 || image.height == 0 ||
      image.width > kCursorSide || image.height > kCursorSide) {
    // A bitmap without data: the cursor is invisible.
    image = {};
    return image;
  }
  // A stride of zero or less is read as rows packed without padding.
  const std::size_t stride = bitmap->stride > 0 ? std::size_t(bitmap->stride) : std::size_t(image.width) * 4;
  // The last row counts without its padding. A 24x24 image with stride 128 needs 128 * 23 + 96 =
  // 3040 bytes after its offset, and all of them must lie inside the meta.
  const std::size_t end = meta.bitmap_offset + bitmap->offset + stride * (image.height - 1) + image.width * 4;
  if (end > meta_size) return std::nullopt;
  const auto* src = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
  image.rgba.resize(std::size_t(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = src + stride * y;
    std::uint8_t* out = image.rgba.data() + std::size_t(y) * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* px = row + std::size_t(x) * 4;
      std::uint8_t r, g, b, a;
      // The format names give the order of the bytes in memory; whichever it is, the output is
      // RGBA, which composite_cursor expects.
      switch (bitmap->format) {
        case SPA_VIDEO_FORMAT_RGBA: r = px[0], g = px[1], b = px[2], a = px[3]; break;
        case SPA_VIDEO_FORMAT_BGRA: b = px[0], g = px[1], r = px[2], a = px[3]; break;
        case SPA_VIDEO_FORMAT_ARGB: a = px[0], r = px[1], g = px[2], b = px[3]; break;
        case SPA_VIDEO_FORMAT_ABGR: a = px[0], b = px[1], g = px[2], r = px[3]; break;
        default: return std::nullopt;
      }
      out[0] = r, out[1] = g, out[2] = b, out[3] = a;
    }
  }
  return image;
}

// Where pictures differ from an earlier one; none when something between
// could not tell.
using Damage = std::optional<std::vector<PixelRect>>;

// Past this many rectangles the one around them all stands for them.
constexpr std::size_t kDamageKept = 32;

void add_damage(Damage& into, const PixelRect& r) {
  // Once unknown, damage stays unknown: adding a rectangle to it would claim that the rest of the
  // picture is unchanged.
  if (!into || r.width == 0 || r.height == 0) return;
  into->push_back(r);
  if (into->size() <= kDamageKept) return;
  // Reversed extremes, so the first rectangle sets all four edges. (0,0 10x10) and (100,50 20x20)
  // merge to 0,0 120x70: the result may cover unchanged pixels but does not miss a changed one.
  std::uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
  for (const auto& d : *into) {
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, d.x + d.width);
    bottom = std::max(bottom, d.y + d.height);
  }
  *into = {PixelRect{left, top, right - left, bottom - top}};
}

void add_damage(Damage& into, const Damage& more) {
  // One picture that cannot tell makes the whole sum unknown.
  if (!more) {
    into.reset();
    return;
  }
  for (const auto& r : *more) add_damage(into, r);
}

// A rectangle at a signed place, cut to a picture of `width` x `height`.
std::optional<PixelRect> clip(long x, long y, long w, long h, std::uint32_t width, std::uint32_t height) {
  // A rectangle at x -10 with width 50 keeps columns 0 to 39, so its width becomes 40 and does not
  // stay 50. None when nothing is left inside the picture.
  const long left = std::max(x, 0L), top = std::max(y, 0L);
  const long right = std::min(x + w, long(width)), bottom = std::min(y + h, long(height));
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelRect{std::uint32_t(left), std::uint32_t(top), std::uint32_t(right - left), std::uint32_t(bottom - top)};
}

// Our own read-only mapping of a buffer's memfd: it outlives the buffer's
// removal until the capture thread is done with what it lent from it.
struct Mapping {
  // The start of the whole mapping, which munmap needs; `data` lies further in by the buffer's map
  // offset.
  void* address = nullptr;
  std::size_t length = 0;
  const std::uint8_t* data = nullptr;  // where the buffer's data starts
  ~Mapping() {
    if (address) munmap(address, length);
  }
};

// What a lent frame reads, copied out of the buffer while it is ours.
struct Picture {
  const std::uint8_t* data = nullptr;
  // `maxsize` is the limit that lend checks offset, stride and size against before it reads a
  // pixel.
  std::uint32_t offset = 0, stride = 0, maxsize = 0;
  std::uint32_t width = 0, height = 0;
  const Mapping* mapping = nullptr;  // none: memory PipeWire owns
};

}  // namespace

struct PipeWireProvider::Impl {
  std::shared_ptr<portal::PortalDisplays> displays;
  rt::Clock* clock = nullptr;
  std::chrono::milliseconds dialog_timeout{};

  // Made once a session holds; rebuilt with a new session.
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  pw_registry* registry = nullptr;
  spa_hook registry_listener{};
  // The session generation the core was connected for; build connects again when the session has
  // moved on.
  std::uint64_t core_generation = 0;

  pw_stream* stream = nullptr;
  spa_hook stream_listener{};

  // Shared with the loop thread, under its lock.
  pw_buffer* newest = nullptr;
  // Where the pictures that came since the capture thread last took one
  // differ from that one: none after a new stream or format.
  Damage damage_since_taken;
  // Pictures that reached `newest` so far; the count when the capture thread
  // last took it, and when its last rest ended; its rest, woken by a new one.
  std::atomic<std::uint64_t> arrivals{0};
  std::uint64_t taken = 0;
  std::uint64_t noticed = 0;
  // Guards only `resting`. on_process takes it while the loop is locked, so code that holds it
  // must not wait for the loop's lock.
  std::mutex rest_mutex;
  std::shared_ptr<rt::detail::Waiter> resting;
  std::uint32_t width = 0, height = 0;
  std::atomic<bool> stopped{false};
  std::atomic<bool> core_failed{false};
  // The compositor's node of the stream went: its session cannot bring it back.
  std::atomic<bool> node_gone{false};
  // The stream as it was when built. next_frame compares it with the current one, and any
  // difference leads to a rebuild.
  portal::PortalStream built_stream;

  pw_buffer* lent = nullptr;  // the buffer `picture` reads, kept from the compositor
  // Mappings of removed buffers, freed once nothing lent from them is in use.
  std::vector<std::unique_ptr<Mapping>> retired;
  // Set on the loop thread when the buffer behind `picture` goes; the capture thread, which owns
  // `picture`, drops it in free_retired.
  bool lent_removed = false;
  // Buffers that frames handed out still read: kept from the compositor (and
  // their mappings alive) until those frames come back through recycle.
  struct Lend {
    pw_buffer* buffer = nullptr;  // none once the stream removed it
    // The address by which recycle finds the entry for a returned frame.
    const std::uint8_t* begin = nullptr;
    const Mapping* mapping = nullptr;
    // The same picture can be lent more than once, for example when only the cursor's place moved;
    // the buffer is free when this reaches 0.
    int count = 0;
  };
  std::vector<Lend> lends;

  // The capture thread's own.
  std::optional<Picture> picture;
  bool active = false;
  std::uint32_t display = 0;
  std::uint32_t fps = 0;
  std::optional<rt::TimePoint> last_rebuild;
  std::optional<std::uint32_t> sticky;
  std::optional<CursorLocus> cursor;
  std::optional<std::pair<double, double>> last_sample;
  // Set when the portal session fails to start. From then on next_frame returns it at once and
  // tries nothing more.
  std::optional<std::string> fatal;
  bool frame_wanted = false;
  // Where the cursor was drawn into the last frame handed; whether that
  // frame was not handed at all, so the next one cannot say what changed.
  std::optional<PixelRect> cursor_drawn;
  bool handed_unknown = false;
  // The storage of the last copied frame that came back, used again by lend to save an allocation.
  std::vector<std::uint8_t> spare;
  std::uint32_t builds = 0;

  ~Impl() {
    // The stream goes first: it lives on the core, and releasing it takes the lock of the loop
    // that release_core destroys.
    release_stream();
    release_core();
  }

  // --- loop thread ---

  static void on_core_error(void* self, std::uint32_t id, int, int res, const char* message) {
    auto* impl = static_cast<Impl*>(self);
    LOG_WARN("[PW] baglanti hatasi (id={}): {} ({})", id, message ? message : "", spa_strerror(res));
    // Any error stops the stream, but only one on the core itself makes build replace the
    // connection too.
    if (id == PW_ID_CORE) impl->core_failed = true;
    impl->stopped = true;
  }

  static void on_global_remove(void* self, std::uint32_t id) {
    auto* impl = static_cast<Impl*>(self);
    // The registry reports each object that goes away; only the node of the running stream
    // matters.
    if (impl->stream == nullptr || id != impl->built_stream.node_id) return;
    LOG_WARN("[PW] ekranin PipeWire dugumu kalkti (node={})", id);
    impl->node_gone = true;
    impl->stopped = true;
  }

  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* impl = static_cast<Impl*>(self);
    // UNCONNECTED counts as an end only when the stream was in another state before, since it is
    // also where a stream starts.
    if (state == PW_STREAM_STATE_ERROR ||
        (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)) {
      LOG_WARN("[PW] stream bitti: {} -> {}{}", pw_stream_state_as_string(old), pw_stream_state_as_string(state),
               error ? fmt::format(" ({})", error) : std::string());
      impl->stopped = true;
    }
  }

  static void on_param(void* self, std::uint32_t id, const spa_pod* param) {
    auto* impl = static_cast<Impl*>(self);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    impl->width = info.size.width;
    impl->height = info.size.height;
    impl->damage_since_taken.reset();
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[4];
    // Asks for 8 buffers, with 2 to 16 accepted, so that some remain for the compositor while
    // frames are lent. One block, as the code reads datas[0] alone; memfd or plain memory, the two
    // kinds data_of can reach.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // The smallest accepted size holds a position without a bitmap, so a compositor that offers
    // just that still matches.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(cursor_meta_size(384)), int(sizeof(spa_meta_cursor)),
                                 int(cursor_meta_size(kCursorSide)))));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * kDamageRegions), int(sizeof(spa_meta_region)),
                                 int(sizeof(spa_meta_region) * kDamageRegions))));
    pw_stream_update_params(impl->stream, params, 4);
  }

  void note_cursor(pw_buffer* b) {
    auto* meta = spa_buffer_find_meta(b->buffer, SPA_META_Cursor);
    if (!meta || meta->size < sizeof(spa_meta_cursor)) return;
    const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
    // A meta without a valid cursor says nothing, so the last known place and image stay.
    if (!spa_meta_cursor_is_valid(cursor)) return;
    displays->note_pointer(built_stream, cursor->position.x, cursor->position.y);
    // Three cases: an image with pixels is shown and kept; an empty one hides the cursor; no new
    // image shows the kept one, or hides the cursor when none has come yet.
    if (auto image = read_bitmap(*cursor, meta->size)) {
      displays->note_cursor_visible(!image->rgba.empty());
      if (!image->rgba.empty()) displays->note_cursor_image(std::move(*image));
    } else if (!displays->cursor_image()) {
      displays->note_cursor_visible(false);
    } else {
      displays->note_cursor_visible(true);
    }
  }

  // What a buffer shows: nothing (none), or a picture with where it differs
  // from the one before.
  std::optional<Damage> shown_by(pw_buffer* b) const {
    // The result has two levels. The outer none means no usable picture, and on_process returns
    // the buffer; an inner none means a picture whose changes are unknown.
    const spa_data& d = b->buffer->datas[0];
    if (data_of(b) == nullptr || d.chunk == nullptr || d.chunk->size == 0) return std::nullopt;
    if ((d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return std::nullopt;
    auto* damage = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage);
    if (!damage) return Damage();
    Damage regions = std::vector<PixelRect>();
    spa_meta_region* r;
    spa_meta_for_each(r, damage) {
      // The first invalid region ends the list.
      if (!spa_meta_region_is_valid(r)) break;
      const auto& g = r->region;
      if (auto cut = clip(g.position.x, g.position.y, long(g.size.width), long(g.size.height), width, height)) {
        add_damage(regions, *cut);
      }
    }
    // None listed (or none inside the picture): the compositor does not say.
    if (regions->empty()) return Damage();
    return regions;
  }

  static void on_add_buffer(void* self, pw_buffer* b) {
    (void)self;
    spa_data& d = b->buffer->datas[0];
    if (d.type != SPA_DATA_MemFd || d.fd < 0) return;
    auto mapping = std::make_unique<Mapping>();
    // The file is mapped from its start because mmap takes only page-aligned offsets. With
    // mapoffset 4096 and maxsize 8294400 the length is 8298496, and the data begins 4096 bytes in.
    mapping->length = std::size_t(d.mapoffset) + d.maxsize;
    void* address = mmap(nullptr, mapping->length, PROT_READ, MAP_SHARED, int(d.fd), 0);
    if (address == MAP_FAILED) {
      LOG_WARN("[PW] buffer eslenemedi: {}", std::strerror(errno));
      // `user_data` stays null, and data_of falls back to the pointer PipeWire gives, if there is
      // one.
      return;
    }
    mapping->address = address;
    mapping->data = static_cast<const std::uint8_t*>(address) + d.mapoffset;
    // The buffer now owns the mapping, until on_remove_buffer moves it into `retired`.
    b->user_data = mapping.release();
  }

  static void on_remove_buffer(void* self, pw_buffer* b) {
    auto* impl = static_cast<Impl*>(self);
    // The buffer is invalid once this returns, so each pointer to it must be cleared here; a later
    // give_back would otherwise queue a dead buffer.
    if (impl->newest == b) impl->newest = nullptr;
    if (impl->lent == b) {
      impl->lent = nullptr;
      impl->lent_removed = true;
    }
    for (auto& l : impl->lends) {
      if (l.buffer == b) l.buffer = nullptr;
    }
    // Not unmapped here, as a frame handed out may still be reading it; free_retired decides that
    // later.
    if (b->user_data) impl->retired.emplace_back(static_cast<Mapping*>(b->user_data));
    b->user_data = nullptr;
  }

  static const std::uint8_t* data_of(pw_buffer* b) {
    if (b->user_data) return static_cast<const Mapping*>(b->user_data)->data;
    return static_cast<const std::uint8_t*>(b->buffer->datas[0].data);
  }

  static void on_process(void* self) {
    auto* impl = static_cast<Impl*>(self);
    // Empties the queue and keeps only the last usable picture, so a slow capture thread skips
    // pictures and does not fall behind.
    while (pw_buffer* b = pw_stream_dequeue_buffer(impl->stream)) {
      // Comes before the test for a picture: a buffer without one can still bring a cursor move.
      impl->note_cursor(b);
      auto shown = impl->shown_by(b);
      if (!shown) {
        pw_stream_queue_buffer(impl->stream, b);
        continue;
      }
      // A picture the capture thread never takes still counts in the damage.
      if (impl->newest) pw_stream_queue_buffer(impl->stream, impl->newest);
      impl->newest = b;
      add_damage(impl->damage_since_taken, *shown);
      // Counted before the wake, so that the woken rest finds the new number and ends.
      ++impl->arrivals;
      std::lock_guard lock(impl->rest_mutex);
      if (impl->resting) impl->resting->wake();
    }
  }

  // --- capture thread ---

  // Under the loop's lock: a frame handed out still reads `b`.
  bool lent_out(const pw_buffer* b) const {
    return std::any_of(lends.begin(), lends.end(), [&](const Lend& l) { return l.buffer == b; });
  }

  // Under the loop's lock: `b` goes back to the compositor unless a frame
  // still reads it.
  void give_back(pw_buffer* b) {
    // A null `b` is a buffer the stream removed meanwhile. One that a frame still reads is left
    // out here and queued by recycle when the last such frame returns.
    if (b && stream && !lent_out(b)) pw_stream_queue_buffer(stream, b);
  }

  // Mappings of buffers removed since that no frame reads any more can go.
  void free_retired() {
    if (!loop) return;
    pw_thread_loop_lock(loop);
    // Collected under the lock but unmapped when the function returns, after the unlock and after
    // `picture` has let go of them.
    std::vector<std::unique_ptr<Mapping>> done;
    for (auto it = retired.begin(); it != retired.end();) {
      const bool read = std::any_of(lends.begin(), lends.end(), [&](const Lend& l) { return l.mapping == it->get(); });
      if (read) {
        ++it;
      } else {
        done.push_back(std::move(*it));
        it = retired.erase(it);
      }
    }
    const bool removed = std::exchange(lent_removed, false);
    pw_thread_loop_unlock(loop);
    // The numbers in `picture` describe a removed buffer, so the next frame must wait for a new
    // one.
    if (removed) picture.reset();
    for (const auto& m : done) {
      if (picture && picture->mapping == m.get()) picture.reset();
    }
  }

  void release_stream() {
    if (!stream) return;
    pw_thread_loop_lock(loop);
    // If a frame still reads this buffer it is not queued; destroying the stream then removes it,
    // and its mapping waits in `retired` for the frame to return.
    give_back(lent);
    if (newest) pw_stream_queue_buffer(stream, newest);
    lent = nullptr;
    newest = nullptr;
    // Destroying the stream removes its buffers, which retires our mappings
    // through the listener.
    pw_stream_disconnect(stream);
    pw_stream_destroy(stream);  // ends its listeners too
    stream = nullptr;
    pw_thread_loop_unlock(loop);
    // Dropped before free_retired, which may unmap the memory it points into.
    picture.reset();
    free_retired();
    active = false;
  }

  void release_core() {
    if (!loop) return;
    // Must be called without the loop's lock, since it waits for the thread to end. After it no
    // callback runs, so the rest needs no lock.
    pw_thread_loop_stop(loop);
    if (registry) {
      spa_hook_remove(&registry_listener);
      // The registry is a proxy on the core and must go before the core is disconnected.
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    // Last, as the context was made on this loop.
    pw_thread_loop_destroy(loop);
    loop = nullptr;
    context = nullptr;
    core = nullptr;
  }

  std::expected<void, std::string> connect_core(std::uint64_t generation) {
    release_core();
    // Until pw_context_connect_fd takes it, the descriptor is ours, so each early return below has
    // to close it.
    auto fd = displays->session()->open_pipewire_remote();
    if (!fd) return std::unexpected(fd.error());
    loop = pw_thread_loop_new("pipewire-capture", nullptr);
    if (!loop) {
      ::close(*fd);
      return std::unexpected(std::string("pw_thread_loop_new failed"));
    }
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context) {
      ::close(*fd);
      release_core();
      return std::unexpected(std::string("pw_context_new failed"));
    }
    if (pw_thread_loop_start(loop) < 0) {
      ::close(*fd);
      release_core();
      return std::unexpected(std::string("pw_thread_loop_start failed"));
    }
    // The loop thread is already running, so the core and its listeners are set up under the lock
    // to keep events from arriving halfway.
    pw_thread_loop_lock(loop);
    core = pw_context_connect_fd(context, *fd, nullptr, 0);  // takes the fd
    if (core) {
      // Static because the listener keeps a pointer to the table and does not copy it; `this` goes
      // along separately, so instances can share the table.
      static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = &Impl::on_core_error;
        return e;
      }();
      pw_core_add_listener(core, &core_listener, &events, this);
      // Needed only for on_global_remove, which is how the loss of the captured node is noticed.
      registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
      if (registry) {
        static const pw_registry_events registry_events = [] {
          pw_registry_events e{};
          e.version = PW_VERSION_REGISTRY_EVENTS;
          e.global_remove = &Impl::on_global_remove;
          return e;
        }();
        pw_registry_add_listener(registry, &registry_listener, &registry_events, this);
      }
    }
    pw_thread_loop_unlock(loop);
    if (!core) {
      release_core();
      return std::unexpected(std::string("pw_context_connect_fd failed"));
    }
    core_failed = false;
    core_generation = generation;
    return {};
  }

  std::expected<void, std::string> build(const portal::PortalStream& target, std::uint32_t rate) {
    // Comes before connect_core, which may destroy the core under the old stream.
    release_stream();
    const std::uint64_t generation = displays->session()->generation();
    // A rebuild within the same session keeps the core; a failed connection or a new session
    // generation replaces it.
    if (!core || core_failed || core_generation != generation) {
      if (auto connected = connect_core(generation); !connected) return connected;
    }
    pw_thread_loop_lock(loop);
    built_stream = target;
    // Zero until on_param reports the agreed format; lend refuses a picture of that size.
    width = 0;
    height = 0;
    damage_since_taken.reset();
    // Cleared only after release_stream, because disconnecting the old stream can itself report an
    // end through on_state.
    stopped = false;
    node_gone = false;
    stream = pw_stream_new(core, "talvenor-capture",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) {
      pw_thread_loop_unlock(loop);
      return std::unexpected(std::string("pw_stream_new failed"));
    }
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &Impl::on_state;
      e.param_changed = &Impl::on_param;
      e.process = &Impl::on_process;
      e.add_buffer = &Impl::on_add_buffer;
      e.remove_buffer = &Impl::on_remove_buffer;
      return e;
    }();
    pw_stream_add_listener(stream, &stream_listener, &events, this);
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_rectangle size{std::max(1u, target.width), std::max(1u, target.height)};
    const spa_rectangle min_size{1, 1}, max_size{16384, 16384};
    const spa_fraction framerate{rate, 1}, min_rate{0, 1}, max_rate{rate, 1};
    const spa_pod* params[1];
    // Both formats have 4 bytes a pixel with blue first, which lend and composite_cursor rely on.
    // The frame rate 0/1 stands for a variable rate, with `rate` as its upper limit.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &min_size, &max_size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&min_rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&framerate, &min_rate, &max_rate)));
    // Without the RT_PROCESS flag on_process runs on the loop thread, under the same lock as the
    // other callbacks; that is what lets it change `newest` and the damage. With the flag, that
    // sharing would break.
    const int connected = pw_stream_connect(
        stream, PW_DIRECTION_INPUT, target.node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
    pw_thread_loop_unlock(loop);
    if (connected < 0) {
      // `stream` is already set here, so the half-made stream must be torn down before the error
      // is returned.
      release_stream();
      return std::unexpected(fmt::format("pw_stream_connect: {}", spa_strerror(connected)));
    }
    ++builds;
    return {};
  }

  std::optional<CursorLocus> locus_of(const portal::PortalStream& s, std::pair<double, double> global) const {
    // Clamps the global pointer to the stream and makes it local: with the stream at x 1920, a
    // pointer at 2000 gives 80. None for a stream without a size.
    if (s.width < 1 || s.height < 1) return std::nullopt;
    const auto [x, y] = DisplayRect{double(s.x), double(s.y), double(s.width), double(s.height)}.clamp(global.first,
                                                                                                        global.second);
    return CursorLocus{x - s.x, y - s.y, double(s.width), double(s.height), display_id_of_stream(s)};
  }

  static std::uint32_t display_id_of_stream(const portal::PortalStream& s) { return portal::display_id_of(s.stable_id); }

  // Under the loop's lock: what a lend of `b` reads.
  Picture picture_of(pw_buffer* b) const {
    const spa_data& d = b->buffer->datas[0];
    Picture p;
    p.data = data_of(b);
    p.offset = d.chunk->offset;
    // A missing stride is taken as packed rows of 4 bytes a pixel.
    p.stride = d.chunk->stride > 0 ? std::uint32_t(d.chunk->stride) : width * 4;
    p.maxsize = d.maxsize;
    p.width = width;
    p.height = height;
    p.mapping = static_cast<const Mapping*>(b->user_data);
    return p;
  }

  // `damage`: where the picture differs from the one the last lend read.
  FrameResult lend(const CaptureConfig& config, Damage damage) {
    const Picture& p = *picture;
    const std::uint32_t w = p.width, h = p.height, stride = p.stride;
    // The last row needs no padding: 1920x1080 with stride 7808 takes 7808 * 1079 + 7680 = 8432512
    // bytes.
    const std::size_t needed = std::size_t(stride) * (h ? h - 1 : 0) + std::size_t(w) * 4;
    if (w == 0 || h == 0 || stride < w * 4 || p.offset + needed > p.maxsize) {
      // The damage taken with this picture is lost with it, so the next frame must say that its
      // changes are unknown.
      handed_unknown = true;
      return std::unexpected(fmt::format("pipewire buffer kisa: {}x{} stride={} size={}", w, h, stride, p.maxsize));
    }
    const auto* base = p.data + p.offset;
    BgraFrame frame;
    frame.stride = stride;
    frame.width = w;
    frame.height = h;
    // Picture pixels per point of the display: 3840 pixels over 1920 points give 2.
    frame.scale = built_stream.width > 0 ? double(w) / built_stream.width : 1.0;
    // The cursor drawn into the frame before is gone from this one unless
    // it is drawn again.
    if (cursor_drawn) add_damage(damage, *cursor_drawn);
    if (std::exchange(handed_unknown, false)) damage.reset();
    cursor_drawn.reset();
    const auto image = displays->cursor_image();
    // Drawn here only when a cursor is wanted, the host does not draw it, and the session sends it
    // as metadata apart from the picture.
    const bool cursor = config.show_cursor && !config.host_draws_cursor && image && displays->cursor_visible() &&
                        displays->session()->cursor_as_metadata();
    // Memory PipeWire owns goes with its stream: only our own mapping is lent.
    if (cursor || p.mapping == nullptr) {
      // The compositor's buffer is read-only to us: the cursor goes on a copy.
      frame.bytes = std::move(spare);
      frame.bytes.assign(base, base + needed);
      // The copy stops after the last row's pixels; this adds its padding, so the frame holds full
      // rows of `stride` bytes.
      frame.bytes.resize(std::size_t(stride) * h);
      if (!cursor) {
        frame.damage = std::move(damage);
        return frame;
      }
      const auto [px, py] = displays->pointer();
      const double s = frame.scale;
      // From points to pixels, then back by the hotspot, which is in image pixels already. Pointer
      // 110, stream at 100, scale 2 and hotspot 4 give 20 - 4 = 16.
      const int left = int(std::lround((px - built_stream.x) * s)) - int(image->hot_x);
      const int top = int(std::lround((py - built_stream.y) * s)) - int(image->hot_y);
      composite_cursor(frame.bytes.data(), stride, w, h, *image, left, top);
      // Remembered so that the next frame counts this place as changed, where the cursor must
      // vanish; none when it lies wholly outside.
      cursor_drawn = clip(left, top, long(image->width), long(image->height), w, h);
      if (cursor_drawn) add_damage(damage, *cursor_drawn);
      frame.damage = std::move(damage);
      return frame;
    }
    frame.lent = std::span<const std::uint8_t>(base, needed);
    frame.damage = std::move(damage);
    pw_thread_loop_lock(loop);
    // A second lend of the same picture raises the count of its entry, so the buffer goes back
    // only after both frames have returned.
    auto it = std::find_if(lends.begin(), lends.end(), [&](const Lend& l) { return l.begin == base; });
    if (it == lends.end()) {
      lends.push_back({lent, base, p.mapping, 1});
    } else {
      ++it->count;
    }
    pw_thread_loop_unlock(loop);
    return frame;
  }
};

PipeWireProvider::PipeWireProvider(std::shared_ptr<portal::PortalDisplays> displays, rt::Clock& clock,
                                   std::chrono::milliseconds dialog_timeout)
    : impl_(std::make_unique<Impl>()) {
  // PipeWire must be initialised before any other call to it.
  pw_init(nullptr, nullptr);
  impl_->displays = std::move(displays);
  // Kept as a plain pointer: the caller's clock must outlive the provider.
  impl_->clock = &clock;
  impl_->dialog_timeout = dialog_timeout;
}

PipeWireProvider::~PipeWireProvider() = default;

FrameResult PipeWireProvider::next_frame(const CaptureConfig& config, const CaptureMode& mode) {
  auto& m = *impl_;
  if (m.fatal) return std::unexpected(*m.fatal);
  auto session = m.displays->session();
  // The exchange clears the flag, so one lost node closes the session once.
  if (m.node_gone.exchange(false)) {
    // A monitor, the compositor or the user's revocation took the stream: a
    // fresh session asks again (on a portal that cannot persist, its dialog).
    LOG_WARN("[PW] yakalanan ekranin stream'i bitti; portal oturumu yeniden kuruluyor");
    m.release_stream();
    session->close();
  }
  if (auto started = session->ensure_started(m.dialog_timeout); !started) {
    m.fatal = started.error();
    return std::unexpected(started.error());
  }
  // May also warp the pointer and updates `sticky`; the target need not have a stream, hence the
  // fallback to the main display.
  const auto target = follow_cursor(*m.displays, mode, m.sticky);
  auto stream = m.displays->stream_of(target.display);
  if (!stream) stream = m.displays->stream_of(m.displays->main_display());
  if (!stream) return std::unexpected(std::string("display bulunamadi"));
  // A rate of 0 would be no usable upper limit for the stream, so it becomes 1.
  const std::uint32_t fps = config.fps == 0 ? 1 : config.fps;
  const std::uint32_t id = portal::display_id_of(stream->stable_id);

  // Any change of display, rate, session or stream layout forces a rebuild, as does a stream that
  // ended or was released.
  const bool reuse = m.active && !m.stopped && m.core_generation == session->generation() && id == m.display &&
                     fps == m.fps && *stream == m.built_stream;
  if (!reuse) {
    const auto now = m.clock->now();
    if (m.last_rebuild && now - *m.last_rebuild < kRebuildCooldown) {
      return std::unexpected(std::string(kRecreateCooldown));
    }
    // Set before the attempt, so a failing build is not repeated on each call. After one at 0 ms,
    // a call at 100 ms gets the cooldown error and one at 250 ms builds.
    m.last_rebuild = now;
    if (m.stopped && m.active) {
      // The compositor ended the stream: its session may be gone with it.
      LOG_WARN("[PW] stream durdu, yeniden kuruluyor (display={})", m.display);
    }
    if (auto built = m.build(*stream, fps); !built) {
      m.active = false;
      return std::unexpected("PipeWire stream kurulamadi: " + built.error());
    }
    m.active = true;
    m.display = id;
    m.fps = fps;
    // Both belong to the old stream; an empty `last_sample` also counts as a move further down.
    m.cursor.reset();
    m.last_sample.reset();
    LOG_INFO("[PW] stream baslatildi: display={}, node={}, {}x{} @{}fps, imlec={}", id, stream->node_id,
             stream->width, stream->height, fps, session->cursor_as_metadata() ? "metadata" : "goruntude");
  }

  // Must run before `picture` is used, as it drops one whose buffer was removed since the last
  // call.
  m.free_retired();
  pw_thread_loop_lock(m.loop);
  pw_buffer* fresh = std::exchange(m.newest, nullptr);
  // Includes pictures that were replaced before being taken, so has_new_picture does not report
  // those again.
  m.taken = m.arrivals;
  // An empty list says that nothing changed, which fits a picture lent again; none would say that
  // the changes are unknown.
  Damage damage = std::vector<PixelRect>();
  if (fresh) {
    // The old buffer is released only now that a newer one replaces it, so the last picture can be
    // lent again while the screen stands still.
    m.give_back(m.lent);
    m.lent = fresh;
    m.picture = m.picture_of(fresh);
    // Starts again from an empty list: damage is unknown for the first picture after a build, and
    // known from then on if the compositor reports it.
    damage = std::exchange(m.damage_since_taken, std::vector<PixelRect>());
  }
  pw_thread_loop_unlock(m.loop);

  const auto pointer = m.displays->pointer();
  if (fresh) {
    m.frame_wanted = false;
    m.last_sample = pointer;
    m.cursor = m.locus_of(m.built_stream, pointer);
    return m.lend(config, std::move(damage));
  }
  if (!m.picture) return std::unexpected(std::string(kNoFrame));
  // Moves under one point on both axes are ignored, so jitter does not produce frames.
  const bool moved = !m.last_sample || std::abs(pointer.first - m.last_sample->first) >= 1.0 ||
                     std::abs(pointer.second - m.last_sample->second) >= 1.0;
  const bool cursor_in_video = config.show_cursor && !config.host_draws_cursor && session->cursor_as_metadata();
  // Without a new picture a frame goes out only if it was asked for, or if the pointer moved and
  // someone shows the cursor apart from the picture.
  if (m.frame_wanted || (moved && (config.host_draws_cursor || cursor_in_video))) {
    m.frame_wanted = false;
    m.last_sample = pointer;
    m.cursor = m.locus_of(m.built_stream, pointer);
    // The same picture again: only a cursor drawn into it can differ.
    return m.lend(config, std::move(damage));
  }
  return std::unexpected(std::string(kNoFrame));
}

void PipeWireProvider::force_recreate() {
  LOG_WARN("[PW] force_recreate: stream yeniden kurulacak");
  // This clears `active`, so the next next_frame builds a new stream, still subject to the
  // cooldown; the core and the portal session are kept.
  impl_->release_stream();
}

std::uint32_t PipeWireProvider::captured_display() const { return impl_->active ? impl_->display : 0; }

std::optional<CursorLocus> PipeWireProvider::frame_cursor() const { return impl_->cursor; }

void PipeWireProvider::recycle(HwFrame&& frame) {
  auto* bgra = std::get_if<BgraFrame>(&frame);
  if (bgra == nullptr) return;
  auto& m = *impl_;
  if (!bgra->lent.empty()) {
    // Without a loop there is no loop thread to share `lends` with, so no lock is needed.
    if (m.loop) pw_thread_loop_lock(m.loop);
    auto it = std::find_if(m.lends.begin(), m.lends.end(),
                           [&](const Impl::Lend& l) { return l.begin == bgra->lent.data(); });
    if (it != m.lends.end() && --it->count == 0) {
      pw_buffer* buffer = it->buffer;
      // Erased before give_back, which would otherwise find the entry and keep the buffer.
      m.lends.erase(it);
      // The buffer of the current picture stays with us, as it may be lent again; next_frame gives
      // it back when a newer one comes.
      if (buffer != m.lent) m.give_back(buffer);
    }
    if (m.loop) pw_thread_loop_unlock(m.loop);
    return;
  }
  // Frames that were copied hold no buffer; only their storage is worth keeping.
  if (!bgra->bytes.empty()) m.spare = std::move(bgra->bytes);
}

// Makes the next next_frame lend the held picture even if nothing changed.
void PipeWireProvider::request_frame() { impl_->frame_wanted = true; }

void PipeWireProvider::rest(rt::Duration longest, rt::Clock& clock) {
  auto& m = *impl_;
  const auto deadline = clock.now() + longest;
  auto waiter = std::make_shared<rt::detail::Waiter>();
  {
    // Published before `arrivals` is read below: a picture that comes in between either finds the
    // waiter or is seen in the count, so its wake is not lost.
    std::lock_guard lock(m.rest_mutex);
    m.resting = waiter;
  }
  // A picture newer than the one the last cycle took ends the rest, unless
  // an earlier rest already ended for it (its cycle was not due: the rest
  // then lasts until the tick).
  const std::uint64_t known = std::max(m.taken, m.noticed);
  while (m.arrivals.load() == known && clock.now() < deadline) {
    clock.block_until(waiter, deadline);
    // Readied for another round, since the loop checks the count and the clock again after each
    // wake.
    waiter->reset();
  }
  m.noticed = m.arrivals.load();
  std::lock_guard lock(m.rest_mutex);
  m.resting.reset();
}

// Compares with `taken` and not `noticed`: a picture that merely ended a rest still counts as new.
bool PipeWireProvider::has_new_picture() const { return impl_->arrivals.load() != impl_->taken; }

std::optional<std::string> PipeWireProvider::stop_reason() const { return impl_->fatal; }

std::uint32_t PipeWireProvider::builds() const { return impl_->builds; }

}  // namespace talvenor::capture::pipewire
