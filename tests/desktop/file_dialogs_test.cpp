// Qt's file dialogs as the page's dialog plug-in opens them: the folder they
// start in, the folder they remember, and Qt's own translation for the page's
// language.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTimer>

#include "desktop/platform/qt_file_dialogs.hpp"
#include "tests/desktop/support/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick::desktop::platform {
namespace {

TEST(DialogStartPath, AbsoluteAsGivenRelativeAndNoneInTheLastFolderElseHome) {
  struct Case {
    const char* default_path;
    const char* last;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", "/home/u"},
      {"", "/data/in", "/data/in"},
      {"report.pdf", "", "/home/u/report.pdf"},
      {"report.pdf", "/data/in", "/data/in/report.pdf"},
      {"/mnt/Inbox", "/data/in", "/mnt/Inbox"},
      {"/mnt/a.txt", "", "/mnt/a.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dialog_start_path(c.default_path, c.last, "/home/u").toStdString(), c.expected)
        << c.default_path << " after " << c.last;
  }
}

TEST(DialogStartPath, QtTranslationFollowsThePagesLanguage) {
  EXPECT_FALSE(qt_translation_name(std::string("en")).has_value());
  for (const std::optional<std::string>& language :
       {std::optional<std::string>("zh-CN"), std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("fr")}) {
    EXPECT_EQ(qt_translation_name(language).value_or(QString()).toStdString(), "qtbase_zh_CN")
        << language.value_or("(unset)");
  }
}

// Answers the next file dialog that opens, from inside its own event loop.
void answer_next_dialog(std::function<void(QFileDialog&)> answer) {
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, answer = std::move(answer)] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    answer(*dialog);
  });
  poll->start(10);
}

class QtFileDialogsTest : public ::testing::Test {
 protected:
  QtFileDialogsTest() { test::qt_app(); }

  // A translations folder with a Qt translation file that holds no messages.
  static void write_empty_translation(const std::filesystem::path& file) {
    const unsigned char magic[] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                   0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(magic), sizeof magic);
  }

  ::varrowick::test::TempDir dir_;
};

TEST_F(QtFileDialogsTest, StartsAtHomeThenInTheFolderLastUsed) {
  std::filesystem::create_directories(dir_.path() / "in");
  const std::string picked = (dir_.path() / "in" / "a.txt").string();
  std::ofstream(picked) << "a";
  QtFileDialogs dialogs(nullptr, QString::fromStdString(dir_.path().string()));

  QString first_start;
  answer_next_dialog([&](QFileDialog& d) {
    first_start = d.directory().absolutePath();
    d.setDirectory(QString::fromStdString((dir_.path() / "in").string()));
    d.selectFile(QString::fromStdString(picked));
    static_cast<QDialog&>(d).accept();  // the file dialog checks the choice as its OK button does
  });
  const auto chosen = dialogs.open({});
  EXPECT_EQ(first_start.toStdString(), QDir(QDir::homePath()).absolutePath().toStdString());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, std::vector<std::string>{picked});

  // The next dialog, a save with a suggested name, starts where the last one ended.
  QString save_start;
  QStringList suggested;
  answer_next_dialog([&](QFileDialog& d) {
    save_start = d.directory().absolutePath();
    suggested = d.selectedFiles();
    d.reject();
  });
  SaveDialogOptions save;
  save.default_path = "report.pdf";
  EXPECT_FALSE(dialogs.save(save).has_value());
  EXPECT_EQ(save_start.toStdString(), (dir_.path() / "in").string());
  ASSERT_EQ(suggested.size(), 1);
  EXPECT_EQ(suggested.first().toStdString(), (dir_.path() / "in" / "report.pdf").string());

  // A folder picker given a folder starts in it.
  QString picker_start;
  answer_next_dialog([&](QFileDialog& d) {
    picker_start = d.directory().absolutePath();
    d.reject();
  });
  OpenDialogOptions folder;
  folder.directory = true;
  folder.default_path = dir_.path().string();
  EXPECT_FALSE(dialogs.open(folder).has_value());
  EXPECT_EQ(picker_start.toStdString(), dir_.path().string());
}

TEST_F(QtFileDialogsTest, InstallsQtsTranslationForThePagesLanguageAsItChanges) {
  write_empty_translation(dir_.path() / "qtbase_zh_CN.qm");
  QtFileDialogs dialogs(nullptr, QString::fromStdString(dir_.path().string()));
  std::optional<std::string> language;  // unset: the page speaks Chinese
  dialogs.set_language_source([&] { return language; });
  const auto open_and_close = [&] {
    answer_next_dialog([](QFileDialog& d) { d.reject(); });
    (void)dialogs.open({});
  };

  open_and_close();
  EXPECT_EQ(dialogs.installed_translation().toStdString(), "qtbase_zh_CN");
  language = "en";
  open_and_close();
  EXPECT_EQ(dialogs.installed_translation().toStdString(), "");
  language = "zh-CN";
  open_and_close();
  EXPECT_EQ(dialogs.installed_translation().toStdString(), "qtbase_zh_CN");

  // Without Qt's translations on the machine the dialogs stay in English.
  ::varrowick::test::TempDir bare;
  QtFileDialogs untranslated(nullptr, QString::fromStdString(bare.path().string()));
  answer_next_dialog([](QFileDialog& d) { d.reject(); });
  (void)untranslated.open({});
  EXPECT_EQ(untranslated.installed_translation().toStdString(), "");
}

}  // namespace
}  // namespace varrowick::desktop::platform
