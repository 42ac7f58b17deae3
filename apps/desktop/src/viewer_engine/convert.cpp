/*
 * Turns decoded 4:2:0 pictures into BGRA rows with libswscale and puts them into shared memory
 * slots. create allocates the ring and hands it to a ShmConverter, whose render begins a write on
 * one slot, lets Scaler::draw fill it and ends the write. draw checks the picture and the target,
 * finds or builds a context for their sizes, filter and colour range, then wraps both buffers in
 * borrowed frames for one sws_scale_frame call. draw changes the context cache and the two frame
 * shells without a lock, so a Scaler serves one caller at a time.
 */
#include "viewer_engine/convert.h"

#include "talvenor/log/log.h"
#include "talvenor/shm/surface.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <thread>

TLOG_TARGET("talvenor_desktop::viewer_engine::convert");

namespace talvenor::viewer_engine::convert {

namespace {

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The memory behind these buffers belongs to someone else (the decoder's
// picture held by the caller, a ring slot): the reference only lets
// libswscale take the frame without copying it.
void no_free(void*, std::uint8_t*) {}

// hardware_concurrency may report 0 when the count is unknown; the clamp makes that 1 and holds
// larger machines to 4, so 16 cores still give 4.
int worker_threads() { return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4)); }

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// What a context's tables depend on. Draws with equal keys share a context, so a new setting in
// make_context that varies per picture has to join the key, or a cached context would go on using
// the old value.
struct Key {
  std::uint32_t sw, sh, dw, dh;
  filter::Filter filter;
  bool full_range_bt601;
  bool operator==(const Key&) const = default;
};

// The context is a plain pointer: whoever drops an entry frees it first, as the eviction in draw
// and ~Cache do.
struct Entry {
  Key key;
  SwsContext* ctx;
};

constexpr std::size_t kCacheEntries = 4;

// The options must be set before sws_init_context, which builds the filters from them. The caller
// owns the returned context; after a failed init it is freed here.
std::expected<SwsContext*, std::string> make_context(const Key& k) {
  SwsContext* c = sws_alloc_context();
  if (!c) return std::unexpected(std::string("sws: Cannot allocate memory"));
  // Scaled: accurate rounding, or flat colours drift by a few levels through
  // the long Lanczos filters. At 1:1 the key's filter is bilinear, and
  // libswscale takes its unscaled SIMD path.
  const bool scaled = k.sw != k.dw || k.sh != k.dh;
  const int flags = (k.filter == filter::Filter::Lanczos ? SWS_LANCZOS : SWS_BILINEAR) | (scaled ? SWS_ACCURATE_RND : 0);
  av_opt_set_int(c, "srcw", k.sw, 0);
  av_opt_set_int(c, "srch", k.sh, 0);
  av_opt_set_int(c, "dstw", k.dw, 0);
  av_opt_set_int(c, "dsth", k.dh, 0);
  av_opt_set_int(c, "src_format", AV_PIX_FMT_YUV420P, 0);
  av_opt_set_int(c, "dst_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(c, "sws_flags", flags, 0);
  av_opt_set_int(c, "param0", 3, 0);  // Lanczos-3
  av_opt_set_int(c, "src_range", k.full_range_bt601 ? 1 : 0, 0);
  av_opt_set_int(c, "dst_range", 1, 0);
  // Chroma samples sit between their luma samples on both axes.
  av_opt_set_int(c, "src_h_chr_pos", 128, 0);
  av_opt_set_int(c, "src_v_chr_pos", 128, 0);
  // Slice threads live as long as the context, not one start per frame.
  av_opt_set_int(c, "threads", worker_threads(), 0);
  if (const int rc = sws_init_context(c, nullptr, nullptr); rc < 0) {
    sws_freeContext(c);
    return std::unexpected("sws: " + av_text(rc));
  }
  // The matrix follows the same flag as the source range: BT.601 for full range, BT.709 for
  // limited. The output range is full in both cases. The last three values are neutral: brightness
  // 0, contrast and saturation 1 << 16, which is 1.0 in 16.16 fixed point.
  const int* matrix = sws_getCoefficients(k.full_range_bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709);
  sws_setColorspaceDetails(c, matrix, k.full_range_bt601 ? 1 : 0, matrix, 1, 0, 1 << 16, 1 << 16);
  return c;
}

}  // namespace

// The two frames are shells that each draw fills and empties again, which spares an allocation per
// picture. Allocating them can fail, so draw checks both before use.
struct Scaler::Cache {
  std::vector<Entry> entries;  // most recently used first
  FramePtr src{av_frame_alloc()}, dst{av_frame_alloc()};

  ~Cache() {
    for (auto& e : entries) sws_freeContext(e.ctx);
  }
};

Scaler::Scaler() : cache_(std::make_unique<Cache>()) {}
Scaler::~Scaler() = default;

bool planes_fit(const decoder::DecodedFrame& p) {
  if (p.width == 0 || p.height == 0) return false;
  // Chroma sizes round up, and the last row needs its samples but not its padding. For 5x3 with a
  // luma stride of 8, y needs 8 * 2 + 5 = 21 bytes, and each chroma plane has 2 rows of 3 samples.
  const std::size_t cw = (std::size_t(p.width) + 1) / 2, ch = (std::size_t(p.height) + 1) / 2;
  return p.y_stride >= p.width && p.uv_stride >= cw && p.y.data() && p.u.data() && p.v.data() &&
         p.y.size() >= std::size_t(p.y_stride) * (p.height - 1) + p.width &&
         p.u.size() >= std::size_t(p.uv_stride) * (ch - 1) + cw && p.v.size() >= std::size_t(p.uv_stride) * (ch - 1) + cw;
}

std::expected<void, std::string> Scaler::draw(const decoder::DecodedFrame& p, std::uint8_t* bgra, std::uint32_t W,
                                              std::uint32_t H, std::uint32_t stride, filter::Filter f) {
  if (!planes_fit(p)) return std::unexpected(fmt::format("gecersiz kare {}x{}", p.width, p.height));
  // The stride is compared in 64 bits because W * 4 can wrap in 32. The INT32_MAX / 4 bounds keep
  // a row of four-byte pixels within the int that libswscale works with.
  if (W == 0 || H == 0 || stride < std::uint64_t(W) * 4 || W > INT32_MAX / 4 || p.width > INT32_MAX / 4) {
    return std::unexpected(fmt::format("gecersiz hedef {}x{}", W, H));
  }
  auto& cache = *cache_;
  if (!cache.src || !cache.dst) return std::unexpected(std::string("sws: Cannot allocate memory"));
  // A picture of the ring's own size needs no filter: one pass, whichever.
  const bool same = W == p.width && H == p.height;
  // At equal sizes the asked filter is left out of the key, so switching between Lanczos and
  // bilinear does not build a second context there.
  const Key key{p.width, p.height, W, H, same ? filter::Filter::Bilinear : f, p.full_range_bt601};
  auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const Entry& e) { return e.key == key; });
  if (it == cache.entries.end()) {
    // The new context is built before the old one is evicted, so a failure leaves the cache as it
    // was. In a full cache the last entry, the least recently used, makes room.
    auto made = make_context(key);
    if (!made) return std::unexpected(made.error());
    ++built_;
    if (cache.entries.size() >= kCacheEntries) {
      sws_freeContext(cache.entries.back().ctx);
      cache.entries.pop_back();
    }
    cache.entries.insert(cache.entries.begin(), Entry{key, *made});
    it = cache.entries.begin();
  } else if (it != cache.entries.begin()) {
    // Moves the hit to the front and keeps the order of the others: with A, B, C and a hit on C
    // the list becomes C, A, B. Eviction from the back relies on this order.
    std::rotate(cache.entries.begin(), it, it + 1);
    it = cache.entries.begin();
  }

  AVFrame* src = cache.src.get();
  AVFrame* dst = cache.dst.get();
  src->format = AV_PIX_FMT_YUV420P;
  src->width = static_cast<int>(p.width);
  src->height = static_cast<int>(p.height);
  src->data[0] = const_cast<std::uint8_t*>(p.y.data());
  src->data[1] = const_cast<std::uint8_t*>(p.u.data());
  src->data[2] = const_cast<std::uint8_t*>(p.v.data());
  src->linesize[0] = static_cast<int>(p.y_stride);
  src->linesize[1] = src->linesize[2] = static_cast<int>(p.uv_stride);
  src->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(p.y.data()), p.y.size(), no_free, nullptr, AV_BUFFER_FLAG_READONLY);
  dst->format = AV_PIX_FMT_BGRA;
  dst->width = static_cast<int>(W);
  dst->height = static_cast<int>(H);
  dst->data[0] = bgra;
  dst->linesize[0] = static_cast<int>(stride);
  // Without a buffer of its own the destination frame would get a newly allocated one from
  // libswscale, and the picture would not land in `bgra`.
  dst->buf[0] = av_buffer_create(bgra, std::size_t(stride) * H, no_free, nullptr, 0);
  // This value stands when either av_buffer_create failed, so that case is reported as out of
  // memory without touching the context.
  int rc = AVERROR(ENOMEM);
  if (src->buf[0] && dst->buf[0]) rc = sws_scale_frame(it->ctx, dst, src);
  // Unreferencing also resets the fields, so the shells are blank for the next draw and keep no
  // pointer to the caller's memory. It runs on failure too.
  av_frame_unref(src);
  av_frame_unref(dst);
  if (rc < 0) return std::unexpected("sws: " + av_text(rc));
  return {};
}

namespace {

class ShmConverter final : public Converter {
 public:
  ShmConverter(std::uint32_t w, std::uint32_t h, std::vector<shm::Surface> slots)
      : width_(w), height_(h), slots_(std::move(slots)) {}

  std::pair<std::uint32_t, std::uint32_t> size() const override { return {width_, height_}; }
  std::vector<std::uint64_t> slot_handles() const override {
    std::vector<std::uint64_t> out;
    for (const auto& s : slots_) out.push_back(s.id());
    return out;
  }
  std::vector<SlotRecord> slot_records() const override {
    std::vector<SlotRecord> out;
    for (const auto& s : slots_) out.push_back({s.id(), s.width(), s.height(), s.stride()});
    return out;
  }
  std::vector<int> slot_fds() const override {
    std::vector<int> out;
    for (const auto& s : slots_) out.push_back(s.fd());
    return out;
  }

  std::expected<std::chrono::nanoseconds, std::string> render(const FrameData& frame, std::size_t slot,
                                                              filter::Filter f) override {
    if (slot >= slots_.size()) return std::unexpected(fmt::format("yuva {} yok", slot));
    auto& s = slots_[slot];
    // The window may still be copying this slot out (it fell a ring behind):
    // wait for it, briefly, and keep that wait out of the render time the
    // filter governor judges.
    if (!s.begin_write(std::chrono::milliseconds(50)) && ++stuck_ <= 3) {
      // Only the first three time-outs over the converter's life are logged; the count goes on,
      // and the draw below runs after a time-out as well.
      LOG_WARN("[ViewerEngine] yuva {} okuyucusu birakmadi, yine de yaziliyor", slot);
    }
    const auto start = std::chrono::steady_clock::now();
    auto drawn = scaler_.draw(frame.picture, s.data(), width_, height_, s.stride(), f);
    // Comes before the result is checked, so a failed draw does not leave the write open.
    s.end_write();
    if (!drawn) return std::unexpected(drawn.error());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  }

 private:
  std::uint32_t width_, height_;
  std::vector<shm::Surface> slots_;
  Scaler scaler_;
  std::uint64_t stuck_ = 0;
};

}  // namespace

// Gives all slots the same size. The first surface that fails ends the call, and those already in
// the ring are destroyed with it. With 0 slots the converter is made, but render refuses each
// index.
std::expected<std::unique_ptr<Converter>, std::string> create(std::uint32_t width, std::uint32_t height,
                                                              std::size_t slots) {
  LOG_INFO("[ViewerEngine] donusum cihazi: {} ({}) backend={}", "libswscale", "Cpu", "memfd");
  std::vector<shm::Surface> ring;
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < slots; ++i) {
    auto s = shm::Surface::create(width, height);
    if (!s) return std::unexpected("IOSurfaceCreate basarisiz: " + s.error());
    ids.push_back(s->id());
    ring.push_back(std::move(*s));
  }
  LOG_INFO("[ViewerEngine] {} IOSurface hazir {}x{} id={}", slots, width, height, fmt::format("{}", ids));
  return std::make_unique<ShmConverter>(width, height, std::move(ring));
}

}  // namespace talvenor::viewer_engine::convert
