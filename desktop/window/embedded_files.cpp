/*
 * Answers the web engine's requests for the app scheme from files held in the Qt resource tree.
 * requestStarted passes the URL's path to find_embedded_file, which normalises it, reads the
 * resource, picks a type by suffix and falls back to the index page when the file is missing. The
 * resources must be linked in before a lookup, so both lookup functions call init_embedded_files
 * first. Registering the scheme is a separate, earlier step.
 */
#include "desktop/window/embedded_files.hpp"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "core/log.hpp"
#include "desktop/context/app_info.hpp"

// Q_INIT_RESOURCE declares the resource's initialiser where it is used, so it
// must be used outside any namespace.
static void init_web_resources() { Q_INIT_RESOURCE(varrowick_web); }

namespace varrowick::desktop::window {

namespace {

const std::shared_ptr<spdlog::logger>& embedded_files_logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

// The root has no trailing slash and paths start with one, so joining gives ":/web/index.html" and
// cutting the root off again leaves "/index.html".
constexpr char RESOURCE_ROOT[] = ":/web";
constexpr char INDEX_PATH[] = "/index.html";

// None means missing, a folder or unreadable. An existing empty file gives an empty array, which
// counts as found.
std::optional<QByteArray> read_resource(const QString& path) {
  const QString name = QLatin1String(RESOURCE_ROOT) + path;
  // A folder of the resources opens as an empty file.
  if (!QFileInfo(name).isFile()) return std::nullopt;
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

// The root-based path of a URL path, or none when it leaves the root.
std::optional<QString> normalised(const QString& url_path) {
  if (url_path.isEmpty() || url_path == QLatin1String("/")) return QString::fromLatin1(INDEX_PATH);
  if (!url_path.startsWith(QLatin1Char('/'))) return std::nullopt;
  // Only whole segments are compared: "/a/../b" splits into "", "a", ".." and "b" and is turned
  // down, while "/a..b.js" passes. QUrl::path() decodes percent escapes, so encoded dots are seen
  // here as dots.
  const QStringList parts = url_path.split(QLatin1Char('/'));
  for (const QString& part : parts) {
    if (part == QLatin1String("..") || part == QLatin1String(".")) return std::nullopt;
  }
  return url_path;
}

}  // namespace

void register_app_scheme() {
  QWebEngineUrlScheme scheme(
      QByteArray(context::APP_SCHEME.data(), static_cast<qsizetype>(context::APP_SCHEME.size())));
  // Host syntax has a host but no port, hence the unspecified default port.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  // A local scheme's pages may load its files only with local access; the
  // profile keeps file: out of reach (LocalContentCanAccessFileUrls off).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void init_embedded_files() {
  // The static initialiser runs once, and threads that arrive meanwhile wait for it to finish.
  static const bool done = [] {
    init_web_resources();
    return true;
  }();
  (void)done;
}

QByteArray mime_type_for(const QString& path) {
  // Takes the text after the last dot: "/app.min.js" gives "js". A name without a dot gives the
  // whole path, which matches nothing in the table.
  const QString suffix = path.section(QLatin1Char('.'), -1).toLower();
  // The table comes before the MIME database so that these types do not depend on the system's
  // setup; browsers refuse module scripts that lack a JavaScript type.
  static const std::pair<const char*, const char*> KNOWN[] = {
      {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},        {"map", "application/json"},
  };
  for (const auto& [ext, type] : KNOWN) {
    if (suffix == QLatin1String(ext)) return type;
  }
  // Matches by name alone, because the path is relative to the resource root and names no file
  // that could be opened to inspect its content.
  const QMimeType guessed = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
  if (guessed.isValid() && !guessed.isDefault()) return guessed.name().toUtf8();
  return "application/octet-stream";
}

std::optional<EmbeddedFile> find_embedded_file(const QString& url_path) {
  init_embedded_files();
  if (const std::optional<QString> path = normalised(url_path)) {
    if (std::optional<QByteArray> bytes = read_resource(*path)) {
      return EmbeddedFile{*path, mime_type_for(*path), std::move(*bytes), false};
    }
  }
  // Reached for a missing file and for a path that normalised turned down. A request for the index
  // itself succeeds above, with fallback unset.
  std::optional<QByteArray> index = read_resource(QString::fromLatin1(INDEX_PATH));
  if (!index) return std::nullopt;
  return EmbeddedFile{QString::fromLatin1(INDEX_PATH), "text/html", std::move(*index), true};
}

QStringList embedded_file_paths() {
  init_embedded_files();
  QStringList paths;
  const QString root = QLatin1String(RESOURCE_ROOT);
  QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) paths << it.next().mid(root.size());
  // The iterator promises no order.
  paths.sort();
  return paths;
}

void EmbeddedFilesHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  // The resources are read-only, so other methods are denied; a failed job must not be replied to,
  // hence the return.
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path leaves out query and fragment, so "/app.js?v=2" looks up "/app.js".
  const QString path = job->requestUrl().path();
  std::optional<EmbeddedFile> file = find_embedded_file(path);
  if (!file) {
    embedded_files_logger()->error("no front end is embedded; cannot serve {}", path.toStdString());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (file->fallback) embedded_files_logger()->warn("asset not found: {}; serving index.html", path.toStdString());
  auto* buffer = new QBuffer(job);  // the job owns it and closes it when done
  // QBuffer takes new data only while closed, and the reply needs a readable device, so the order
  // is setData, open, reply. The buffer shares the bytes and keeps them alive after `file` goes
  // out of scope.
  buffer->setData(file->bytes);
  buffer->open(QIODevice::ReadOnly);
  job->reply(file->mime_type, buffer);
}

}  // namespace varrowick::desktop::window
