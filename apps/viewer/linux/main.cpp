// TalvenorViewer: the window program of one native viewer. The launch
// arguments go to the interface unchanged.
#include "main_window.h"
#include "scene_graph_road.h"

#include "app.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  application.setApplicationName("TalvenorViewer");
  application.setQuitOnLastWindowClosed(true);
  talvenor::viewer_window::choose_scene_graph();
  talvenor::viewer_window::MainViewerWindow window;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  talvenor::viewer::start_viewer(args, &window);
  return application.exec();
}
