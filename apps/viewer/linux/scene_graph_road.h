// Which scene graph the window draws with: where OpenGL is a software
// rasteriser, Qt Quick's software renderer paints the picture with the CPU
// directly, far cheaper than rasterising the scene through OpenGL.
#pragma once

namespace talvenor::viewer_window {

// Chooses and sets the road, and logs it once. Call after the application
// object exists and before any window is made. A backend the user chose in
// the environment (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is left as it is.
void choose_scene_graph();

}  // namespace talvenor::viewer_window
