// Conversations and their messages: listing them and sending texts.

#include <utility>

#include "core/async/blocking.hpp"
#include "service/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<CommandResult> list_sessions(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_sessions");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto sessions =
      co_await async::run_blocking(service->executors().blocking, [&service] { return service->list_sessions(); });
  if (!sessions) co_return tl::unexpected(sessions.error().display());
  CommandValue out = CommandValue::array();
  for (const SessionRecord& session : *sessions) out.push_back(session_response(session));
  co_return out;
}

asio::awaitable<CommandResult> list_messages(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_messages");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto limit = args->u32("limit");
  if (!limit) co_return tl::unexpected(std::move(limit).error());
  auto offset = args->u32("offset");
  if (!offset) co_return tl::unexpected(std::move(offset).error());
  auto messages = co_await async::run_blocking(service->executors().blocking, [&] {
    return service->list_messages(*session_id, *limit, *offset);
  });
  if (!messages) co_return tl::unexpected(messages.error().display());
  CommandValue out = CommandValue::array();
  for (const MessageRecord& message : *messages) out.push_back(message_response(message));
  co_return out;
}

asio::awaitable<CommandResult> send_text(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "send_text");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto text = args->text("text");
  if (!text) co_return tl::unexpected(std::move(text).error());
  std::optional<json::Value> quote = args->optional_value("quote");
  auto message_id = co_await service->send_text(std::move(*session_id), std::move(*text), std::move(quote));
  if (!message_id) co_return tl::unexpected(message_id.error().display());
  co_return CommandValue(std::move(*message_id));
}

}  // namespace

void register_message_commands(CommandRegistry& registry) {
  registry.add("list_sessions", list_sessions);
  registry.add("list_messages", list_messages);
  registry.add("send_text", send_text);
}

}  // namespace varrowick::commands
