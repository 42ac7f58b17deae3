#include "viewer_engine/convert.h"

#include "talvenor/log/log.h"
#include "talvenor/shm/surface.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <thread>

TLOG_TARGET("talvenor_desktop::viewer_engine::convert");

namespace talvenor::viewer_engine::convert {

namespace {

float lanczos3(float t) {
  const float a = std::fabs(t);
  if (a < 0.001f) return 1.0f;
  if (a >= 3.0f) return 0.0f;
  const float p = 3.14159265f * t;
  return 3.0f * std::sin(p) * std::sin(p / 3.0f) / (p * p);
}

// Six taps along one axis for each output position.
struct Taps {
  std::vector<std::int32_t> index;  // 6 per position
  std::vector<float> weight;        // 6 per position, normalised
};

Taps lanczos_taps(std::uint32_t out, std::uint32_t in) {
  Taps t;
  t.index.resize(std::size_t(out) * 6);
  t.weight.resize(std::size_t(out) * 6);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float tc = (float(o) + 0.5f) / float(out);
    const float c = tc * float(in) - 0.5f;
    const float i = std::floor(c);
    const float f = c - i;
    float sum = 0;
    for (int d = -2; d <= 3; ++d) {
      const float w = lanczos3(float(d) - f);
      const auto idx = std::clamp<std::int64_t>(std::int64_t(i) + d, 0, std::int64_t(in) - 1);
      t.index[std::size_t(o) * 6 + std::size_t(d + 2)] = static_cast<std::int32_t>(idx);
      t.weight[std::size_t(o) * 6 + std::size_t(d + 2)] = w;
      sum += w;
    }
    if (sum > 0) {
      for (int k = 0; k < 6; ++k) t.weight[std::size_t(o) * 6 + std::size_t(k)] /= sum;
    }
  }
  return t;
}

// Clamp-to-edge linear sampling positions along one axis.
struct Linear {
  std::vector<std::int32_t> i0, i1;
  std::vector<float> frac;
};

Linear linear_taps(std::uint32_t out, std::uint32_t in) {
  Linear l;
  l.i0.resize(out);
  l.i1.resize(out);
  l.frac.resize(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float s = (float(o) + 0.5f) / float(out) * float(in) - 0.5f;
    const float base = std::floor(s);
    l.frac[o] = s - base;
    l.i0[o] = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(base), 0, std::int64_t(in) - 1));
    l.i1[o] = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(base) + 1, 0, std::int64_t(in) - 1));
  }
  return l;
}

inline std::uint8_t unorm(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

inline void store_bgra(std::uint8_t* px, float luma, float cb, float cr) {
  const float y = (luma - 0.0627451f) * 1.16438356f;
  const float u = cb - 0.5f;
  const float v = cr - 0.5f;
  px[2] = unorm(y + 1.79274107f * v);
  px[1] = unorm(y - 0.21324861f * u - 0.53290933f * v);
  px[0] = unorm(y + 2.11240179f * u);
  px[3] = 255;
}

struct Plan {
  const decoder::DecodedFrame& p;
  std::uint32_t W, H, cw, ch;
  Linear lx, ly, cx, cy;
  Taps hx, vy;
  bool lanczos;
};

void rows(const Plan& plan, std::uint8_t* bgra, std::uint32_t stride, std::vector<float>& mid, std::uint32_t y_begin,
          std::uint32_t y_end) {
  const auto& p = plan.p;
  constexpr float k = 1.0f / 255.0f;
  for (std::uint32_t y = y_begin; y < y_end; ++y) {
    std::uint8_t* row = bgra + std::size_t(y) * stride;
    const std::uint8_t* u0 = p.u.data() + std::size_t(plan.cy.i0[y]) * p.uv_stride;
    const std::uint8_t* u1 = p.u.data() + std::size_t(plan.cy.i1[y]) * p.uv_stride;
    const std::uint8_t* v0 = p.v.data() + std::size_t(plan.cy.i0[y]) * p.uv_stride;
    const std::uint8_t* v1 = p.v.data() + std::size_t(plan.cy.i1[y]) * p.uv_stride;
    const float cfy = plan.cy.frac[y];
    const std::uint8_t* l0 = p.y.data() + std::size_t(plan.ly.i0[y]) * p.y_stride;
    const std::uint8_t* l1 = p.y.data() + std::size_t(plan.ly.i1[y]) * p.y_stride;
    const float lfy = plan.ly.frac[y];
    const std::int32_t* vi = plan.lanczos ? &plan.vy.index[std::size_t(y) * 6] : nullptr;
    const float* vw = plan.lanczos ? &plan.vy.weight[std::size_t(y) * 6] : nullptr;
    for (std::uint32_t x = 0; x < plan.W; ++x) {
      float luma;
      if (plan.lanczos) {
        luma = 0;
        for (int t = 0; t < 6; ++t) luma += mid[std::size_t(vi[t]) * plan.W + x] * vw[t];
      } else {
        const auto a = std::size_t(plan.lx.i0[x]), b = std::size_t(plan.lx.i1[x]);
        const float fx = plan.lx.frac[x];
        const float top = float(l0[a]) + (float(l0[b]) - float(l0[a])) * fx;
        const float bot = float(l1[a]) + (float(l1[b]) - float(l1[a])) * fx;
        luma = (top + (bot - top) * lfy) * k;
      }
      const auto a = std::size_t(plan.cx.i0[x]), b = std::size_t(plan.cx.i1[x]);
      const float fx = plan.cx.frac[x];
      const float ut = float(u0[a]) + (float(u0[b]) - float(u0[a])) * fx;
      const float ub = float(u1[a]) + (float(u1[b]) - float(u1[a])) * fx;
      const float vt = float(v0[a]) + (float(v0[b]) - float(v0[a])) * fx;
      const float vb = float(v1[a]) + (float(v1[b]) - float(v1[a])) * fx;
      store_bgra(row + std::size_t(x) * 4, luma, (ut + (ub - ut) * cfy) * k, (vt + (vb - vt) * cfy) * k);
    }
  }
}

void horizontal(const Plan& plan, std::vector<float>& mid, std::uint32_t r_begin, std::uint32_t r_end) {
  const auto& p = plan.p;
  constexpr float k = 1.0f / 255.0f;
  for (std::uint32_t r = r_begin; r < r_end; ++r) {
    const std::uint8_t* src = p.y.data() + std::size_t(r) * p.y_stride;
    float* out = &mid[std::size_t(r) * plan.W];
    for (std::uint32_t x = 0; x < plan.W; ++x) {
      const std::int32_t* i = &plan.hx.index[std::size_t(x) * 6];
      const float* w = &plan.hx.weight[std::size_t(x) * 6];
      float s = 0;
      for (int t = 0; t < 6; ++t) s += float(src[i[t]]) * w[t];
      out[x] = s * k;
    }
  }
}

template <typename F>
void parallel(std::uint32_t count, F&& body) {
  const std::uint32_t workers = std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1, 4);
  if (count < 64 || workers == 1) {
    body(0u, count);
    return;
  }
  std::vector<std::jthread> pool;
  const std::uint32_t step = (count + workers - 1) / workers;
  for (std::uint32_t w = 1; w < workers; ++w) {
    const std::uint32_t b = w * step, e = std::min(count, b + step);
    if (b < e) pool.emplace_back([&body, b, e] { body(b, e); });
  }
  body(0u, std::min(count, step));
}

}  // namespace

void draw(const decoder::DecodedFrame& p, std::uint8_t* bgra, std::uint32_t W, std::uint32_t H, std::uint32_t stride,
          filter::Filter f, std::vector<float>& mid) {
  const std::uint32_t cw = std::max(p.width / 2, 1u), ch = std::max(p.height / 2, 1u);
  const bool same = W == p.width && H == p.height;
  Plan plan{p, W, H, cw, ch, linear_taps(W, p.width), linear_taps(H, p.height), linear_taps(W, cw),
            linear_taps(H, ch), {}, {}, f == filter::Filter::Lanczos && !same};
  if (plan.lanczos) {
    plan.hx = lanczos_taps(W, p.width);
    plan.vy = lanczos_taps(H, p.height);
    mid.resize(std::size_t(W) * p.height);
    parallel(p.height, [&](std::uint32_t b, std::uint32_t e) { horizontal(plan, mid, b, e); });
  }
  parallel(H, [&](std::uint32_t b, std::uint32_t e) { rows(plan, bgra, stride, mid, b, e); });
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
    const auto start = std::chrono::steady_clock::now();
    const auto& p = frame.picture;
    const std::uint32_t cw = std::max(p.width / 2, 1u), ch = std::max(p.height / 2, 1u);
    if (p.width == 0 || p.height == 0 || p.y_stride < p.width || p.uv_stride < cw ||
        p.y.size() < std::size_t(p.y_stride) * (p.height - 1) + p.width ||
        p.u.size() < std::size_t(p.uv_stride) * (ch - 1) + cw || p.v.size() < std::size_t(p.uv_stride) * (ch - 1) + cw) {
      return std::unexpected(fmt::format("gecersiz kare {}x{}", p.width, p.height));
    }
    auto& s = slots_[slot];
    draw(p, s.data(), width_, height_, s.stride(), f, mid_);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  }

 private:
  std::uint32_t width_, height_;
  std::vector<shm::Surface> slots_;
  std::vector<float> mid_;
};

}  // namespace

std::expected<std::unique_ptr<Converter>, std::string> create(std::uint32_t width, std::uint32_t height,
                                                              std::size_t slots) {
  LOG_INFO("[ViewerEngine] donusum cihazi: {} ({}) backend={}", "cpu", "Cpu", "memfd");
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
