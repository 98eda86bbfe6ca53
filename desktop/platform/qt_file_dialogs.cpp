#include "desktop/platform/qt_file_dialogs.hpp"

#include <QFileDialog>
#include <QStringList>

namespace varrowick::desktop::platform {

namespace {

QString qstr(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QString();
}

// "Images (*.png *.jpg);;All (*)"
QString name_filters(const std::vector<FileFilter>& filters) {
  QStringList parts;
  for (const FileFilter& f : filters) {
    QStringList patterns;
    for (const std::string& ext : f.extensions) {
      patterns << (ext == "*" ? QStringLiteral("*") : QStringLiteral("*.") + QString::fromStdString(ext));
    }
    parts << QStringLiteral("%1 (%2)").arg(QString::fromStdString(f.name), patterns.join(QLatin1Char(' ')));
  }
  return parts.join(QStringLiteral(";;"));
}

}  // namespace

std::optional<std::vector<std::string>> QtFileDialogs::open(const OpenDialogOptions& options) {
  QFileDialog dialog(parent_, qstr(options.title), qstr(options.default_path), name_filters(options.filters));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (options.directory) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog.setFileMode(options.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::vector<std::string> paths;
  for (const QString& path : dialog.selectedFiles()) paths.push_back(path.toStdString());
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::optional<std::string> QtFileDialogs::save(const SaveDialogOptions& options) {
  QFileDialog dialog(parent_, qstr(options.title), qstr(options.default_path), name_filters(options.filters));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.first().toStdString();
}

}  // namespace varrowick::desktop::platform
