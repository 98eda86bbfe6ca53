/*
 * Builds the web profile and the page on it, with refusal as the usual answer. Rules that belong
 * to the profile, such as storage, downloads and settings, are set once in make_app_profile and
 * apply to the pages that use it. AppPage answers what the engine asks of a single page, through
 * signal handlers and overridden virtuals. A navigation passes through acceptNavigationRequest to
 * decide_navigation, and then loads, goes to the external opener or is logged and dropped.
 */
#include "desktop/window/app_page.hpp"

#include <QColor>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>

#include "core/log.hpp"
#include "desktop/context/app_info.hpp"
#include "desktop/context/web_policy.hpp"
#include "desktop/window/embedded_files.hpp"

namespace varrowick::desktop::window {

namespace {

const std::shared_ptr<spdlog::logger>& app_page_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

using context::qstr;

}  // namespace

// For a storage_dir of /a/b the data goes to /a/b/storage and the cache to /a/b/cache. Pages made
// on this profile must be destroyed before it.
QWebEngineProfile* make_app_profile(const std::filesystem::path& storage_dir, QObject* parent) {
  auto* profile = new QWebEngineProfile(qstr(context::WEB_PROFILE_NAME), parent);
  profile->setPersistentStoragePath(QString::fromStdString((storage_dir / "storage").string()));
  profile->setCachePath(QString::fromStdString((storage_dir / "cache").string()));
  // Installing does not hand over ownership, so the handler is made a child of the profile and
  // goes away with it.
  profile->installUrlSchemeHandler(
      QByteArray(context::APP_SCHEME.data(), static_cast<qsizetype>(context::APP_SCHEME.size())),
      new EmbeddedFilesHandler(profile));
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, [](QWebEngineDownloadRequest* download) {
    app_page_logger()->warn("download refused: {}", download->url().toString().toStdString());
    download->cancel();
  });
  // The app scheme is registered as a local one, so its pages count as local content; file URLs
  // are open to such content by default, which makes the first switch necessary.
  QWebEngineSettings* settings = profile->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
  settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
  return profile;
}

AppPage::AppPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_externally, QObject* parent)
    : QWebEnginePage(profile, parent), open_externally_(std::move(open_externally)) {
  setBackgroundColor(QColor(Qt::white));
  // Each request is answered at once, as an unanswered one would leave the page's script waiting.
  connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
    app_page_logger()->info("permission refused: feature {} for {}", static_cast<int>(feature),
                            origin.toString().toStdString());
    setFeaturePermission(origin, feature, PermissionDeniedByUser);
  });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
          [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
          [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
}

// Returning false drops the navigation and leaves the current document in place. Only a clicked
// link is reported as such to decide_navigation; redirects, form posts and loads started by code
// are not.
bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  switch (context::decide_navigation(url, isMainFrame, type == NavigationTypeLinkClicked)) {
    case context::NavigationDecision::Allow:
      return true;
    case context::NavigationDecision::OpenExternally:
      // An empty callback is tolerated: the link is then simply not followed.
      if (open_externally_) open_externally_(url);
      return false;
    case context::NavigationDecision::Refuse:
      break;
  }
  app_page_logger()->warn("navigation refused: {}", url.toString().toStdString());
  return false;
}

// A null page tells the engine to open nothing. The JavascriptCanOpenWindows setting covers
// scripts only; a link with a _blank target still arrives here.
QWebEnginePage* AppPage::createWindow(WebWindowType /*type*/) {
  app_page_logger()->warn("new window refused");
  return nullptr;
}

// Page messages are logged one step below their own level: an error becomes a warning, a warning
// becomes info and the rest debug. The text is passed as an argument, not as the format string, so
// braces in it are printed as they are.
void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
  const auto spd_level = level == ErrorMessageLevel     ? spdlog::level::warn
                         : level == WarningMessageLevel ? spdlog::level::info
                                                        : spdlog::level::debug;
  static const auto page_logger = log::get("varrowick_desktop_lib::page");
  page_logger->log(spd_level, "console: {} ({}:{})", message.toStdString(), source.toStdString(), line);
}

}  // namespace varrowick::desktop::window
