// The native viewer's whole road from decoded I420 planes to a picture drawn
// in a GL surface, per frame, three ways in one run:
//  (a) today's: libswscale into a ring slot (the real convert code), then the
//      window's part as the texture item does it: the mapped slot into its
//      per-slot RGBA8 texture (BGRA bytes) with glTexSubImage2D, one bilinear
//      draw, glFinish; (a') the same with the textures made unsized RGBA (the
//      driver keeps the bytes' layout) and sampled nearest (the slot has the
//      window's size), what the window's step alone could save;
//  (b) planes to the window: the desktop side copies Y, U and V into the
//      slot, the window uploads them into three R8 textures of that slot and
//      a fragment shader converts BT.709 limited range, sampling bilinear;
//  (c) a GLES 3.2 converter in the desktop program: planes up, drawn into an
//      FBO of the ring's size (bilinear, or two-pass Lanczos-3 through an R16F
//      intermediate), BGRA read back into a ring slot, then the window's
//      part of (a).
// GL: EGL on Mesa's surfaceless platform (llvmpipe here): a desktop GL 3.3
// core context stands for the window, a GLES 3.2 one for the converter. The
// window program itself runs Qt Quick on GLX under Xvfb, which lands in the
// same llvmpipe; its surface is a BGRA FBO of the window's size here (the
// X visual's layout), without Qt's depth buffer and clears, so the
// presentation and the scene graph, the same for every road, are left out
// (viewer_window_bench measures the whole window program). CPU time is the
// process's, all threads (libswscale's slices, llvmpipe's rasteriser
// threads), split into the desktop side and the window side of the road.
#include "talvenor/shm/surface.h"
#include "viewer_engine/convert.h"
#include "proc_stat.h"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace ve = talvenor::viewer_engine;
using ve::filter::Filter;

constexpr int kSlots = 3;
constexpr int kWarm = 8;
constexpr int kFrames = 60;
constexpr int kRounds = 5;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using talvenor::bench::loadavg;

// ---- EGL and GL -----------------------------------------------------------

struct Egl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext window = EGL_NO_CONTEXT;  // desktop GL, as the window program's
  EGLContext conv = EGL_NO_CONTEXT;    // GLES, for the converter of (c)

  Egl() {
    auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get) fail("eglGetPlatformDisplayEXT missing");
    display = get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) fail("surfaceless EGL display");
    eglBindAPI(EGL_OPENGL_API);
    const EGLint gl[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
                         EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    window = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, gl);
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint es[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
    conv = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, es);
    if (window == EGL_NO_CONTEXT || conv == EGL_NO_CONTEXT) fail(fmt::format("eglCreateContext 0x{:x}", eglGetError()));
  }
  ~Egl() {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, window);
    eglDestroyContext(display, conv);
    eglTerminate(display);
  }
  void use(EGLContext c) const {
    if (eglGetCurrentContext() != c && !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, c)) fail("eglMakeCurrent");
  }
};

GLuint shader(GLenum kind, const std::string& src) {
  const GLuint s = glCreateShader(kind);
  const char* p = src.c_str();
  glShaderSource(s, 1, &p, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    fail(std::string("shader: ") + log);
  }
  return s;
}

// The one triangle over the target; texture (0, 0) is the first row, which
// GL puts at the bottom, so a read-back starts with the picture's first row.
constexpr const char* kVertex = R"(
out vec2 tc;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  tc = p;
  gl_Position = vec4(2.0 * p.x - 1.0, 2.0 * p.y - 1.0, 0.0, 1.0);
})";

constexpr const char* kColour = R"(
in vec2 tc;
out vec4 o;
uniform sampler2D Y, U, V;
uniform vec2 cs;  // chroma texture coordinate per luma coordinate
vec4 rgb709(float Yp, float Up, float Vp) {
  float y = (Yp - 0.0627451) * 1.16438356, u = Up - 0.5, v = Vp - 0.5;
  vec3 c = clamp(vec3(y + 1.79274107 * v, y - 0.21324861 * u - 0.53290933 * v, y + 2.11240179 * u), 0.0, 1.0);
#ifdef BGRA_OUT
  return vec4(c.b, c.g, c.r, 1.0);
#else
  return vec4(c, 1.0);
#endif
}
float l3(float t) {
  t = abs(t);
  if (t < 0.001) return 1.0;
  if (t >= 3.0) return 0.0;
  float p = 3.14159265 * t;
  return 3.0 * sin(p) * sin(p / 3.0) / (p * p);
}
)";

constexpr const char* kBilinear = R"(
void main() { o = rgb709(texture(Y, tc).r, texture(U, tc * cs).r, texture(V, tc * cs).r); })";

constexpr const char* kLanczosH = R"(
void main() {
  ivec2 s = textureSize(Y, 0);
  int r = clamp(int(gl_FragCoord.y), 0, s.y - 1);
  float c = tc.x * float(s.x) - 0.5, i = floor(c), f = c - i, sum = 0.0, ws = 0.0;
  for (int d = -2; d <= 3; ++d) {
    float w = l3(float(d) - f);
    sum += texelFetch(Y, ivec2(clamp(int(i) + d, 0, s.x - 1), r), 0).r * w;
    ws += w;
  }
  o = vec4(ws > 0.0 ? sum / ws : sum, 0.0, 0.0, 1.0);
})";

// Y is the intermediate here.
constexpr const char* kLanczosV = R"(
void main() {
  ivec2 s = textureSize(Y, 0);
  int col = clamp(int(gl_FragCoord.x), 0, s.x - 1);
  float c = tc.y * float(s.y) - 0.5, i = floor(c), f = c - i, sum = 0.0, ws = 0.0;
  for (int d = -2; d <= 3; ++d) {
    float w = l3(float(d) - f);
    sum += texelFetch(Y, ivec2(col, clamp(int(i) + d, 0, s.y - 1)), 0).r * w;
    ws += w;
  }
  o = rgb709(ws > 0.0 ? sum / ws : sum, texture(U, tc * cs).r, texture(V, tc * cs).r);
})";

constexpr const char* kTexture = R"(
in vec2 tc;
out vec4 o;
uniform sampler2D T;
void main() { o = texture(T, tc); })";

GLuint program(bool es, const std::string& fragment, bool bgra_out = false) {
  const std::string head = es ? "#version 320 es\nprecision highp float;\nprecision highp int;\n" : "#version 330 core\n";
  const GLuint p = glCreateProgram();
  const GLuint v = shader(GL_VERTEX_SHADER, head + kVertex);
  const GLuint f = shader(GL_FRAGMENT_SHADER, head + (bgra_out ? "#define BGRA_OUT 1\n" : "") + fragment);
  glAttachShader(p, v);
  glAttachShader(p, f);
  glLinkProgram(p);
  glDeleteShader(v);
  glDeleteShader(f);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) fail("link");
  glUseProgram(p);
  const char* names[] = {"Y", "U", "V", "T"};
  for (int i = 0; i < 4; ++i) glUniform1i(glGetUniformLocation(p, names[i]), i == 3 ? 0 : i);
  return p;
}

GLuint texture(GLenum internal, GLenum format, GLenum type, int w, int h, GLenum filter = GL_LINEAR) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, format, type, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return t;
}

GLuint framebuffer(GLuint colour) {
  GLuint f = 0;
  glGenFramebuffers(1, &f);
  glBindFramebuffer(GL_FRAMEBUFFER, f);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) fail("framebuffer incomplete");
  return f;
}

void upload_r8(GLuint t, const std::uint8_t* data, int w, int h, int stride) {
  glBindTexture(GL_TEXTURE_2D, t);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, stride);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, data);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void draw(GLuint fbo, GLuint prog, int w, int h) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, w, h);
  glUseProgram(prog);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

void bind(std::initializer_list<GLuint> textures) {
  int unit = 0;
  for (GLuint t : textures) {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit++));
    glBindTexture(GL_TEXTURE_2D, t);
  }
  glActiveTexture(GL_TEXTURE0);
}

void chroma_scale(GLuint prog, const ve::decoder::DecodedFrame& p) {
  // Chroma planes hold ceil(w/2) samples, each centred on two luma samples,
  // so an odd width's last chroma sample reaches half a pixel past the edge.
  const float cw = static_cast<float>((p.width + 1) / 2), ch = static_cast<float>((p.height + 1) / 2);
  glUseProgram(prog);
  glUniform2f(glGetUniformLocation(prog, "cs"), static_cast<float>(p.width) / (2 * cw),
              static_cast<float>(p.height) / (2 * ch));
}

// ---- the window's side ----------------------------------------------------

// The window: an FBO of its size, one BGRA texture per slot, and for (b) the
// three plane textures per slot.
struct Window {
  int w, h;
  GLuint vao = 0, target = 0, fbo = 0, show = 0, yuv = 0;
  std::vector<GLuint> bgra, bgra_alt;
  std::vector<std::array<GLuint, 3>> planes;

  Window(int w_, int h_, int sw, int sh) : w(w_), h(h_) {
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    // BGRA, as the window's own X visual.
    target = texture(GL_RGBA, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, w, h);
    fbo = framebuffer(target);
    show = program(false, kTexture);
    yuv = program(false, std::string(kColour) + kBilinear);
    for (int i = 0; i < kSlots; ++i) {
      bgra.push_back(texture(GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, w, h));
      bgra_alt.push_back(texture(GL_RGBA, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, w, h, GL_NEAREST));
      planes.push_back({texture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, sw, sh),
                        texture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, (sw + 1) / 2, (sh + 1) / 2),
                        texture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, (sw + 1) / 2, (sh + 1) / 2)});
    }
  }
  ~Window() {
    glDeleteTextures(static_cast<GLsizei>(bgra.size()), bgra.data());
    glDeleteTextures(static_cast<GLsizei>(bgra_alt.size()), bgra_alt.data());
    for (auto& p : planes) glDeleteTextures(3, p.data());
    glDeleteTextures(1, &target);
    glDeleteFramebuffers(1, &fbo);
    glDeleteProgram(show);
    glDeleteProgram(yuv);
    glDeleteVertexArrays(1, &vao);
  }

  // What the texture item does with a BGRA slot: update its texture in place
  // (row length from the slot's stride), draw it, finish. `alt`: the
  // unsized, nearest-sampled textures of (a').
  void show_bgra(const talvenor::shm::Surface& s, int slot, bool alt = false) {
    if (!s.try_begin_read()) fail("slot busy");
    glBindTexture(GL_TEXTURE_2D, (alt ? bgra_alt : bgra)[std::size_t(slot)]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(s.stride() / 4));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, s.data());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    s.end_read();
    draw(fbo, show, w, h);
    glFinish();
  }

  void show_planes(const ve::decoder::DecodedFrame& p, int slot) {
    auto& t = planes[std::size_t(slot)];
    const int cw = static_cast<int>((p.width + 1) / 2), ch = static_cast<int>((p.height + 1) / 2);
    upload_r8(t[0], p.y.data(), static_cast<int>(p.width), static_cast<int>(p.height), static_cast<int>(p.y_stride));
    upload_r8(t[1], p.u.data(), cw, ch, static_cast<int>(p.uv_stride));
    upload_r8(t[2], p.v.data(), cw, ch, static_cast<int>(p.uv_stride));
    chroma_scale(yuv, p);
    bind({t[0], t[1], t[2]});
    draw(fbo, yuv, w, h);
    glFinish();
  }
};

// ---- the GLES converter of (c) --------------------------------------------

struct GlesConverter {
  int w, h, sw, sh;
  GLuint vao = 0, y = 0, u = 0, v = 0, mid = 0, mid_fbo = 0, out = 0, out_fbo = 0;
  GLuint bilinear = 0, lanczos_h = 0, lanczos_v = 0;

  GlesConverter(int w_, int h_, int sw_, int sh_) : w(w_), h(h_), sw(sw_), sh(sh_) {
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    y = texture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, sw, sh);
    u = texture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, (sw + 1) / 2, (sh + 1) / 2);
    v = texture(GL_R8, GL_RED, GL_UNSIGNED_BYTE, (sw + 1) / 2, (sh + 1) / 2);
    mid = texture(GL_R16F, GL_RED, GL_HALF_FLOAT, w, sh, GL_NEAREST);
    mid_fbo = framebuffer(mid);
    out = texture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, w, h);
    out_fbo = framebuffer(out);
    bilinear = program(true, std::string(kColour) + kBilinear, true);
    lanczos_h = program(true, std::string(kColour) + kLanczosH);
    lanczos_v = program(true, std::string(kColour) + kLanczosV, true);
  }
  ~GlesConverter() {
    const GLuint t[] = {y, u, v, mid, out};
    glDeleteTextures(5, t);
    const GLuint f[] = {mid_fbo, out_fbo};
    glDeleteFramebuffers(2, f);
    for (GLuint p : {bilinear, lanczos_h, lanczos_v}) glDeleteProgram(p);
    glDeleteVertexArrays(1, &vao);
  }

  void render(const ve::decoder::DecodedFrame& p, talvenor::shm::Surface& slot, Filter f) {
    const int cw = static_cast<int>((p.width + 1) / 2), ch = static_cast<int>((p.height + 1) / 2);
    upload_r8(y, p.y.data(), sw, sh, static_cast<int>(p.y_stride));
    upload_r8(u, p.u.data(), cw, ch, static_cast<int>(p.uv_stride));
    upload_r8(v, p.v.data(), cw, ch, static_cast<int>(p.uv_stride));
    if (f == Filter::Bilinear || (w == sw && h == sh)) {
      chroma_scale(bilinear, p);
      bind({y, u, v});
      draw(out_fbo, bilinear, w, h);
    } else {
      bind({y});
      draw(mid_fbo, lanczos_h, w, sh);
      chroma_scale(lanczos_v, p);
      bind({mid, u, v});
      draw(out_fbo, lanczos_v, w, h);
    }
    // Drawn as B, G, R, A in RGBA order: the read-back is the driver's copy.
    slot.begin_write(std::chrono::milliseconds(50));
    glBindFramebuffer(GL_FRAMEBUFFER, out_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(slot.stride() / 4));
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, slot.data());
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    slot.end_write();
  }
};

// ---- the roads ------------------------------------------------------------

ve::decoder::DecodedFrame picture(std::uint32_t w, std::uint32_t h, int seed) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * ch), v(u.size());
  std::uint32_t r = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (std::uint32_t row = 0; row < h; ++row)
    for (std::uint32_t x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      const bool noisy = x >= w / 3 && x < w / 2;
      y[std::size_t(row) * w + x] = static_cast<std::uint8_t>(noisy ? 16 + (r >> 24) % 220 : 16 + (x + row + seed) % 220);
    }
  for (std::size_t i = 0; i < u.size(); ++i) {
    u[i] = static_cast<std::uint8_t>(96 + (i * 3 + seed) % 64);
    v[i] = static_cast<std::uint8_t>(96 + (i * 5 + seed) % 64);
  }
  return ve::decoder::DecodedFrame::owning(std::move(y), std::move(u), std::move(v), w, cw, w, h);
}

struct Case {
  int sw, sh, w, h;
};

struct Cost {
  double wall = 0, cpu = 0, desk = 0, win = 0;  // ms per frame
};

// One frame of a road: the desktop side, then the window side, each timed.
using Step = std::function<void(const ve::FrameData&, int slot)>;

struct Road {
  std::string name;
  Filter filter;
  Step desk, win;
  bool base = false;  // (a) as it stands: what the others are set against
};

Cost run(const Road& r, const std::vector<ve::FrameData>& frames, int count) {
  Cost c;
  const double w0 = wall_ms(), c0 = cpu_ms();
  for (int i = 0; i < count; ++i) {
    const auto& f = frames[std::size_t(i) % frames.size()];
    const int slot = i % kSlots;
    const double a = cpu_ms();
    r.desk(f, slot);
    const double b = cpu_ms();
    r.win(f, slot);
    c.desk += b - a;
    c.win += cpu_ms() - b;
  }
  c.wall = (wall_ms() - w0) / count;
  c.cpu = (cpu_ms() - c0) / count;
  c.desk /= count;
  c.win /= count;
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The ring of (b): the decoded planes, copied into the slot as they are.
struct PlaneRing {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<ve::decoder::DecodedFrame> views;

  explicit PlaneRing(const ve::decoder::DecodedFrame& p) {
    const std::size_t ys = p.y.size(), us = p.u.size();
    for (int i = 0; i < kSlots; ++i) {
      bytes.emplace_back(ys + 2 * us);
      ve::decoder::DecodedFrame v = p;
      v.hold.reset();
      v.y = {bytes.back().data(), ys};
      v.u = {bytes.back().data() + ys, us};
      v.v = {bytes.back().data() + ys + us, us};
      views.push_back(v);
    }
  }
  void put(const ve::decoder::DecodedFrame& p, int slot) {
    auto* out = bytes[std::size_t(slot)].data();
    std::memcpy(out, p.y.data(), p.y.size());
    std::memcpy(out + p.y.size(), p.u.data(), p.u.size());
    std::memcpy(out + p.y.size() + p.u.size(), p.v.data(), p.v.size());
  }
};

std::vector<talvenor::shm::Surface> map_ring(const ve::convert::Converter& conv) {
  std::vector<talvenor::shm::Surface> out;
  const auto records = conv.slot_records();
  const auto fds = conv.slot_fds();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto s = talvenor::shm::Surface::map(::dup(fds[i]), records[i].width, records[i].height, records[i].stride);
    if (!s) fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<talvenor::shm::Surface> new_ring(int w, int h) {
  std::vector<talvenor::shm::Surface> out;
  for (int i = 0; i < kSlots; ++i) {
    auto s = talvenor::shm::Surface::create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    if (!s) fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

void print_row(const std::string& name, const Cost& c, const Cost& same, const Cost& today) {
  fmt::print("  {:<22} {:>8.2f} {:>8.2f} {:>9.2f} {:>9.2f}   {:>5.2f} {:>6.2f} {:>6.2f}   {:>5.2f} {:>5.2f}\n", name,
             c.wall, c.cpu, c.desk, c.win, c.cpu / same.cpu, c.wall / same.wall, c.cpu / today.cpu, c.desk * 0.03,
             c.win * 0.03);
}

void report(const Case& k, const std::vector<Road>& roads, const std::vector<std::vector<Cost>>& got);

void run_case(const Egl& egl, const Case& k) {
  const bool scaled = k.sw != k.w || k.sh != k.h;
  std::vector<ve::FrameData> frames;
  for (int i = 0; i < 4; ++i) frames.push_back({picture(std::uint32_t(k.sw), std::uint32_t(k.sh), i), 0, 0});

  egl.use(egl.window);
  Window win(k.w, k.h, k.sw, k.sh);
  auto swscale = ve::convert::create(std::uint32_t(k.w), std::uint32_t(k.h), kSlots);
  if (!swscale) fail(swscale.error());
  auto mapped = map_ring(**swscale);
  PlaneRing planes(frames[0].picture);
  egl.use(egl.conv);
  auto gles = std::make_unique<GlesConverter>(k.w, k.h, k.sw, k.sh);
  auto gles_ring = new_ring(k.w, k.h);

  auto a = [&](Filter f) -> Step {
    return [&, f](const ve::FrameData& fr, int slot) {
      if (auto r = (*swscale)->render(fr, std::size_t(slot), f); !r) fail(r.error());
    };
  };
  const Step a_win = [&](const ve::FrameData&, int slot) {
    egl.use(egl.window);
    win.show_bgra(mapped[std::size_t(slot)], slot);
  };
  const Step a_win_alt = [&](const ve::FrameData&, int slot) {
    egl.use(egl.window);
    win.show_bgra(mapped[std::size_t(slot)], slot, true);
  };
  const Step b_desk = [&](const ve::FrameData& fr, int slot) { planes.put(fr.picture, slot); };
  const Step b_win = [&](const ve::FrameData&, int slot) {
    egl.use(egl.window);
    win.show_planes(planes.views[std::size_t(slot)], slot);
  };
  auto c = [&](Filter f) -> Step {
    return [&, f](const ve::FrameData& fr, int slot) {
      egl.use(egl.conv);
      gles->render(fr.picture, gles_ring[std::size_t(slot)], f);
    };
  };
  const Step c_win = [&](const ve::FrameData&, int slot) {
    egl.use(egl.window);
    win.show_bgra(gles_ring[std::size_t(slot)], slot);
  };

  std::vector<Road> roads;
  if (scaled) roads.push_back({"a swscale Lanczos", Filter::Lanczos, a(Filter::Lanczos), a_win, true});
  roads.push_back({scaled ? "a swscale bilinear" : "a swscale", Filter::Bilinear, a(Filter::Bilinear), a_win, true});
  const Filter today_filter = scaled ? Filter::Lanczos : Filter::Bilinear;
  roads.push_back({"a' win unsized+nearest", today_filter, a(today_filter), a_win_alt});
  roads.push_back({"b planes, shader", Filter::Bilinear, b_desk, b_win});
  if (scaled) roads.push_back({"c GLES Lanczos", Filter::Lanczos, c(Filter::Lanczos), c_win});
  roads.push_back({scaled ? "c GLES bilinear" : "c GLES", Filter::Bilinear, c(Filter::Bilinear), c_win});

  std::vector<std::vector<Cost>> got(roads.size());
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t i = 0; i < roads.size(); ++i) {
      run(roads[i], frames, kWarm);
      got[i].push_back(run(roads[i], frames, kFrames));
    }
  report(k, roads, got);

  egl.use(egl.conv);
  gles.reset();
  egl.use(egl.window);
}

// Medians over the rounds, and the ratios to (a).
void report(const Case& k, const std::vector<Road>& roads, const std::vector<std::vector<Cost>>& got) {
  std::vector<Cost> med;
  for (auto& g : got) {
    auto pick = [&](double Cost::*m) {
      std::vector<double> v;
      for (auto& x : g) v.push_back(x.*m);
      return median(v);
    };
    med.push_back({pick(&Cost::wall), pick(&Cost::cpu), pick(&Cost::desk), pick(&Cost::win)});
  }

  fmt::print("\n{}x{} shown at {}x{}   load {}\n", k.sw, k.sh, k.w, k.h, loadavg());
  fmt::print("  {:<22} {:>8} {:>8} {:>9} {:>9}   {:>5} {:>6} {:>6}   {:>5} {:>5}\n", "road (ms per frame)", "wall",
             "cpu", "desk cpu", "win cpu", "cpu/a", "wall/a", "cpu/aL", "desk", "win");
  const Cost& today = med[0];
  for (std::size_t i = 0; i < roads.size(); ++i) {
    // (a) of the same filter; at 1:1 the filter does not count.
    std::size_t same = 0;
    for (std::size_t j = 0; j < roads.size(); ++j)
      if (roads[j].base && roads[j].filter == roads[i].filter) same = j;
    print_row(roads[i].name, med[i], med[same], today);
  }
}

}  // namespace

int main() {
  try {
    Egl egl;
    egl.use(egl.window);
    fmt::print("window GL: {} | {}\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
               reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    egl.use(egl.conv);
    fmt::print("converter GL: {}\n", reinterpret_cast<const char*>(glGetString(GL_VERSION)));
    fmt::print("medians of {} rounds of {} frames; cpu = every thread of the process; desk/win cpu = each side's part;\n"
               "cpu/a, wall/a = against (a) with the same filter; cpu/aL = against (a) with Lanczos (today's when scaled);\n"
               "desk, win = cores each side takes at 30 frames a second\n",
               kRounds, kFrames);
    for (const Case& k : {Case{1280, 720, 1280, 720}, Case{1920, 1080, 1920, 1080}, Case{1920, 1080, 1280, 720},
                          Case{1280, 720, 1920, 1080}})
      run_case(egl, k);
    egl.use(egl.window);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "viewer_convert_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
