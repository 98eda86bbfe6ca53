// Favorites: keeping a message, several messages as one chat record, a free
// text or local files for sending again; listing, renaming, pinning,
// counting uses, removing, and re-checking that kept files still exist.
// Each command is one favorites operation of the service on the blocking
// pool.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/blocking.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

// The id of a favorite just stored, or of the one the message (or group)
// already had.
CommandResult added_id(const Result<Library::FavoriteAdded>& added) {
  if (!added) return tl::unexpected(added.error().display());
  return CommandValue(added->id);
}

CommandResult id_or_error(const Result<std::string>& id) {
  if (!id) return tl::unexpected(id.error().display());
  return CommandValue(*id);
}

asio::awaitable<CommandResult> add_to_favorites(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "add_to_favorites");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  co_return added_id(co_await async::run_blocking(
      service->executors().blocking, [&] { return service->library().add_favorite(*message_id, *session_id); }));
}

asio::awaitable<CommandResult> add_group_favorite(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "add_group_favorite");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_ids = args->text_list("messageIds");
  if (!message_ids) co_return tl::unexpected(std::move(message_ids).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  co_return added_id(co_await async::run_blocking(
      service->executors().blocking, [&] { return service->library().add_group_favorite(*message_ids, *session_id); }));
}

asio::awaitable<CommandResult> add_text_favorite(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "add_text_favorite");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto text = args->text("text");
  if (!text) co_return tl::unexpected(std::move(text).error());
  auto name = args->optional_text("name");
  if (!name) co_return tl::unexpected(std::move(name).error());
  co_return id_or_error(co_await async::run_blocking(
      service->executors().blocking, [&] { return service->library().add_text_favorite(*text, *name); }));
}

asio::awaitable<CommandResult> add_file_favorite(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "add_file_favorite");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto paths = args->text_list("filePaths");
  if (!paths) co_return tl::unexpected(std::move(paths).error());
  auto name = args->optional_text("name");
  if (!name) co_return tl::unexpected(std::move(name).error());
  // A favorite of no file would be an entry that names nothing to send.
  if (paths->empty()) co_return tl::unexpected(std::string("add_file_favorite: no file paths given"));
  co_return id_or_error(co_await async::run_blocking(
      service->executors().blocking, [&] { return service->library().add_file_favorite(*paths, *name); }));
}

asio::awaitable<CommandResult> remove_from_favorites(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "remove_from_favorites");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  co_return null_or_error(co_await async::run_blocking(
      service->executors().blocking, [&] { return service->library().remove_favorite(*message_id); }));
}

asio::awaitable<CommandResult> list_favorites(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_favorites");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto limit = args->u32("limit");
  if (!limit) co_return tl::unexpected(std::move(limit).error());
  auto offset = args->u32("offset");
  if (!offset) co_return tl::unexpected(std::move(offset).error());
  auto favorites = co_await async::run_blocking(service->executors().blocking,
                                                [&] { return service->library().list_favorites(*limit, *offset); });
  if (!favorites) co_return tl::unexpected(favorites.error().display());
  CommandValue out = CommandValue::array();
  for (const FavoriteRecord& favorite : *favorites) out.push_back(favorite_response(favorite));
  co_return out;
}

asio::awaitable<CommandResult> is_favorited(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "is_favorited");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  auto favorited = co_await async::run_blocking(service->executors().blocking,
                                                [&] { return service->library().is_favorited(*message_id); });
  if (!favorited) co_return tl::unexpected(favorited.error().display());
  co_return CommandValue(*favorited);
}

asio::awaitable<CommandResult> rename_favorite(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "rename_favorite");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto id = args->text("id");
  if (!id) co_return tl::unexpected(std::move(id).error());
  auto name = args->text("name");
  if (!name) co_return tl::unexpected(std::move(name).error());
  co_return null_or_error(co_await async::run_blocking(service->executors().blocking,
                                                       [&] { return service->library().rename_favorite(*id, *name); }));
}

asio::awaitable<CommandResult> pin_favorite(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "pin_favorite");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto id = args->text("id");
  if (!id) co_return tl::unexpected(std::move(id).error());
  auto pinned = args->boolean("pinned");
  if (!pinned) co_return tl::unexpected(std::move(pinned).error());
  co_return null_or_error(co_await async::run_blocking(service->executors().blocking,
                                                       [&] { return service->library().pin_favorite(*id, *pinned); }));
}

asio::awaitable<CommandResult> record_favorite_use(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "record_favorite_use");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto id = args->text("id");
  if (!id) co_return tl::unexpected(std::move(id).error());
  auto device_id = args->optional_text("targetDeviceId");
  if (!device_id) co_return tl::unexpected(std::move(device_id).error());
  auto device_name = args->optional_text("targetDeviceName");
  if (!device_name) co_return tl::unexpected(std::move(device_name).error());
  co_return null_or_error(co_await async::run_blocking(service->executors().blocking, [&] {
    return service->library().record_favorite_use(*id, *device_id, *device_name);
  }));
}

asio::awaitable<CommandResult> check_favorites_status(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "check_favorites_status");
  if (!args) co_return tl::unexpected(std::move(args).error());
  co_return null_or_error(co_await async::run_blocking(
      service->executors().blocking, [&] { return service->library().check_favorites_file_status(); }));
}

}  // namespace

void register_favorite_commands(CommandRegistry& registry) {
  registry.add("add_to_favorites", add_to_favorites);
  registry.add("add_group_favorite", add_group_favorite);
  registry.add("add_text_favorite", add_text_favorite);
  registry.add("add_file_favorite", add_file_favorite);
  registry.add("remove_from_favorites", remove_from_favorites);
  registry.add("list_favorites", list_favorites);
  registry.add("is_favorited", is_favorited);
  registry.add("rename_favorite", rename_favorite);
  registry.add("pin_favorite", pin_favorite);
  registry.add("record_favorite_use", record_favorite_use);
  registry.add("check_favorites_status", check_favorites_status);
}

}  // namespace varrowick::commands
