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
#include "service/app_service.hpp"

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view AVATARS_DIR = "avatars";

bool in_standard_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Writes all of `bytes`, creating or truncating the file.
std::error_code write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code failed(errno, std::generic_category());
      ::close(fd);
      return failed;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> decode_canonical_base64(std::string_view text) {
  // The alphabet and the place of "=" first, for a description that says
  // where; then the length, then the trailing bits (the core decoder
  // refuses non-zero ones, but takes unpadded input, which is not canonical).
  const std::size_t padding_at = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < padding_at; ++i) {
    if (!in_standard_alphabet(text[i])) return tl::unexpected(fmt::format("invalid character at offset {}", i));
  }
  if (text.find_first_not_of('=', padding_at) != std::string_view::npos || text.size() - padding_at > 2) {
    return tl::unexpected(fmt::format("misplaced padding at offset {}", padding_at));
  }
  if (text.size() % 4 != 0) {
    return tl::unexpected(fmt::format("length {} is not a multiple of 4 (padding missing)", text.size()));
  }
  auto bytes = base64::decode(text, base64::Alphabet::Standard);
  if (!bytes) return tl::unexpected(std::string("non-zero trailing bits in the last group"));
  return std::move(*bytes);
}

commands::CommandResult save_custom_avatar(const fs::path& app_data, std::string_view base64_data) {
  const fs::path folder = app_data / AVATARS_DIR;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(ec.message());
  auto bytes = decode_canonical_base64(base64_data);
  if (!bytes) return tl::unexpected("Invalid base64: " + bytes.error());
  if (auto failed = write_file(folder / CUSTOM_AVATAR_FILE, *bytes); failed) return tl::unexpected(failed.message());
  return commands::CommandValue(CUSTOM_AVATAR_FILE);
}

commands::CommandResult load_custom_avatar(const fs::path& app_data, std::string_view filename) {
  if (filename.empty()) return tl::unexpected(std::string("Avatar not found: empty file name"));
  if (filename == "." || filename == "..") return tl::unexpected(std::string("Avatar not found: not a file name"));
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
  dispatcher.add_async("save_custom_avatar", {{"base64Data", Param::Kind::Text}},
                       [app_data](std::shared_ptr<AppService> service,
                                  json::Value args) -> asio::awaitable<commands::CommandResult> {
                         const std::string data = args.at("base64Data").get<std::string>();
                         co_return co_await async::run_blocking(service->executors().blocking,
                                                                [&] { return save_custom_avatar(app_data, data); });
                       });
  dispatcher.add_async("load_custom_avatar", {{"filename", Param::Kind::Text}},
                       [app_data](std::shared_ptr<AppService> service,
                                  json::Value args) -> asio::awaitable<commands::CommandResult> {
                         const std::string name = args.at("filename").get<std::string>();
                         co_return co_await async::run_blocking(service->executors().blocking,
                                                                [&] { return load_custom_avatar(app_data, name); });
                       });
}

}  // namespace varrowick::desktop
