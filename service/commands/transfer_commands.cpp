// Offering files, answering offers, cancelling, retrying, settling what an
// earlier run left, and the live transfer count.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/utf8.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Above this size an offered file gets no thumbnail (decoding would hold the
// command for too long).
constexpr std::uint64_t THUMBNAIL_MAX_FILE_BYTES = 50ULL * 1024 * 1024;
// Handed unchanged to the thumbnail hook; nothing in this file scales an image itself.
constexpr std::uint32_t OFFER_THUMBNAIL_BOUND = 600;
// The conversation rows an answer to an offer looks through.
constexpr std::uint32_t RESPOND_SCAN_MESSAGES = 100;

// How scan_live_transfers treats what it finds. Take a received folder whose own context is live
// along with three of its files: CountFolderOnce gives 1, because the files are passed over.
// AnyContext also gives 1, but as a plain yes.
enum class LiveScan : std::uint8_t {
  CountFolderOnce,  // every context that is not over, a received folder's files not on their own
  AnyContext,       // stops at the first context that is not over
};

// The live transfer map as it stands: Pending, Active and the
// paused states count, Terminal does not.
asio::awaitable<std::uint32_t> scan_live_transfers(const AppService& service, LiveScan scan) {
  std::uint32_t count = 0;
  // The pointers share ownership, so a context stays valid during its turn even if the transfer
  // ends meanwhile.
  for (const std::shared_ptr<Transfer>& context : co_await service.registry().live_contexts()) {
    // A try_load that yields nothing is passed over and not retried, so the result is a momentary
    // view and not an exact tally.
    const std::optional<State> state = context->state.try_load();
    if (!state || state->kind == State::Kind::Terminal) continue;
    // Returns before the folder test below, so a live file of a received folder is enough for a
    // yes. The 1 means "at least one", not a count.
    if (scan == LiveScan::AnyContext) co_return 1;
    const auto* file = context->kind.recv_file();
    // A received file with a parent task belongs to a folder and is left out. Sent files and
    // single received files have no such parent here and go on to be counted.
    if (file != nullptr && file->parent_task_id.has_value()) continue;
    ++count;
  }
  co_return count;
}

// What prepare_offer hands back to send_file. An empty thumbnail does not imply skipped: the hook
// may be unset or may have produced nothing.
struct OfferPreparation {
  std::uint64_t size = 0;
  bool skipped = false;
  std::optional<std::string> thumbnail;
  std::chrono::microseconds took{0};
};

// Blocking: the source must be a regular file (links followed) before any
// offer goes out; then the thumbnail through the embedding program's hook.
ArgResult<OfferPreparation> prepare_offer(const fs::path& path, const CommandHooks& hooks) {
  OfferPreparation out;
  // The error_code overloads keep a file system failure from being thrown out of the blocking job;
  // it comes back as text.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A path that cannot be examined ends here with the I/O error, while a folder or device that can
  // be examined gets the "Not a regular file" text below.
  if (ec) return tl::unexpected(VarrowickError::io(ec, utf8::lossy(path.native())).display());
  if (!fs::is_regular_file(status)) {
    return tl::unexpected(fmt::format("Not a regular file: {}", utf8::lossy(path.native())));
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  // A failed size query counts as 0 and does not stop the offer. The size serves only the
  // thumbnail limit and the log line, and 0 stays under the limit.
  out.size = ec ? 0 : static_cast<std::uint64_t>(size);
  // The limit is inclusive: a file of exactly 52,428,800 bytes still gets a thumbnail, one byte
  // more does not. Videos are recognised by extension alone and skipped at any size.
  out.skipped = is_video_file(path.string()) || out.size > THUMBNAIL_MAX_FILE_BYTES;
  const auto started = std::chrono::steady_clock::now();
  // The hook is optional, so it is tested before the call; without one the offer simply carries no
  // thumbnail.
  if (!out.skipped && hooks.thumbnail) out.thumbnail = hooks.thumbnail(path, OFFER_THUMBNAIL_BOUND);
  out.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  return out;
}

// For the log only. "photo.JPG" gives "JPG" in quotes, and a name without an extension gives the
// bare word none, so a real extension called none still looks different. The text is escaped
// because it comes from a file name.
std::string extension_text(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return "none";
  return "\"" + log::escape(ext.substr(1)) + "\"";
}

// Works in two stages: the file is checked and its thumbnail made on the blocking executor, then
// the sender makes the offer. The hooks are taken by value so that they live in this coroutine's
// frame across both.
asio::awaitable<CommandResult> send_file(std::shared_ptr<AppService> service, json::Value arguments,
                                         CommandHooks hooks) {
  auto args = Args::of(arguments, "send_file");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto file_path = args->text("filePath");
  if (!file_path) co_return tl::unexpected(std::move(file_path).error());
  const fs::path path(*file_path);

  // Capturing path and hooks by reference works because both belong to this frame, which waits for
  // the job to finish.
  auto ready = co_await async::run_blocking(service->executors().blocking,
                                            [&path, &hooks] { return prepare_offer(path, hooks); });
  if (!ready) co_return tl::unexpected(std::move(ready).error());
  OfferPreparation& prepared = *ready;
  // Logged before the offer is made, so the timing is on record even when the offer then fails.
  command_logger()->info("send_file: thumbnail gen took {}us (skipped={}, produced={}, ext={}, size={}B)",
                         prepared.took.count(), prepared.skipped, prepared.thumbnail.has_value(), extension_text(path),
                         prepared.size);

  auto offered =
      co_await service->sender().send_file_offer(std::move(*session_id), path, std::move(prepared.thumbnail));
  if (!offered) co_return tl::unexpected(offered.error().display());
  // The pair is message id first, task id second, matching the field order of the struct. Both are
  // texts, so a swap would compile unnoticed.
  SendFileResponse response{std::move(offered->first), std::move(offered->second)};
  co_return response.to_json();
}

// A save-as folder chosen on this device: it must exist already and be
// named absolutely (a relative path would depend on the working folder).
std::optional<std::string> refuse_target_dir(const fs::path& dir) {
  // Returns the refusal text, or nullopt when the folder is acceptable. The absolute test comes
  // first because the folder test would otherwise resolve a relative name against the working
  // folder.
  if (!dir.is_absolute()) {
    return fmt::format("The target folder must be an absolute path (got \"{}\")", utf8::lossy(dir.native()));
  }
  std::error_code ec;
  // The error code is not looked at: a folder that cannot be examined gives false and the same
  // message as a missing one. A symbolic link to a folder passes.
  if (!fs::is_directory(dir, ec)) {
    return fmt::format("The target folder does not exist or is not a folder: {}", utf8::lossy(dir.native()));
  }
  return std::nullopt;
}

// One row that respond_to_file has changed, with the status it had before, so that a failed answer
// can be undone.
struct MarkedRow {
  std::string message_id;
  std::string earlier_status;
};

// Blocking. Puts back the earlier status of every marked row that still
// shows `written` (a row the service gave a status of its own keeps it) and
// announces each change.
void restore_marked_rows(const AppService& service, const std::string& session_id, const std::vector<MarkedRow>& rows,
                         MessageStatus written) {
  const Database& db = *service.db();
  for (const MarkedRow& row : rows) {
    // Declared outside the inner block so that the text outlives the guard: the event below is
    // sent once the payload lock has been released.
    std::string payload;
    {
      // Held over the read, the comparison and the write, so that another holder of this message's
      // lock cannot change the row between them.
      const api::MessagePayloadGuard guard = api::lock_message_payload(row.message_id);
      auto current = db.get_messages_by_ids({row.message_id});
      // Skips a row that cannot be read, is gone, or has moved on. If this command wrote Sending
      // and the row has since been given another status, the newer one stays.
      if (!current || current->empty() || current->front().status != written) continue;
      if (auto put_back = TransferRegistry::restore_status_without_event(db, row.message_id, row.earlier_status);
          !put_back) {
        // One failed row does not stop the others. It also gets no event, since its status was not
        // put back.
        command_logger()->warn("respond_to_file: status restore failed message_id={}: {}", log::escape(row.message_id),
                               put_back.error().display());
        continue;
      }
      payload = std::move(current->front().payload_json);
    }
    // Carries the earlier status together with the payload just read, so listeners see the row as
    // it now stands.
    service.broadcast_app_event(
        AppEvent{AppEvent::MessageUpdated{row.message_id, session_id, row.earlier_status, std::move(payload)}});
  }
}

// Runs in a fixed order: check the arguments and folder, mark the offer's rows, let the receiver
// answer, and undo the marks if that fails. The marks come first, so each later failure has to
// decide whether they stay.
asio::awaitable<CommandResult> respond_to_file(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "respond_to_file");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  auto accept = args->boolean("accept");
  if (!accept) co_return tl::unexpected(std::move(accept).error());
  // Two layers again: the outer result fails on a bad argument, while an absent targetDir is an
  // empty optional and leaves target unset.
  auto target_dir = args->optional_text("targetDir");
  if (!target_dir) co_return tl::unexpected(std::move(target_dir).error());
  std::optional<fs::path> target;
  if (*target_dir) {
    target = fs::path(**target_dir);
    // Checked before a row is marked, so a refused folder leaves the conversation as it was.
    auto refused =
        co_await async::run_blocking(service->executors().blocking, [&target] { return refuse_target_dir(*target); });
    if (refused) co_return tl::unexpected(std::move(*refused));
  }

  // The offer's rows show the answer at once, before the peer hears it.
  const MessageStatus status = *accept ? MessageStatus::Sending : MessageStatus::Rejected;
  // Hands back the rows it changed with their earlier statuses, which is what restore_marked_rows
  // needs later.
  auto marked = co_await async::run_blocking(service->executors().blocking, [&]() -> Result<std::vector<MarkedRow>> {
    // Only 100 rows are searched. An offer outside them leaves the list empty, and the answer
    // still goes to the receiver, just without the early marking.
    auto messages = service->db()->list_messages(*session_id, RESPOND_SCAN_MESSAGES, 0);
    if (!messages) return tl::unexpected(std::move(messages).error());
    std::vector<MarkedRow> rows;
    // An empty task id would match every file row of the conversation.
    if (task_id->empty()) return rows;
    for (const MessageRecord& message : *messages) {
      // The task id is looked for anywhere in the payload text of file rows, without parsing it,
      // so more than one row can match.
      if (message.msg_type != "file" || message.payload_json.find(*task_id) == std::string::npos) continue;
      // A failed write is logged and the row left off the list, so a later restore does not touch
      // a row that was never marked.
      if (auto written = TransferRegistry::store_status_without_event(*service->db(), message.id, status); !written) {
        command_logger()->warn("respond_to_file: status write failed message_id={}: {}", log::escape(message.id),
                               written.error().display());
        continue;
      }
      // message was read before the write, so its status is still the earlier one.
      rows.push_back({message.id, message.status});
    }
    return rows;
  });
  // Fails only when the conversation could not be listed. No row has been marked by then, so there
  // is nothing to undo.
  if (!marked) co_return tl::unexpected(marked.error().display());

  // The session id is passed without a move because the restore below still needs it.
  auto answered = co_await service->receiver().respond_to_file(*session_id, *task_id, *accept, std::move(target));
  if (!answered) {
    // Short of disk space, the service has marked the offer failed and told
    // the peer; any other failure came before the peer heard anything, and
    // a card must not show a transfer that never started.
    if (answered.error().kind() != ErrorKind::InsufficientDiskSpace) {
      // Passes the status written above, so that only rows still showing this command's own mark
      // are put back. It is awaited before the error goes out, so the cards are corrected first.
      co_await async::run_blocking(service->executors().blocking,
                                   [&] { restore_marked_rows(*service, *session_id, *marked, status); });
    }
    co_return tl::unexpected(answered.error().display());
  }
  co_return CommandValue();
}

asio::awaitable<CommandResult> cancel_transfer(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "cancel_transfer");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  // Nothing is taken from this call, so null says that the request was carried out and not that a
  // matching transfer existed.
  co_await service->registry().cancel_transfer(std::move(*task_id), std::move(*session_id));
  co_return CommandValue();
}

asio::awaitable<CommandResult> fix_stale_transfers(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "fix_stale_transfers");
  if (!args) co_return tl::unexpected(std::move(args).error());
  // The registry call does its work on the blocking executor, and what it reports on success
  // becomes the answer.
  auto settled = co_await async::run_blocking(service->executors().blocking,
                                              [&service] { return service->registry().fix_stale_transfers(); });
  if (!settled) co_return tl::unexpected(settled.error().display());
  co_return CommandValue(*settled);
}

asio::awaitable<CommandResult> has_active_transfers(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "has_active_transfers");
  if (!args) co_return tl::unexpected(std::move(args).error());
  // The scan stops at the first live context and gives 0 or 1, which is all a yes or no needs.
  const std::uint32_t active = co_await scan_live_transfers(*service, LiveScan::AnyContext);
  co_return CommandValue(active > 0);
}

asio::awaitable<CommandResult> get_active_transfer_count(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_active_transfer_count");
  if (!args) co_return tl::unexpected(std::move(args).error());
  // Uses the same mode as active_transfer_count, so the front end and callers inside the program
  // count by one rule.
  const std::uint32_t count = co_await scan_live_transfers(*service, LiveScan::CountFolderOnce);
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
  // An error while examining the path also gives false, so a missing or unreadable folder is
  // reported as "Not a directory".
  auto is_directory = [&path] {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows symbolic links
  };
  if (!co_await async::run_blocking(service->executors().blocking, is_directory)) {
    co_return tl::unexpected(std::string("Not a directory"));
  }
  // Reached only for an existing folder. Unlike send_file, this prepares no thumbnail and passes
  // just the path.
  auto offered = co_await service->folder_sender().send_folder_offer(std::move(*session_id), path);
  if (!offered) co_return tl::unexpected(offered.error().display());
  SendFileResponse response{std::move(offered->first), std::move(offered->second)};
  co_return response.to_json();
}

asio::awaitable<CommandResult> list_folder_workers(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_folder_workers");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  const std::vector<WorkerSnapshot> workers =
      co_await service->folder_sender().list_folder_workers(std::move(*task_id));
  // An explicit array, so a task without workers answers with an empty list and not with null.
  CommandValue out = CommandValue::array();
  for (const WorkerSnapshot& worker : workers) out.push_back(worker.to_json());
  co_return out;
}

asio::awaitable<CommandResult> get_folder_transfer_stats(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "get_folder_transfer_stats");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  const std::optional<FolderTransferStats> stats =
      co_await service->folder_sender().get_folder_transfer_stats(std::move(*task_id));
  // No statistics for this task is not an error: the answer is null, which the reader must expect
  // in place of an object.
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
  // Both ids are moved into the call and must not be read afterwards.
  auto retried = co_await service->sender().retry_send(std::move(*session_id), std::move(*message_id));
  if (!retried) co_return tl::unexpected(retried.error().display());
  co_return CommandValue();
}

asio::awaitable<CommandResult> check_retry_source(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "check_retry_source");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  // Refers to message_id in this frame and leaves it there, so the job needs no copy of the text.
  auto check = [&] { return service->sender().check_retry_source(*message_id); };
  auto checked = co_await async::run_blocking(service->executors().blocking, check);
  if (!checked) co_return tl::unexpected(checked.error().display());
  CommandValue out = CommandValue::object();
  out["source_path"] = checked->source_path;
  out["file_name"] = checked->file_name;
  // A missing source can be reported as a normal answer through this flag; the error branch above
  // is for a check that could not be made.
  out["exists"] = checked->exists;
  co_return out;
}

}  // namespace

// The entry point for code outside this file, as the scan itself has internal linkage. It takes
// the service by reference, so the caller must keep the service alive until the count is in.
asio::awaitable<std::uint32_t> active_transfer_count(const AppService& service) {
  co_return co_await scan_live_transfers(service, LiveScan::CountFolderOnce);
}

// Judges the name only and never opens the file. "Clip.MP4" is lowered to "clip.mp4", ends in
// "mp4" and has a dot at index 4, so it counts as video.
bool is_video_file(std::string_view file_name) {
  static constexpr std::array<std::string_view, 8> VIDEO_EXTENSIONS{"mp4",  "mov", "avi", "mkv",
                                                                    "webm", "flv", "wmv", "m4v"};
  std::string lower(file_name);
  // The character goes through unsigned char because tolower is undefined for negative values,
  // which bytes of a UTF-8 name can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), [&lower](std::string_view ext) {
    // The length test comes first, so the index of the dot cannot wrap below zero: "mp4" alone is
    // refused. "xmp4" ends correctly but has no dot before the extension and is refused as well.
    return lower.size() > ext.size() && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] == '.';
  });
}

// Only send_file needs the hooks; the other handlers already have the registry's two-argument
// shape and are added directly.
void register_transfer_commands(CommandRegistry& registry, const CommandHooks& hooks) {
  // The lambda keeps its own copy of the hooks, since the reference may not outlive this call. It
  // passes them by value into the coroutine, so a running send_file does not depend on the lambda.
  registry.add("send_file", [hooks](std::shared_ptr<AppService> service, json::Value arguments) {
    return send_file(std::move(service), std::move(arguments), hooks);
  });
  registry.add("respond_to_file", respond_to_file);
  registry.add("cancel_transfer", cancel_transfer);
  registry.add("retry_transfer", retry_transfer);
  registry.add("check_retry_source", check_retry_source);
  registry.add("fix_stale_transfers", fix_stale_transfers);
  registry.add("has_active_transfers", has_active_transfers);
  registry.add("get_active_transfer_count", get_active_transfer_count);
  registry.add("send_folder", send_folder);
  registry.add("list_folder_workers", list_folder_workers);
  registry.add("get_folder_transfer_stats", get_folder_transfer_stats);
}

}  // namespace varrowick::commands
