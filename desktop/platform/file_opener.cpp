/*
 * Opens local files with the desktop's handler and shows them in the file manager. reveal asks the
 * file manager over D-Bus first and falls back to opening the parent folder, so only a failure of
 * that fallback reaches the caller. The recording fake funnels both calls through `record`.
 */
#include "desktop/platform/file_opener.hpp"

#include <utility>

#include <fmt/format.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace varrowick::desktop::platform {

namespace {

bool open_local(const std::filesystem::path& path) {
  std::lock_guard lock(desktop_services_mutex());
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

// The file manager's ShowItems on the session bus; false when no bus, no
// file manager or an error reply.
bool show_items(const std::filesystem::path& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  const QString uri = QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
  // ShowItems takes a list of addresses and a startup id; the id is left empty.
  call << QStringList{uri} << QString();
  // A timeout comes back as an error message, so it counts as "not shown" and leads reveal to its
  // fallback.
  const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(REVEAL_TIMEOUT.count()));
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

std::mutex& desktop_services_mutex() {
  // Built on first use, which the language makes thread-safe, and one instance for every caller in
  // the program.
  static std::mutex instance;
  return instance;
}

std::string opener_failure_text() { return fmt::format("error spawning command(s) '{}'", SYSTEM_OPENER); }

tl::expected<void, std::string> DesktopFileOpener::open(const std::filesystem::path& path) {
  if (!open_local(path)) return tl::unexpected(opener_failure_text());
  return {};
}

tl::expected<void, std::string> DesktopFileOpener::reveal(const std::filesystem::path& path) {
  if (show_items(path)) return {};
  // For "/home/u/a.txt" this opens "/home/u", without selecting the item.
  return open(path.parent_path());
}

tl::expected<void, std::string> RecordingFileOpener::open(const std::filesystem::path& path) {
  return record("open " + path.string());
}

tl::expected<void, std::string> RecordingFileOpener::reveal(const std::filesystem::path& path) {
  return record("reveal " + path.string());
}

std::vector<std::string> RecordingFileOpener::calls() const {
  // The copy is made under the lock, so the caller's list stays as it was while other threads go
  // on recording.
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingFileOpener::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingFileOpener::fail_with(std::string failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

tl::expected<void, std::string> RecordingFileOpener::record(std::string call) {
  // The mutex is not recursive: a method that already holds it must not call `record`. Recording
  // and reading the failure happen under one lock, and a failing call is recorded too.
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (!failure_.empty()) return tl::unexpected(failure_);
  return {};
}

}  // namespace varrowick::desktop::platform
