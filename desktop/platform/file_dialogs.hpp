#pragma once
// Native file dialogs for the page's dialog plug-in. The program uses Qt's
// (platform/qt_file_dialogs.hpp); the window tests use a queue that they fill
// (platform/queued_file_dialogs.hpp). Called on the GUI thread; a dialog
// blocks in its own event loop until the user answers.

#include <optional>
#include <string>
#include <vector>

namespace varrowick::desktop::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};

struct OpenDialogOptions {
  std::optional<std::string> title;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen paths (one unless `multiple`), or none when cancelled.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> open(const OpenDialogOptions& options) = 0;
  [[nodiscard]] virtual std::optional<std::string> save(const SaveDialogOptions& options) = 0;
};

}  // namespace varrowick::desktop::platform
