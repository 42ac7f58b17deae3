#include "scene_graph_road.h"

#include <QDebug>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace talvenor::viewer_window {

namespace {

// The renderer of a throw-away context on this display; empty without one.
QString probe_renderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return {};
  const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  QString out = text ? QString::fromUtf8(text) : QString();
  context.doneCurrent();
  return out;
}

bool is_software_rasteriser(const QString& renderer) {
  for (const char* name : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
    if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
  return false;
}

}  // namespace

void choose_scene_graph() {
  for (const char* variable : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"}) {
    if (!qEnvironmentVariableIsEmpty(variable)) {
      qInfo().noquote() << QString("[viewer] scene graph: %1=%2 as set").arg(variable, qEnvironmentVariable(variable));
      return;
    }
  }
  const QString renderer = probe_renderer();
  if (is_software_rasteriser(renderer)) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    qInfo().noquote() << QString("[viewer] scene graph: software (OpenGL is %1)").arg(renderer);
    return;
  }
  qInfo().noquote() << QString("[viewer] scene graph: OpenGL (%1)").arg(renderer.isEmpty() ? "no probe context" : renderer);
}

}  // namespace talvenor::viewer_window
