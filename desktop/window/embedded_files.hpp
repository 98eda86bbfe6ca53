#pragma once
// The front end's built files, compiled into the program (the build lists
// desktop/web/dist in a resource file; desktop/cmake/build_web.cmake), and
// the scheme handler that serves them to the web view under the app origin
// (context/app_info.hpp).
//
// A path that is not among the files is answered with index.html and logged:
// the page is a single-page application, and a missing asset must show up in
// the log rather than as a blank window.
//
// `register_app_scheme` must run before the QApplication is made; the lookup
// functions may be called from any thread once `init_embedded_files` ran; the
// handler lives on the GUI thread with its profile.

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineUrlRequestJob;

namespace varrowick::desktop::window {

// Registers the app scheme with the web engine: secure, local (no other
// origin may load it, and its pages may load its files), host syntax so that the page has a real origin, and
// CORS-enabled, which module scripts loaded with "crossorigin" need.
void register_app_scheme();

// Links the compiled-in files into the program's resources. Idempotent.
void init_embedded_files();

struct EmbeddedFile {
  QString path;          // the file served, from the root: "/index.html"
  QByteArray mime_type;  // e.g. "text/javascript"
  QByteArray bytes;
  bool fallback = false;  // the asked path was missing; this is index.html
};

// The file for a URL path ("/" and "" mean "/index.html"); a missing file
// (or a path that climbs with "..") gives index.html with `fallback` set.
// None only when not even index.html is embedded.
[[nodiscard]] std::optional<EmbeddedFile> find_embedded_file(const QString& url_path);

// Every embedded file by its path from the root, sorted.
[[nodiscard]] QStringList embedded_file_paths();

// The type a file is served with, by its name.
[[nodiscard]] QByteArray mime_type_for(const QString& path);

class EmbeddedFilesHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace varrowick::desktop::window
