// Native file choosers, answered asynchronously on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace talvenor::webview {

enum class FileDialogMode { OpenFile, OpenFiles, OpenFolder, Save };

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.png"
};

struct FileDialogOptions {
  FileDialogMode mode = FileDialogMode::OpenFile;
  std::string title;
  std::string parent_label;  // window the dialog is modal for; none when empty
  std::string folder;        // starting folder
  std::string file_name;     // suggested name (Save)
  std::vector<FileFilter> filters;
};

// The chosen paths; empty when the user cancelled.
using FileDialogDone = std::function<void(std::vector<std::string> paths)>;

}  // namespace talvenor::webview
