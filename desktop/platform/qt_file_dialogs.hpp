#pragma once
// FileDialogs on QFileDialog, parented to the main window. A dialog opens in
// the folder last used (else the user's home) and speaks the page's language
// through Qt's own translations.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "desktop/platform/file_dialogs.hpp"

class QFileDialog;
class QTranslator;

namespace varrowick::desktop::platform {

// Where a dialog opens: an absolute default path as it is; a relative one (a
// save dialog's suggested file name) inside the last folder used, else home;
// none: the last folder used, else home.
QString dialog_start_path(const QString& default_path, const QString& last_folder, const QString& home);

// The base name of Qt's own translation file for the page's stored language
// ("qtbase_zh_CN"), or none for English. As on the page, anything but "en"
// (an unset language too) is Chinese.
std::optional<QString> qt_translation_name(const std::optional<std::string>& language);

class QtFileDialogs final : public FileDialogs {
 public:
  // Reads the page's stored language when a dialog opens; none when unset.
  using LanguageSource = std::function<std::optional<std::string>()>;

  // `translations_dir`: where Qt's .qm files lie; empty means Qt's own place.
  explicit QtFileDialogs(QWidget* parent = nullptr, QString translations_dir = {});
  ~QtFileDialogs() override;
  QtFileDialogs(const QtFileDialogs&) = delete;
  QtFileDialogs& operator=(const QtFileDialogs&) = delete;

  void set_parent(QWidget* parent) { parent_ = parent; }
  void set_language_source(LanguageSource source) { language_ = std::move(source); }
  std::optional<std::vector<std::string>> open(const OpenDialogOptions& options) override;
  std::optional<std::string> save(const SaveDialogOptions& options) override;

  // The translation in force for the dialogs ("qtbase_zh_CN"), empty when none.
  [[nodiscard]] QString installed_translation() const { return installed_name_; }

 private:
  void apply_language();
  QString start_path(const std::optional<std::string>& default_path) const;
  void remember_folder(const QFileDialog& dialog);

  QPointer<QWidget> parent_;
  QString translations_dir_;
  LanguageSource language_;
  std::unique_ptr<QTranslator> translator_;
  QString installed_name_;
  QString last_folder_;
};

}  // namespace varrowick::desktop::platform
