// What draws OpenGL on this machine, as the web views' compositing would use it.
#pragma once

#include <string>
#include <string_view>

namespace talvenor::webview {

// The renderer's name of a throw-away OpenGL ES context, asked anew on each
// call (a few milliseconds; a window that needs it asks once as it opens);
// empty when no context can be made.
std::string gl_renderer();

// Whether `renderer` is a rasteriser on the CPU (Mesa's llvmpipe, softpipe
// and the like); an empty name counts as one, since nothing better is known.
bool is_software_renderer(std::string_view renderer);

}  // namespace talvenor::webview
