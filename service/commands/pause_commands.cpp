// Pausing, resuming and recovering transfers from the front end.

#include <fmt/format.h>

#include "core/envelope.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/register.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

// The reasons the front end may give; a network-unstable pause is the
// service's own decision.
std::optional<PauseReason> local_pause_reason(std::string_view word) {
  // Matching is exact and case-sensitive: "Screen_Locked" or an empty word falls through to
  // nullopt, which the caller turns into an error.
  if (word == "screen_locked") return PauseReason::ScreenLocked;
  if (word == "system_sleep") return PauseReason::SystemSleep;
  return std::nullopt;
}

// The coroutine takes its shared pointer and arguments by value, so both live in its frame while
// it is suspended.
asio::awaitable<CommandResult> mark_paused_local(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "mark_paused_local");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto reason_word = args->text("reason");
  if (!reason_word) co_return tl::unexpected(std::move(reason_word).error());
  const std::optional<PauseReason> reason = local_pause_reason(*reason_word);
  // An unknown word stops here with the word quoted back, before the service's control object is
  // touched.
  if (!reason) co_return tl::unexpected(fmt::format("unknown pause reason: {}", *reason_word));
  co_return null_or_error(co_await service->control().mark_paused_local(std::move(*session_id), *reason));
}

asio::awaitable<CommandResult> mark_resumed_local(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "mark_resumed_local");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  // The text moves out of its Args result, so session_id must not be read after this call.
  co_return null_or_error(co_await service->control().mark_resumed_local(std::move(*session_id)));
}

asio::awaitable<CommandResult> cancel_paused_task(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "cancel_paused_task");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto task_id = args->text("taskId");
  if (!task_id) co_return tl::unexpected(std::move(task_id).error());
  // null_or_error folds the service's result into the command's: null for success, else the
  // error's display text.
  co_return null_or_error(co_await service->control().cancel_paused_task(std::move(*task_id)));
}

asio::awaitable<CommandResult> recover_paused_tasks(std::shared_ptr<AppService> service, json::Value arguments) {
  // No argument is read, yet input that Args::of refuses still ends the command before recovery
  // starts.
  auto args = Args::of(arguments, "recover_paused_tasks");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto summary = co_await service->control().recover_paused_tasks();
  // Argument errors are already text and pass through as they are; a service error has to be
  // rendered with display().
  if (!summary) co_return tl::unexpected(summary.error().display());
  // Starts as null and becomes an object with the first keyed write.
  CommandValue out;
  out["scanned"] = summary->scanned;
  out["expired"] = summary->expired;
  out["pending_resume"] = summary->pending_resume;
  out["errors"] = summary->errors;
  co_return out;
}

}  // namespace

// Each name here is the one its handler passes to Args::of, so a rename has to change both places.
void register_pause_commands(CommandRegistry& registry) {
  registry.add("mark_paused_local", mark_paused_local);
  registry.add("mark_resumed_local", mark_resumed_local);
  registry.add("cancel_paused_task", cancel_paused_task);
  registry.add("recover_paused_tasks", recover_paused_tasks);
}

}  // namespace varrowick::commands
