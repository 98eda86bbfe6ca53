// Conversations and their messages: listing, searching, sending texts,
// deleting and recalling messages, where a file card's file is on disk, and
// the unread counts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/file_name.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/utf8.hpp"
#include "service/app/app_service.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"
#include "service/transfers/status.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

CommandValue message_list(const std::vector<MessageRecord>& messages) {
  CommandValue out = CommandValue::array();
  for (const MessageRecord& message : messages) out.push_back(message_response(message));
  return out;
}

asio::awaitable<CommandResult> list_sessions(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_sessions");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto sessions = co_await async::run_blocking(service->executors().blocking,
                                               [&service] { return service->db()->list_sessions(); });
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
  auto messages = co_await async::run_blocking(
      service->executors().blocking, [&] { return service->db()->list_messages(*session_id, *limit, *offset); });
  if (!messages) co_return tl::unexpected(messages.error().display());
  co_return message_list(*messages);
}

asio::awaitable<CommandResult> list_messages_by_device(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_messages_by_device");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto device_id = args->text("deviceId");
  if (!device_id) co_return tl::unexpected(std::move(device_id).error());
  auto limit = args->u32("limit");
  if (!limit) co_return tl::unexpected(std::move(limit).error());
  auto offset = args->u32("offset");
  if (!offset) co_return tl::unexpected(std::move(offset).error());
  const auto started = std::chrono::steady_clock::now();
  auto messages = co_await async::run_blocking(service->executors().blocking, [&] {
    return service->db()->list_messages_by_device(*device_id, *limit, *offset);
  });
  if (!messages) co_return tl::unexpected(messages.error().display());
  std::size_t payload_bytes = 0;
  for (const MessageRecord& message : *messages) payload_bytes += message.payload_json.size();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  command_logger()->info("list_messages_by_device[{}]: count={}, db_ms={}, payload_bytes={}", log::escape(*device_id),
                         messages->size(), took.count(), payload_bytes);
  co_return message_list(*messages);
}

asio::awaitable<CommandResult> search_messages(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "search_messages");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto query = args->text("query");
  if (!query) co_return tl::unexpected(std::move(query).error());
  auto limit = args->u32("limit");
  if (!limit) co_return tl::unexpected(std::move(limit).error());
  auto messages = co_await async::run_blocking(service->executors().blocking,
                                               [&] { return service->db()->search_messages(*query, *limit); });
  if (!messages) co_return tl::unexpected(messages.error().display());
  co_return message_list(*messages);
}

asio::awaitable<CommandResult> delete_message(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "delete_message");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  // This device only: nothing goes to the peer.
  co_return null_or_error(co_await async::run_blocking(service->executors().blocking,
                                                       [&] { return service->db()->delete_message(*message_id); }));
}

// The message of `message_id`, none when there is no such row.
Result<std::optional<MessageRecord>> read_message(const Database& db, const std::string& message_id) {
  auto rows = db.get_messages_by_ids({message_id});
  if (!rows) return tl::unexpected(std::move(rows).error());
  if (rows->empty()) return std::optional<MessageRecord>{};
  return std::optional<MessageRecord>(std::move(rows->front()));
}

bool is_file_card_type(std::string_view type) { return type == "file" || type == "image" || type == "screenshot"; }

asio::awaitable<CommandResult> recall_message(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "recall_message");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  const std::shared_ptr<Database> db = service->db();
  auto read =
      co_await async::run_blocking(service->executors().blocking, [&] { return read_message(*db, *message_id); });
  if (!read) co_return tl::unexpected(read.error().display());
  if (!*read) co_return tl::unexpected(std::string("message not found"));
  const MessageRecord message = std::move(**read);
  if (message.direction != "outgoing") co_return tl::unexpected(std::string("only outgoing messages can be recalled"));

  // A file still in flight is cancelled first (the peer hears of it); its
  // outcome does not matter.
  if (is_file_card_type(message.msg_type)) {
    const json::Value payload = json::Value::parse(message.payload_json, nullptr, false);
    if (payload.is_object()) {
      const auto task = payload.find("task_id");
      if (task != payload.end() && task->is_string()) {
        co_await service->registry().cancel_transfer(task->get<std::string>(), message.session_id);
      }
    }
  }
  // The old payload goes whole; keys in alphabetical order.
  const std::string recalled = json::dump(json::Value{{"original_type", message.msg_type}, {"recalled", true}});
  auto stored = co_await async::run_blocking(service->executors().blocking, [&]() -> Result<void> {
    // Under the payload lock: the cancelled transfer's ending, which may
    // come after this, then finds the row recalled and leaves it so.
    const auto guard = api::lock_message_payload(message.id);
    if (auto written = TransferRegistry::store_status_and_payload_without_event(*db, message.id,
                                                                                MessageStatus::Recalled, recalled);
        !written) {
      return written;
    }
    (void)db->refresh_session_preview(message.session_id);
    return {};
  });
  if (!stored) co_return tl::unexpected(stored.error().display());
  // The peer applies the recall to its message of this id.
  co_return null_or_error(co_await service->session_manager()->send_system_message(
      message.session_id, wire_text(ControlAction::RecallMessage), message.id));
}

// The members of a file card's payload that say where its file is; members
// that are not texts count as absent.
struct FileWhereabouts {
  std::optional<std::string> saved_path;
  std::optional<std::string> source_path;
  std::optional<std::string> saved_name;
  std::optional<std::string> file_name;
};

FileWhereabouts read_whereabouts(const json::Value& payload) {
  auto text = [&payload](const char* key) -> std::optional<std::string> {
    if (!payload.is_object()) return std::nullopt;
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return {text("saved_path"), text("source_path"), text("saved_name"), text("file_name")};
}

// Metadata can be read (links followed); files and folders both count.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string debug_path(const std::filesystem::path& path) { return utf8::debug_quoted(path.native()); }

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? utf8::debug_quoted(*text) : std::string("none");
}

// The payload is message text from the history (decrypted): the log gets
// the type and the key names, never the values.
std::string key_names(const json::Value& payload) {
  if (!payload.is_object()) return fmt::format("<{}>", json::type_name(payload));
  std::string out = "[";
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (out.size() > 1) out += ", ";
    out += utf8::debug_quoted(it.key());
  }
  return out + "]";
}

// Blocking: the history and the file system.
Result<bool> file_of_message_exists(const AppService& service, const std::string& message_id) {
  const auto& log = command_logger();
  auto read = read_message(*service.db(), message_id);
  if (!read) return tl::unexpected(std::move(read).error());
  const std::string id = log::escape(message_id);
  if (!*read) {
    log->warn("check_file_exists: no DB row for message_id={}", id);
    return false;
  }
  const json::Value payload = json::Value::parse((*read)->payload_json, nullptr, false);
  const FileWhereabouts where = read_whereabouts(payload);
  if (where.saved_path && !where.saved_path->empty()) {
    if (path_exists(*where.saved_path)) return true;
    log->warn("check_file_exists: saved_path missing on disk. message_id={} saved_path={}", id,
              utf8::debug_quoted(*where.saved_path));
    return false;
  }
  if (where.source_path && path_exists(*where.source_path)) return true;
  const std::optional<std::string>& name = where.saved_name ? where.saved_name : where.file_name;
  if (!name || name->empty()) {
    log->warn("check_file_exists: no saved_name / file_name in payload. message_id={} msg_type={} keys={}", id,
              log::escape((*read)->msg_type), key_names(payload));
    return false;
  }
  const std::filesystem::path receive_dir(service.get_receive_dir());
  // A peer chose the name: only its last normal component joins the folder,
  // as when the file is opened.
  const std::optional<std::string> plain = plain_file_name(*name);
  const std::optional<std::filesystem::path> tried =
      plain ? std::optional<std::filesystem::path>(receive_dir / *plain) : std::nullopt;
  if (tried && path_exists(*tried)) return true;
  log->warn(
      "check_file_exists: fallback lookup failed. message_id={} receive_dir={} file_name={} tried={} saved_path={} "
      "source_path={} saved_name={} file_name_field={}",
      id, debug_path(receive_dir), utf8::debug_quoted(*name), tried ? debug_path(*tried) : std::string("none"),
      debug_optional(where.saved_path), debug_optional(where.source_path), debug_optional(where.saved_name),
      debug_optional(where.file_name));
  return false;
}

asio::awaitable<CommandResult> check_file_exists(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "check_file_exists");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto message_id = args->text("messageId");
  if (!message_id) co_return tl::unexpected(std::move(message_id).error());
  auto exists = co_await async::run_blocking(service->executors().blocking,
                                             [&] { return file_of_message_exists(*service, *message_id); });
  if (!exists) co_return tl::unexpected(exists.error().display());
  co_return CommandValue(*exists);
}

asio::awaitable<CommandResult> list_unread(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "list_unread");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto counts =
      co_await async::run_blocking(service->executors().blocking, [&] { return service->db()->unread_counts(); });
  if (!counts) co_return tl::unexpected(counts.error().display());
  CommandValue out = CommandValue::array();
  for (const auto& [device_id, count] : *counts) out.push_back(unread_entry_response(device_id, count));
  co_return out;
}

asio::awaitable<CommandResult> mark_read(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "mark_read");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto peer = args->text("peerDeviceId");
  if (!peer) co_return tl::unexpected(std::move(peer).error());
  co_return null_or_error(
      co_await async::run_blocking(service->executors().blocking, [&] { return service->library().mark_read(*peer); }));
}

asio::awaitable<CommandResult> send_text(std::shared_ptr<AppService> service, json::Value arguments) {
  auto args = Args::of(arguments, "send_text");
  if (!args) co_return tl::unexpected(std::move(args).error());
  auto session_id = args->text("sessionId");
  if (!session_id) co_return tl::unexpected(std::move(session_id).error());
  auto text = args->text("text");
  if (!text) co_return tl::unexpected(std::move(text).error());
  std::optional<json::Value> quote = args->optional_value("quote");
  auto message_id = co_await service->sender().send_text(std::move(*session_id), std::move(*text), std::move(quote));
  if (!message_id) co_return tl::unexpected(message_id.error().display());
  co_return CommandValue(std::move(*message_id));
}

}  // namespace

void register_message_commands(CommandRegistry& registry) {
  registry.add("list_sessions", list_sessions);
  registry.add("list_messages", list_messages);
  registry.add("list_messages_by_device", list_messages_by_device);
  registry.add("search_messages", search_messages);
  registry.add("send_text", send_text);
  registry.add("delete_message", delete_message);
  registry.add("recall_message", recall_message);
  registry.add("check_file_exists", check_file_exists);
  registry.add("list_unread", list_unread);
  registry.add("mark_read", mark_read);
}

}  // namespace varrowick::commands
