/*
 * Shows Qt's open and save dialogs and turns the outcome into paths, or none when the user
 * cancels. Both run the same steps: bring the installed Qt translation in line with the current
 * language, build the dialog with its start path and filters, run it modally, and on acceptance
 * store its folder for the next one. The translation is settled before the dialog is built,
 * because the dialog fetches its texts through the installed translators.
 */
#include "desktop/platform/qt_file_dialogs.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

namespace varrowick::desktop::platform {

namespace {

QString qstr(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }

// "Images (*.png *.jpg);;All (*)"
QString name_filters(const std::vector<FileFilter>& filters) {
  QStringList parts;
  for (const FileFilter& f : filters) {
    QStringList patterns;
    for (const std::string& ext : f.extensions) {
      // A bare "*" must not become "*.*", which would hide names without a dot.
      patterns << (ext == "*" ? QStringLiteral("*") : QStringLiteral("*.") + QString::fromStdString(ext));
    }
    parts << QStringLiteral("%1 (%2)").arg(QString::fromStdString(f.name), patterns.join(QLatin1Char(' ')));
  }
  return parts.join(QStringLiteral(";;"));
}

}  // namespace

QString dialog_start_path(const QString& default_path, const QString& last_folder, const QString& home) {
  const QString folder = last_folder.isEmpty() ? home : last_folder;
  if (default_path.isEmpty()) return folder;
  if (QDir::isAbsolutePath(default_path)) return default_path;
  // With no last folder, home "/home/u" and default "a.png" this gives "/home/u/a.png".
  return QDir(folder).filePath(default_path);
}

std::optional<QString> qt_translation_name(const std::optional<std::string>& language) {
  if (language && *language == "en") return std::nullopt;
  return QStringLiteral("qtbase_zh_CN");
}

QtFileDialogs::QtFileDialogs(QWidget* parent, QString translations_dir)
    : parent_(parent),
      translations_dir_(translations_dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath)
                                                   : std::move(translations_dir)) {}

QtFileDialogs::~QtFileDialogs() {
  // Qt's list of translators holds a plain pointer, so the translator is taken out before
  // `translator_` destroys it. Once the application object is gone there is no list left to clean.
  if (translator_ && QCoreApplication::instance() != nullptr) QCoreApplication::removeTranslator(translator_.get());
}

// The language can change while the program runs: each dialog asks again.
void QtFileDialogs::apply_language() {
  const std::optional<QString> wanted = qt_translation_name(language_ ? language_() : std::nullopt);
  const QString name = wanted.value_or(QString());
  // Two empty names match too, so English with nothing installed ends here.
  if (name == installed_name_) return;
  if (translator_) {
    QCoreApplication::removeTranslator(translator_.get());
    translator_.reset();
  }
  // Cleared before loading: if the load fails the name stays empty, differs from the wanted one,
  // and the next dialog tries again.
  installed_name_.clear();
  if (name.isEmpty()) return;
  auto translator = std::make_unique<QTranslator>();
  // Without Qt's translations installed the dialogs stay in English.
  if (!translator->load(name, translations_dir_)) return;
  QCoreApplication::installTranslator(translator.get());
  translator_ = std::move(translator);
  installed_name_ = name;
}

QString QtFileDialogs::start_path(const std::optional<std::string>& default_path) const {
  return dialog_start_path(qstr(default_path), last_folder_, QDir::homePath());
}

void QtFileDialogs::remember_folder(const QFileDialog& dialog) { last_folder_ = dialog.directory().absolutePath(); }

std::optional<std::vector<std::string>> QtFileDialogs::open(const OpenDialogOptions& options) {
  apply_language();
  QFileDialog dialog(parent_, qstr(options.title), start_path(options.default_path), name_filters(options.filters));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (options.directory) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog.setFileMode(options.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  // Leaving here on cancel keeps the earlier `last_folder_`, so browsing around without choosing
  // does not move the next dialog.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  remember_folder(dialog);
  std::vector<std::string> paths;
  for (const QString& path : dialog.selectedFiles()) paths.push_back(path.toStdString());
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::optional<std::string> QtFileDialogs::save(const SaveDialogOptions& options) {
  apply_language();
  QFileDialog dialog(parent_, qstr(options.title), start_path(options.default_path), name_filters(options.filters));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  remember_folder(dialog);
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.first().toStdString();
}

}  // namespace varrowick::desktop::platform
