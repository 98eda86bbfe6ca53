/*
 * Puts files and pictures on the clipboard, reads file paths from it and saves screenshots to
 * temporary files. Slow work such as decoding, encoding, disk access and waiting for the portal
 * runs on the blocking pool; from there the clipboard is reached through a hop to the GUI thread,
 * which gives no result once the window is closing. The commands share one immutable set of parts,
 * kept alive by the work that uses it. Failures travel back as error text, and exceptions from
 * pool work are turned into such text too.
 */
#include "desktop/commands/clipboard_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QString>
#include <QUrl>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/utf8.hpp"
#include "desktop/commands/file_ops.hpp"
#include "desktop/commands/thumbnails.hpp"
#include "desktop/platform/unique_fd.hpp"
#include "service/app/app_service.hpp"

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using commands::CommandResult;
using commands::CommandValue;
using Kind = Param::Kind;
using Fd = platform::UniqueFd;

// Room for 1 MiB up front, so that a typical picture does not make the buffer grow in many small
// steps.
constexpr qsizetype PNG_BUFFER_START = 1 << 20;
constexpr std::size_t SCREENSHOT_RANDOM_LENGTH = 6;
// Clashes of six random characters are rare; many in a row mean something
// else keeps making names there.
constexpr int SCREENSHOT_CREATE_TRIES = 100;
constexpr std::string_view WINDOW_CLOSING = "the window is closing";

const std::shared_ptr<spdlog::logger>& clipboard_commands_logger() {
  static const auto instance = log::get("varrowick_desktop_lib::commands");
  return instance;
}

std::string too_large(std::int64_t width, std::int64_t height) {
  return fmt::format("image too large for clipboard bitmap: {}x{}", width, height);
}

std::string errno_text(int error) { return files::platform_error_text({error, std::generic_category()}); }

// 0, or the errno of the failed write.
int write_all(int fd, const QByteArray& bytes) {
  // Loops because one write may take just part of the bytes: of 100 bytes with 60 taken, the next
  // call offers the 40 from offset 60.
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += wrote;
  }
  return 0;
}

// The picture is encoded here, on the pool, before the hop, so the GUI thread has only finished
// data to place. A folder or a file without an image extension gets the URL alone.
CommandResult copy_path(const ClipboardCommandParts& parts, const std::string& saved_path, bool is_folder) {
  if (!files::path_exists(saved_path)) return tl::unexpected("path does not exist: " + saved_path);
  std::error_code ec;
  // A file URL needs an absolute path. An error here is not answered at once but together with the
  // URL checks below.
  const fs::path path = fs::absolute(saved_path, ec);
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path.string()));
  if (ec || !url.isValid() || url.isEmpty()) return tl::unexpected("no file URL for path: " + saved_path);

  std::optional<QByteArray> png;
  if (!is_folder && files::is_image_extension(saved_path)) {
    auto made = clipboard_png(path, parts.encode);
    if (made) {
      png = std::move(*made);
    } else {
      // A picture that cannot be encoded does not fail the command: the PNG stays unset and the
      // file's URL is still copied.
      clipboard_commands_logger()->warn(
          "Mac PNG encode failed; will write file URL only diag_tag=CLIPBOARD_BITMAP_ENCODE_FAIL saved_path={} "
          "error={}",
          log::escape(saved_path), log::escape(made.error()));
    }
  }
  // The lambda refers to locals of this function, so the hop has to wait until it has run. The
  // value it returns only tells "ran" from "refused".
  const auto done = parts.gui->run([&] {
    parts.clipboard->set_file(url, png);
    return true;
  });
  if (!done) return tl::unexpected(fmt::format("clipboard task panicked: {}", WINDOW_CLOSING));
  return CommandValue();
}

// JSON text must be UTF-8 while a file name may hold other bytes, hence the lossy conversion.
// Three paths with a limit of 1 give a list of one; no paths give an empty list, not null.
CommandValue path_list(const std::vector<std::string>& paths, std::size_t most) {
  CommandValue list = CommandValue::array();
  for (std::size_t i = 0; i < paths.size() && i < most; ++i) list.push_back(utf8::lossy(paths[i]));
  return list;
}

CommandResult first_clipboard_path(const ClipboardCommandParts& parts) {
  auto paths = parts.gui->run([&] { return parts.clipboard->file_paths(); });
  if (!paths) return tl::unexpected(fmt::format("read clipboard task panicked: {}", WINDOW_CLOSING));
  return path_list(*paths, 1);
}

// The eight-byte PNG signature. It holds no zero byte, so comparing it as a C string covers its
// full length.
bool is_png(const std::string& bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

// The screenshot file: created new, kept open for writing the picture.
struct ScreenshotFile {
  fs::path path;
  Fd fd;

  // Undoes the creation. Each failure after the file exists must come through here, or an empty or
  // partial file stays in the folder.
  void discard() {
    fd.close();
    ::unlink(path.c_str());
  }
};

tl::expected<ScreenshotFile, std::string> create_screenshot_file(const fs::path& temp_dir) {
  std::error_code ec;
  const fs::path dir = temp_dir.empty() ? fs::temp_directory_path(ec) : temp_dir;
  if (ec) return tl::unexpected("Failed to create temp file: " + files::platform_error_text(ec));
  for (int attempt = 0; attempt < SCREENSHOT_CREATE_TRIES; ++attempt) {
    ScreenshotFile file;
    file.path = dir / fmt::format("{}{}.png", SCREENSHOT_PREFIX, files::random_name_part(SCREENSHOT_RANDOM_LENGTH));
    // O_EXCL makes the check and the creation one step: a name already taken, even by a symbolic
    // link, fails with EEXIST instead of being opened. Mode 0600 keeps the picture readable by its
    // owner only.
    file.fd = Fd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd.ok()) return file;
    // Only a taken name is worth another random one; other errors, such as a missing folder, would
    // come back on the next try.
    if (errno != EEXIST) return tl::unexpected("Failed to create temp file: " + errno_text(errno));
  }
  return tl::unexpected("Failed to create temp file: " + errno_text(EEXIST));
}

// The portal's picture as PNG bytes; empty when the file is empty.
tl::expected<QByteArray, std::string> screenshot_png(const fs::path& picture) {
  auto bytes = files::read_whole_file(picture);
  if (!bytes) return tl::unexpected(std::move(bytes).error());
  // PNG bytes pass through unchanged, which spares a decode and a second encode. Empty input also
  // passes, and the caller treats it as a cancelled screenshot.
  if (bytes->empty() || is_png(*bytes)) return QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size()));
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size()))) {
    return tl::unexpected("the portal's picture is not one Qt can read: " + utf8::debug_quoted(picture.string()));
  }
  return encode_png(image);
}

// The target file is made before the portal is asked, so an unusable temporary folder fails before
// the user is bothered with a screenshot.
CommandResult take_screenshot(platform::ScreenshotPortal& portal, const fs::path& temp_dir) {
  auto file = create_screenshot_file(temp_dir);
  if (!file) return tl::unexpected(std::move(file).error());
  auto picture = portal.request();
  if (!picture) {
    file->discard();
    if (picture.error().kind == platform::ScreenshotFailure::Kind::Cancelled) {
      return tl::unexpected(std::string("Screenshot cancelled"));
    }
    return tl::unexpected("Failed to launch screenshot portal: " + picture.error().text);
  }
  auto png = screenshot_png(*picture);
  if (!png) {
    file->discard();
    return tl::unexpected("Failed to copy screenshot: " + png.error());
  }
  if (png->isEmpty()) {
    file->discard();
    return tl::unexpected(std::string("Screenshot cancelled"));
  }
  int error = write_all(file->fd.get(), *png);
  // Closing can report a write error that came late, so it counts as part of the writing.
  if (error == 0) error = file->fd.close();
  if (error != 0) {
    file->discard();
    return tl::unexpected("Failed to copy screenshot: " + errno_text(error));
  }
  // On success the file stays on disk, and its path is the answer.
  return utf8::lossy(file->path.string());
}

// Runs `work` on the blocking pool; an exception out of it is the failure
// of the blocking task, answered as `failed` and its text.
template <class Work>
asio::awaitable<CommandResult> on_pool(std::shared_ptr<AppService> service, const char* failed, Work work) {
  // The exception is caught inside the pool's function, so the await gets an ordinary result. The
  // prefix is a bare pointer kept across the wait, so callers must pass a string literal or other
  // text that lasts.
  auto guarded = [failed, work = std::move(work)]() -> CommandResult {
    try {
      return work();
    } catch (const std::exception& e) {
      return tl::unexpected(failed + std::string(e.what()));
    }
  };
  CommandResult result = co_await async::run_blocking(service->executors().blocking, std::move(guarded));
  co_return result;
}

}  // namespace

tl::expected<QByteArray, std::string> encode_png(const QImage& image) {
  QByteArray bytes;
  bytes.reserve(PNG_BUFFER_START);
  // The buffer writes straight into the byte array and does not own it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) return tl::unexpected(writer.errorString().toStdString());
  buffer.close();
  return bytes;
}

// Sizes of zero or less are refused before the casts, which would turn -1 into a huge number. The
// product needs 64 bits: 50000 x 50000 is 2,500,000,000, more than a 32-bit int holds.
bool fits_clipboard_bitmap(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return false;
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= CLIPBOARD_BITMAP_MAX_PIXELS;
}

tl::expected<QByteArray, std::string> clipboard_png(const fs::path& path, const PngEncoder& encode) {
  QImageReader reader;
  prepare_picture_reader(reader, path);
  // The size from the header spares decoding a picture that is too large.
  if (const QSize size = reader.size(); size.isValid() && !fits_clipboard_bitmap(size.width(), size.height())) {
    return tl::unexpected(too_large(size.width(), size.height()));
  }
  const QImage image = reader.read();
  if (image.isNull()) return tl::unexpected("open image: " + reader.errorString().toStdString());
  // Checked again on the decoded picture, because a header may give no size, in which case the
  // first check was skipped.
  if (!fits_clipboard_bitmap(image.width(), image.height()))
    return tl::unexpected(too_large(image.width(), image.height()));
  auto png = encode(image);
  if (!png) return tl::unexpected("PNG encode: " + png.error());
  return png;
}

void add_clipboard_commands(Dispatcher& dispatcher, ClipboardCommandParts parts) {
  // The blocking work of each command is a named local: a temporary in the
  // awaited expression is destroyed twice by g++ 12's coroutines.
  auto shared = std::make_shared<const ClipboardCommandParts>(std::move(parts));
  dispatcher.add_async(
      "copy_path_to_clipboard", {{"savedPath", Kind::Text}, {"isFolder", Kind::Boolean}},
      [shared](std::shared_ptr<AppService> service, json::Value args) -> asio::awaitable<CommandResult> {
        // The arguments are copied out of the JSON into the work itself, along with a share of the
        // parts, so the pool needs nothing from this coroutine's frame.
        auto work = [shared, saved_path = args.at("savedPath").get<std::string>(),
                     is_folder = args.at("isFolder").get<bool>()] { return copy_path(*shared, saved_path, is_folder); };
        CommandResult result = co_await on_pool(std::move(service), "clipboard task panicked: ", std::move(work));
        co_return result;
      });
  dispatcher.add_async("read_clipboard_file_paths",
                       [shared](std::shared_ptr<AppService> service, json::Value) -> asio::awaitable<CommandResult> {
                         auto work = [shared] { return first_clipboard_path(*shared); };
                         CommandResult result =
                             co_await on_pool(std::move(service), "read clipboard task panicked: ", std::move(work));
                         co_return result;
                       });
  dispatcher.add_sync("read_clipboard_files", [shared](const json::Value&) -> CommandResult {
    // Calls the clipboard directly, without the hop, so this handler must run on the GUI thread.
    // SIZE_MAX means no limit on the paths.
    return path_list(shared->clipboard->file_paths(), SIZE_MAX);
  });
  dispatcher.add_async(
      "take_screenshot", [shared](std::shared_ptr<AppService> service, json::Value) -> asio::awaitable<CommandResult> {
        // Holds a pool thread until the portal has answered, which may take as long as the user
        // does.
        auto work = [shared] { return take_screenshot(*shared->portal, shared->temp_dir); };
        CommandResult result = co_await on_pool(std::move(service), "screenshot task failed: ", std::move(work));
        co_return result;
      });
}

}  // namespace varrowick::desktop
