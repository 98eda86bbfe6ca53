// Offering files, answering offers, cancelling, retrying, and the live transfer count.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "service/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"
#include "service/transfer.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Above this size an offered file gets no thumbnail (decoding would hold the
// command for too long).
constexpr std::uint64_t THUMBNAIL_MAX_FILE_BYTES = 50ULL * 1024 * 1024;
constexpr std::uint32_t OFFER_THUMBNAIL_BOUND = 600;
// The conversation rows an answer to an offer looks through.
constexpr std::uint32_t RESPOND_SCAN_MESSAGES = 100;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_service::commands");
  return instance;
}

struct OfferPreparation {
  std::uint64_t size = 0;
  bool skipped = false;
  std::optional<std::string> thumbnail;
  std::chrono::microseconds took{0};
};

// Blocking: metadata, and the thumbnail through the embedding program's hook.
OfferPreparation prepare_offer(const fs::path& path, const CommandHooks& hooks) {
  OfferPreparation out;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);  // follows symbolic links
  out.size = ec ? 0 : static_cast<std::uint64_t>(size);
  out.skipped = is_video_file(path.string()) || out.size > THUMBNAIL_MAX_FILE_BYTES;
  const auto started = std::chrono::steady_clock::now();
  if (!out.skipped && hooks.thumbnail) out.thumbnail = hooks.thumbnail(path, OFFER_THUMBNAIL_BOUND);
  out.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  return out;
}

std::string extension_text(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return "none";
  return "\"" + log::escape(ext.substr(1)) + "\"";
}

asio::awaitable<CommandResult> send_file(std::shared_ptr<AppService> service, json::Value arguments,
                                         CommandHooks hooks) {
  auto args = Args::of(arguments, "send_file");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto file_path = args->text("filePath");
  if (!file_path) co_return tl::unexpected(std::move(file_path).error());
  const fs::path path(*file_path);

  OfferPreparation prepared = co_await async::run_blocking(service->executors().blocking,
                                                           [&path, &hooks] { return prepare_offer(path, hooks); });
  logger()->info("send_file: thumbnail gen took {}us (skipped={}, produced={}, ext={}, size={}B)",
                 prepared.took.count(), prepared.skipped, prepared.thumbnail.has_value(), extension_text(path),
                 prepared.size);

  auto offered = co_await service->send_file_offer(std::move(*session_id), path, std::move(prepared.thumbnail));
  if (!offered) co_return tl::unexpected(offered.error().display());
  SendFileResponse response{std::move(offered->first), std::move(offered->second)};
  co_return response.to_json();
}

asio::awaitable<CommandResult> respond_to_file(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "respond_to_file");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  auto accept = args->boolean("accept");
  if (!accept) co_return tl::unexpected(std::move(accept).error());
  auto target_dir = args->optional_text("targetDir");
  if (!target_dir) co_return tl::unexpected(std::move(target_dir).error());

  // The offer's rows show the answer at once, before the peer hears it.
  const std::string status = *accept ? "sending" : "rejected";
  auto marked = co_await async::run_blocking(service->executors().blocking, [&]() -> Result<void> {
    auto messages = service->list_messages(*session_id, RESPOND_SCAN_MESSAGES, 0);
    if (!messages) return tl::unexpected(std::move(messages).error());
    // An empty task id would match every file row of the conversation.
    if (task_id->empty()) return {};
    for (const MessageRecord& message : *messages) {
      if (message.msg_type != "file" || message.payload_json.find(*task_id) == std::string::npos) continue;
      if (auto written = service->db()->update_message_status(message.id, status); !written) {
        logger()->warn("respond_to_file: status write failed message_id={}: {}", log::escape(message.id),
                       written.error().display());
      }
    }
    return {};
  });
  if (!marked) co_return tl::unexpected(marked.error().display());

  std::optional<fs::path> target;
  if (*target_dir) target = fs::path(**target_dir);
  auto answered = co_await service->respond_to_file(std::move(*session_id), std::move(*task_id), *accept,
                                                    std::move(target));
  if (!answered) co_return tl::unexpected(answered.error().display());
  co_return CommandValue();
}

asio::awaitable<CommandResult> cancel_transfer(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "cancel_transfer");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  co_await service->cancel_transfer(std::move(*task_id), std::move(*session_id));
  co_return CommandValue();
}

asio::awaitable<CommandResult> get_active_transfer_count(std::shared_ptr<AppService> service,
                                                         json::Value arguments) {
  auto args = Args::of(arguments, "get_active_transfer_count");
  if (!args) co_return tl::unexpected(std::move(args).error());
  const std::uint32_t count = co_await active_transfer_count(*service);
  co_return CommandValue(count);
}

asio::awaitable<CommandResult> send_folder(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "send_folder");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto folder_path = args->text("folderPath");
  if (!folder_path) co_return tl::unexpected(std::move(folder_path).error());
  const fs::path path(*folder_path);
  auto is_directory = [&path] {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows symbolic links
  };
  if (!co_await async::run_blocking(service->executors().blocking, is_directory)) {
    co_return tl::unexpected(std::string("Not a directory"));
  }
  auto offered = co_await service->send_folder_offer(std::move(*session_id), path);
  if (!offered) co_return tl::unexpected(offered.error().display());
  SendFileResponse response{std::move(offered->first), std::move(offered->second)};
  co_return response.to_json();
}

asio::awaitable<CommandResult> list_folder_workers(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_folder_workers");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  const std::vector<WorkerSnapshot> workers = co_await service->list_folder_workers(std::move(*task_id));
  CommandValue out = CommandValue::array();
  for (const WorkerSnapshot& worker : workers) out.push_back(worker.to_json());
  co_return out;
}

asio::awaitable<CommandResult> get_folder_transfer_stats(std::shared_ptr<AppService> service,
                                                         json::Value arguments) {
  auto args = Args::of(arguments, "get_folder_transfer_stats");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  const std::optional<FolderTransferStats> stats = co_await service->get_folder_transfer_stats(std::move(*task_id));
  if (!stats) co_return CommandValue();
  co_return stats->to_json();
}

asio::awaitable<CommandResult> retry_transfer(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "retry_transfer");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  auto retried = co_await service->retry_send(std::move(*session_id), std::move(*message_id));
  if (!retried) co_return tl::unexpected(retried.error().display());
  co_return CommandValue();
}

asio::awaitable<CommandResult> check_retry_source(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "check_retry_source");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  auto check = [&] { return service->check_retry_source(*message_id); };
  auto checked = co_await async::run_blocking(service->executors().blocking, check);
  if (!checked) co_return tl::unexpected(checked.error().display());
  CommandValue out = CommandValue::object();
  out["source_path"] = checked->source_path;
  out["file_name"] = checked->file_name;
  out["exists"] = checked->exists;
  co_return out;
}

}  // namespace

asio::awaitable<std::uint32_t> active_transfer_count(const AppService& service) {
  AppService::TransferMap& map = service.transfers();
  auto read = co_await map.lock.read();
  std::uint32_t count = 0;
  for (const auto& [task_id, context] : map.by_task) {
    if (!context) continue;
    const std::optional<State> state = context->state.try_load();
    if (!state || state->kind == State::Kind::Terminal) continue;
    const auto* file = context->kind.recv_file();
    if (file != nullptr && file->parent_task_id.has_value()) continue;
    ++count;
  }
  co_return count;
}

bool is_video_file(std::string_view file_name) {
  static constexpr std::array<std::string_view, 8> VIDEO_EXTENSIONS{"mp4", "mov", "avi", "mkv",
                                                                    "webm", "flv", "wmv", "m4v"};
  std::string lower(file_name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), [&lower](std::string_view ext) {
    return lower.size() > ext.size() && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] == '.';
  });
}

void register_transfer_commands(CommandRegistry& registry, const CommandHooks& hooks) {
  registry.add("send_file", [hooks](std::shared_ptr<AppService> service, json::Value arguments) {
    return send_file(std::move(service), std::move(arguments), hooks);
  });
  registry.add("respond_to_file", respond_to_file);
  registry.add("cancel_transfer", cancel_transfer);
  registry.add("retry_transfer", retry_transfer);
  registry.add("check_retry_source", check_retry_source);
  registry.add("get_active_transfer_count", get_active_transfer_count);
  registry.add("send_folder", send_folder);
  registry.add("list_folder_workers", list_folder_workers);
  registry.add("get_folder_transfer_stats", get_folder_transfer_stats);
}

}  // namespace varrowick::commands
