#pragma once
// FileDialogs on QFileDialog, parented to the main window.

#include <QPointer>
#include <QWidget>

#include "desktop/platform/file_dialogs.hpp"

namespace varrowick::desktop::platform {

class QtFileDialogs final : public FileDialogs {
 public:
  explicit QtFileDialogs(QWidget* parent = nullptr) : parent_(parent) {}
  void set_parent(QWidget* parent) { parent_ = parent; }
  std::optional<std::vector<std::string>> open(const OpenDialogOptions& options) override;
  std::optional<std::string> save(const SaveDialogOptions& options) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace varrowick::desktop::platform
