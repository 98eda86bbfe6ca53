/*
 * Stores one custom avatar picture on disk and reads pictures back as Base64 text. The two
 * commands registered at the end take their argument out of the JSON and hand it to a plain
 * function on the blocking pool, which keeps file work off the thread that runs the coroutine.
 * Saving reuses one file name, so a new picture replaces the last, and the name it answers is what
 * loading accepts.
 */
#include "desktop/commands/avatar_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/base64.hpp"
#include "service/app/app_service.hpp"

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view AVATARS_DIR = "avatars";

// Writes all of `bytes`, creating or truncating the file.
std::error_code write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Closing may overwrite errno, so the write's error is copied first.
      const std::error_code failed(errno, std::generic_category());
      ::close(fd);
      return failed;
    }
    // write may take less than it was offered: with 10 bytes to go and 4 taken, the next round
    // starts at offset 4 and offers 6.
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write at close, so success is known only after it.
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

commands::CommandResult save_custom_avatar(const fs::path& app_data, std::string_view base64_data) {
  const fs::path folder = app_data / AVATARS_DIR;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(ec.message());
  // Decoding comes before the file is opened, since opening truncates it: bad text leaves the
  // earlier picture as it was.
  auto bytes = base64::decode_canonical(base64_data);
  if (!bytes) return tl::unexpected("Invalid base64: " + base64::describe(bytes.error()));
  if (auto failed = write_file(folder / CUSTOM_AVATAR_FILE, *bytes); failed) return tl::unexpected(failed.message());
  return commands::CommandValue(CUSTOM_AVATAR_FILE);
}

commands::CommandResult load_custom_avatar(const fs::path& app_data, std::string_view filename) {
  if (filename.empty()) return tl::unexpected(std::string("Avatar not found: empty file name"));
  if (filename == "." || filename == "..") return tl::unexpected(std::string("Avatar not found: not a file name"));
  // Joining an absolute path would drop the folder, and "a/../../b" would climb out of it.
  if (filename.find('/') != std::string_view::npos) {
    return tl::unexpected(std::string("Avatar not found: the name holds a path separator"));
  }
  std::ifstream in(app_data / AVATARS_DIR / fs::path(filename), std::ios::binary);
  if (!in) return tl::unexpected("Avatar not found: " + std::error_code(errno, std::generic_category()).message());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected("Avatar not found: " + std::error_code(errno, std::generic_category()).message());
  return commands::CommandValue(base64::encode(std::string_view(bytes)));
}

void add_avatar_commands(Dispatcher& dispatcher, fs::path app_data) {
  dispatcher.add_async(
      "save_custom_avatar", {{"base64Data", Param::Kind::Text}},
      [app_data](std::shared_ptr<AppService> service, json::Value args) -> asio::awaitable<commands::CommandResult> {
        // The text lives in the coroutine's frame, which lasts through the wait, so the work may
        // refer to it. The captured folder belongs to the handler object, which must outlive the
        // call.
        const std::string data = args.at("base64Data").get<std::string>();
        co_return co_await async::run_blocking(service->executors().blocking,
                                               [&] { return save_custom_avatar(app_data, data); });
      });
  dispatcher.add_async(
      "load_custom_avatar", {{"filename", Param::Kind::Text}},
      [app_data](std::shared_ptr<AppService> service, json::Value args) -> asio::awaitable<commands::CommandResult> {
        const std::string name = args.at("filename").get<std::string>();
        co_return co_await async::run_blocking(service->executors().blocking,
                                               [&] { return load_custom_avatar(app_data, name); });
      });
}

}  // namespace varrowick::desktop
