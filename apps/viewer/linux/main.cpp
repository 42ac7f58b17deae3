// TalvenorViewer: the window program of one native viewer. The launch
// arguments go to the interface unchanged; Qt gets only the program's name,
// since a host's name travels among them and must never read as a Qt option.
#include "main_window.h"
#include "scene_graph_road.h"

#include "app.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv) {
  // Qt 6.4 keeps to X on a GNOME Wayland session unless told, so the window
  // would run on Xwayland; X stays the fallback where the plugin cannot load.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 0);
  // Qt keeps references to both for the application's lifetime.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  application.setApplicationName("TalvenorViewer");
  application.setQuitOnLastWindowClosed(true);
  talvenor::viewer_window::choose_scene_graph();
  talvenor::viewer_window::MainViewerWindow window;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  talvenor::viewer::start_viewer(args, &window);
  return application.exec();
}
