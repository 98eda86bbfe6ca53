#pragma once
// The main window's page and the profile it lives in, with the page's
// policy (context/web_policy.hpp) applied: navigation stays in the app
// origin, clicked web links go to the system browser, no new windows, every
// feature permission (camera, microphone, location, notifications, screen
// capture, ...) denied, downloads cancelled, file-system access refused.
//
// GUI thread only.

#include <filesystem>
#include <functional>

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

namespace varrowick::desktop::window {

// A named, persistent profile (Qt's default one keeps nothing), storing its
// data in `storage_dir`, with the app scheme's handler installed and every
// download refused. Owned by `parent`.
[[nodiscard]] QWebEngineProfile* make_app_profile(const std::filesystem::path& storage_dir, QObject* parent);

class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  // `open_externally` receives the web links the user clicked.
  AppPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_externally, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  std::function<void(const QUrl&)> open_externally_;
};

}  // namespace varrowick::desktop::window
