/*
 * Turns a Base64 voice clip into a new file and answers with its path. The data is decoded and the
 * name checked before anything on disk is touched. The folder is then opened and checked as a
 * descriptor, and the file is created, or removed after a failed write, relative to that
 * descriptor instead of through the path. Calls share no state: exclusive creation keeps their
 * files apart.
 */
#include "desktop/commands/voice_recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "desktop/commands/file_ops.hpp"
#include "desktop/platform/unique_fd.hpp"
#include "service/app/app_service.hpp"

namespace varrowick::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t RANDOM_LENGTH = 6;
// Clashes of six random characters are rare; many in a row mean something
// else keeps making names there.
constexpr int CREATE_TRIES = 100;

// The error number is a parameter so that calls made while formatting cannot change it. For 2 the
// text holds "(os error 2) at path" and the quoted path.
std::string system_error_at(int error, const fs::path& path) {
  return fmt::format("{} (os error {}) at path {}", std::error_code(error, std::system_category()).message(), error,
                     utf8::debug_quoted(path.string()));
}

using Fd = platform::UniqueFd;

// Why `file_name` cannot be the end of a name in the folder, or nothing.
std::optional<std::string> refuse_name(std::string_view file_name) {
  // A "/" would make openat() look in another directory, and a NUL would cut the C string short,
  // so the file's name would differ from the path returned. ".." is refused anywhere, even in
  // "a..b".
  if (file_name.find('/') != std::string_view::npos || file_name.find('\0') != std::string_view::npos ||
      file_name.find("..") != std::string_view::npos) {
    return fmt::format("{} is not a plain file name (no \"/\", NUL or \"..\")", utf8::debug_quoted(file_name));
  }
  // Bytes count here, not characters: the limit is 255 - 10 - 7 = 238. An empty name passes and
  // gives a file name ending in "_".
  if (file_name.size() > VOICE_FILE_NAME_MAX) {
    return fmt::format("the file name is {} bytes long, more than {}", file_name.size(), VOICE_FILE_NAME_MAX);
  }
  return std::nullopt;
}

// The private folder, open; made when missing. Refused when it is not a
// directory of this user that only this user may enter.
tl::expected<Fd, std::string> open_private_folder(const fs::path& folder) {
  // EEXIST says nothing about what is there; the open and the checks below decide that.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(system_error_at(errno, folder));
  // O_NOFOLLOW fails on a symbolic link in the last place and O_DIRECTORY on a plain file.
  // Checking the open descriptor ties the answer to the very folder the file is later created in.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return tl::unexpected(system_error_at(errno, folder));
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return tl::unexpected(system_error_at(errno, folder));
  // 077 covers the group's and others' bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return tl::unexpected(fmt::format("{} is not a private folder of this user", utf8::debug_quoted(folder.string())));
  }
  return dir;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes, int& error) {
  std::size_t done = 0;
  // write() may take only part: if 4 of 10 bytes go, the next call starts at offset 4 with 6 left.
  // EINTR means nothing was written, so the same part is tried again. No bytes at all is a success
  // and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

fs::path voice_folder(const fs::path& temp_dir) { return temp_dir / fmt::format("varrowick-voice-{}", ::geteuid()); }

commands::CommandResult save_voice_recording(std::string_view base64_data, std::string_view file_name,
                                             const fs::path& temp_dir) {
  auto bytes = base64::decode_canonical(base64_data);
  if (!bytes) return tl::unexpected("Failed to decode base64: " + base64::describe(bytes.error()));

  if (auto refused = refuse_name(file_name)) return tl::unexpected("Failed to create temp file: " + *refused);
  const fs::path folder = voice_folder(temp_dir);
  auto dir = open_private_folder(folder);
  if (!dir) return tl::unexpected("Failed to create temp file: " + dir.error());

  for (int attempt = 0; attempt < CREATE_TRIES; ++attempt) {
    const std::string name =
        fmt::format("{}{}_{}", VOICE_FILE_PREFIX, files::random_name_part(RANDOM_LENGTH), file_name);
    const fs::path path = folder / name;
    // O_EXCL makes the test for an existing name and the creation one step, so two calls drawing
    // the same name cannot share a file. Only that clash draws again; other errors end the call.
    Fd file(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      return tl::unexpected("Failed to create temp file: " + system_error_at(errno, path));
    }
    int error = 0;
    // Closing counts as part of writing, since some file systems report a failed write only then.
    // Either failure removes the name, so no partial recording stays.
    if (!write_all(file.get(), *bytes, error) || (error = file.close()) != 0) {
      ::unlinkat(dir->get(), name.c_str(), 0);
      return tl::unexpected("Failed to write voice data: " + system_error_at(error, path));
    }
    return commands::CommandValue(utf8::lossy(path.string()));
  }
  // Reached only after 100 clashes, so EEXIST is reported for the folder as a whole.
  return tl::unexpected("Failed to create temp file: " + system_error_at(EEXIST, folder));
}

void add_save_voice_recording(Dispatcher& dispatcher, fs::path temp_dir) {
  dispatcher.add_async(
      "save_voice_recording", {Param{"base64Data", Param::Kind::Text}, Param{"fileName", Param::Kind::Text}},
      [temp_dir = std::move(temp_dir)](std::shared_ptr<AppService> service,
                                       json::Value args) -> asio::awaitable<commands::CommandResult> {
        const std::string data = args.value("base64Data", std::string());
        const std::string file_name = args.value("fileName", std::string());
        // The texts captured by reference are locals of this coroutine, which stays suspended
        // until the blocking call is done.
        co_return co_await async::run_blocking(service->executors().blocking, [&] {
          std::error_code ec;
          // The lookup sets ec when the temporary directory cannot be used; with a given temp_dir
          // it stays clear.
          const fs::path base = temp_dir.empty() ? fs::temp_directory_path(ec) : temp_dir;
          if (ec) return commands::CommandResult(tl::unexpected("Failed to create temp file: " + ec.message()));
          return save_voice_recording(data, file_name, base);
        });
      });
}

}  // namespace varrowick::desktop
