/*
 * Asks EGL which renderer would draw and tells from its name whether that is software. gl_renderer
 * tries a surfaceless display of its own first and falls back to the default one; on either, a
 * throwaway 1x1 context serves just to read the name. A failure on the way ends in an empty
 * string, which is_software_renderer counts as software, so a machine without working EGL is
 * treated like one without a GPU. Nothing is cached: each call to gl_renderer asks anew.
 */
#include "talvenor/webview/gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cctype>

namespace talvenor::webview {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER

// Compares whole words, as one extension's name can begin another's: "EGL_KHR_image" must not
// match "EGL_KHR_image_base". EGL may give a null list, which holds nothing.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The renderer's name of a context on an initialised `display`; empty without one.
std::string renderer_on(EGLDisplay display) {
  std::string name;
  const EGLint config_wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint surface_size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  const EGLint context_wanted[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configs = 0;
  if (!eglBindAPI(EGL_OPENGL_ES_API) || !eglChooseConfig(display, config_wanted, &config, 1, &configs) || configs < 1)
    return name;
  using GetString = const unsigned char* (*)(unsigned);
  EGLSurface surface = eglCreatePbufferSurface(display, config, surface_size);
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_wanted);
  const auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
  if (surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT && get_string != nullptr &&
      eglMakeCurrent(display, surface, surface, context)) {
    if (const auto* text = get_string(kGlRenderer)) name = reinterpret_cast<const char*>(text);
    // Unbound before the destroy calls, since EGL puts off destroying what is still current. The
    // calling thread is left with no current context.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  return name;
}

// Mesa's surfaceless platform renders where WebKit's GPU road would, and is
// a display of its own, ended again after the question. The default display
// is the one GTK and WebKit share: it is left initialised.
std::string ask_renderer() {
  if (has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
    EGLDisplay own = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (own != EGL_NO_DISPLAY && eglInitialize(own, nullptr, nullptr)) {
      std::string name = renderer_on(own);
      eglTerminate(own);
      if (!name.empty()) return name;
    }
  }
  EGLDisplay shared = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (shared == EGL_NO_DISPLAY || !eglInitialize(shared, nullptr, nullptr)) return {};
  return renderer_on(shared);
}

}  // namespace

std::string gl_renderer() { return ask_renderer(); }

bool is_software_renderer(std::string_view renderer) {
  if (renderer.find_first_not_of(" \t") == std::string_view::npos) return true;
  std::string lower(renderer);
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // Matches anywhere in the name, as drivers add details: "llvmpipe (LLVM, 256 bits)" counts as
  // software.
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace talvenor::webview
