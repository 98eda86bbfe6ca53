/*
 * Implements the page's file commands as small work functions, most of them wrapped by blocking()
 * into coroutines that run on the blocking pool. A typical one resolves the transferred file from
 * its keys, does one job through the files helpers, the thumbnailer or the opener, and turns the
 * outcome into a CommandResult. The work functions dereference argument reads without testing
 * them, which holds only because the dispatcher has checked the parameter list given at
 * registration. A key read in a body and its entry in that list must therefore change together.
 */
#include "desktop/commands/file_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/async/blocking.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "desktop/commands/file_ops.hpp"
#include "desktop/commands/thumbnails.hpp"
#include "service/app/app_service.hpp"
#include "service/library/thumbnail_cache.hpp"

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using commands::Args;
using commands::CommandResult;
using commands::CommandValue;
using Kind = Param::Kind;

// The three keys that name a transferred file.
struct FileRef {
  std::string file_name;
  std::optional<std::string> source_path;
  std::optional<std::string> saved_path;

  // The arguments were checked by the dispatcher.
  static FileRef from(const Args& args) {
    // Any command that uses FileRef has to be registered with FILE_REF_PARAMS, or these
    // dereferences have no check behind them.
    return {*args.text("fileName"), *args.optional_text("sourcePath"), *args.optional_text("savedPath")};
  }
  [[nodiscard]] std::optional<fs::path> resolve(const AppService& service) const {
    return files::resolve_transferred_file(service.get_receive_dir(), file_name, source_path, saved_path);
  }
};

const std::vector<Param> FILE_REF_PARAMS{
    {"fileName", Kind::Text}, {"sourcePath", Kind::OptionalText}, {"savedPath", Kind::OptionalText}};

// Works on its own copy, so the shared list stays at three entries: adding destPath gives
// save_file_as four.
std::vector<Param> with(std::vector<Param> params, Param extra) {
  params.push_back(std::move(extra));
  return params;
}

CommandResult null_or(const tl::expected<void, std::string>& done) {
  if (!done) return tl::unexpected(done.error());
  return CommandValue();
}

// File names on Linux are plain bytes and need not be UTF-8, while the answer has to be text.
std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// Runs `work(service, args)` on the blocking pool.
template <class Work>
commands::CommandFn blocking(std::string name, Work work) {
  return [name = std::move(name), work = std::move(work)](std::shared_ptr<AppService> service,
                                                          json::Value arguments) -> asio::awaitable<CommandResult> {
    auto pool = service->executors().blocking;
    // The job borrows the arguments and the service from this coroutine's frame, so the frame must
    // stay until the job ends. The name and the work live in the closure instead, so the CommandFn
    // must also outlive the call; the dispatcher's task awaits it while holding its own copy.
    co_return co_await async::run_blocking(pool, [&]() -> CommandResult {
      auto args = Args::of(arguments, name);
      if (!args) return tl::unexpected(std::move(args).error());
      return work(*service, *args);
    });
  };
}

CommandResult open_file(const AppService& service, const Args& args, platform::FileOpener& opener) {
  const FileRef ref = FileRef::from(args);
  const auto path = ref.resolve(service);
  if (!path) return tl::unexpected("File not found: " + ref.file_name);
  // Judged on the resolved path, the one that is opened next, and not on the fileName the page
  // sent.
  if (auto refused = files::launch_refusal(*path)) return tl::unexpected(std::move(*refused));
  return null_or(opener.open(fs::absolute(*path)));
}

// Never answers "File not found" but falls back in steps: show the resolved file, else open the
// source's parent folder, else open the receive folder. With a sourcePath of "/a/b.txt" that no
// longer resolves, "/a" opens if it is a directory; a bare "b.txt" has no parent and leads to the
// receive folder.
CommandResult open_file_folder(const AppService& service, const Args& args, platform::FileOpener& opener) {
  const FileRef ref = FileRef::from(args);
  if (const auto path = ref.resolve(service)) return null_or(opener.reveal(fs::absolute(*path)));
  if (ref.source_path && !ref.source_path->empty()) {
    const fs::path parent = fs::path(*ref.source_path).parent_path();
    std::error_code ec;
    if (!parent.empty() && fs::is_directory(fs::status(parent, ec))) return null_or(opener.open(fs::absolute(parent)));
  }
  return null_or(opener.open(fs::absolute(fs::path(service.get_receive_dir()))));
}

CommandResult save_file_as(const AppService& service, const Args& args) {
  const FileRef ref = FileRef::from(args);
  const auto path = ref.resolve(service);
  if (!path) return tl::unexpected("File not found: " + ref.file_name);
  auto written = files::save_copy(*path, *args.text("destPath"));
  if (!written) return tl::unexpected(std::move(written).error());
  // The answer is the path save_copy reports, which the page should use instead of assuming
  // destPath.
  return path_text(*written);
}

CommandResult get_file_thumbnail(const AppService& service, const Args& args) {
  const FileRef ref = FileRef::from(args);
  // The default stands in only for a missing or null maxSize; an explicit 0 is passed on as it is.
  const std::uint32_t max_size = args.optional_u32("maxSize")->value_or(DEFAULT_THUMBNAIL_SIZE);
  const auto path = ref.resolve(service);
  if (!path) return tl::unexpected(std::string("File not found"));
  auto thumbnail = generate_thumbnail_base64(*path, max_size);
  if (!thumbnail) return tl::unexpected(std::string("Failed to generate thumbnail"));
  return std::move(*thumbnail);
}

CommandResult read_cached_thumbnail(const AppService& service, const Args& args) {
  const std::string name = *args.text("cacheName");
  // The name is tested before any path is built from it, and a refused name gets the same answer
  // as a missing file.
  const auto path = files::is_plain_cache_name(name) ? service.library().thumbnail_cache_path(name) : std::nullopt;
  if (!path || !files::path_exists(*path)) return tl::unexpected(std::string("Thumbnail not found"));
  // The file can still vanish after the existence test; that shows up here as a read failure.
  auto bytes = files::read_whole_file(*path);
  if (!bytes) return tl::unexpected("Failed to read thumbnail: " + bytes.error());
  // The whole file is held in memory and grows by a third: every 3 bytes become 4 characters.
  return std::string(api::JPEG_DATA_URL_PREFIX) + base64::encode(std::string_view(*bytes));
}

}  // namespace

commands::CommandHooks desktop_command_hooks() {
  commands::CommandHooks hooks;
  // Runs directly on whichever thread calls the hook, since blocking() is not involved here.
  hooks.thumbnail = [](const fs::path& path, std::uint32_t bound) { return generate_thumbnail_base64(path, bound); };
  return hooks;
}

void add_file_commands(Dispatcher& dispatcher, platform::FileOpener& opener) {
  const auto add = [&dispatcher](std::string name, std::vector<Param> params, auto work) {
    // Copies the name before the next statement moves it; the copy is what Args::of puts into its
    // error texts.
    auto body = blocking(name, std::move(work));
    dispatcher.add_async(std::move(name), std::move(params), std::move(body));
  };
  add("open_file", FILE_REF_PARAMS,
      [&opener](const AppService& service, const Args& args) { return open_file(service, args, opener); });
  add("open_file_folder", FILE_REF_PARAMS,
      [&opener](const AppService& service, const Args& args) { return open_file_folder(service, args, opener); });
  add("save_file_as", with(FILE_REF_PARAMS, {"destPath", Kind::Text}), save_file_as);
  add("quick_file_info", {{"path", Kind::Text}}, [](const AppService&, const Args& args) -> CommandResult {
    auto info = files::quick_file_info(*args.text("path"));
    if (!info) return tl::unexpected(std::move(info).error());
    return std::move(*info);
  });
  add("folder_recursive_size", {{"path", Kind::Text}}, [](const AppService&, const Args& args) -> CommandResult {
    auto size = files::folder_recursive_size(*args.text("path"));
    if (!size) return tl::unexpected(std::move(size).error());
    return *size;
  });
  // Looks only at the name text, so it skips the pool and runs directly in the dispatcher's task.
  dispatcher.add_async("get_file_media_type", {{"fileName", Kind::Text}},
                       [](std::shared_ptr<AppService>, json::Value arguments) -> asio::awaitable<CommandResult> {
                         auto args = Args::of(arguments, "get_file_media_type");
                         co_return files::media_type(*args->text("fileName"));
                       });
  add("get_file_thumbnail", with(FILE_REF_PARAMS, {"maxSize", Kind::OptionalU32}), get_file_thumbnail);
  add("read_cached_thumbnail", {{"cacheName", Kind::Text}}, read_cached_thumbnail);
}

}  // namespace varrowick::desktop
