// Text messages and single-file offers. A text is written to the peer first
// and stored only after that write succeeded (and is not written at all
// while the history file is lost). A file offer stores what the
// peer's answer looks up (context, row, intent) first, since the answer may
// arrive the moment the offer does, and takes it away when the write fails.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/db/text.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "service/app/api_log.hpp"
#include "service/control/control.hpp"
#include "service/library/library.hpp"
#include "service/send/folder/folder_sender.hpp"
#include "service/send/send.hpp"
#include "service/send/sender.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

inline constexpr std::string_view JPEG_DATA_URL_PREFIX = "data:image/jpeg;base64,";

// What an offer needs of its source file (links followed).
struct SourceFacts {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // 0 when the platform cannot tell
};

Result<SourceFacts> stat_source(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int code = errno;
    return tl::unexpected(
        VarrowickError::io(std::error_code(code, std::generic_category()), utf8::lossy(path.native())));
  }
  SourceFacts facts;
  facts.size = static_cast<std::uint64_t>(info.st_size);
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  facts.mtime_ms = system_time_to_unix_ms(SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)));
  return facts;
}

// The last path component when it is UTF-8, else "unknown".
std::string offered_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !db::is_valid_utf8(name)) return "unknown";
  return name;
}

SessionRecord preview_record(const std::string& session_id, const std::string& created_at, std::string preview) {
  SessionRecord record;
  record.id = session_id;
  record.last_message_at = created_at;
  record.last_message_preview = std::move(preview);
  return record;
}

Result<std::string> dump_payload(const json::Value& payload) {
  try {
    return payload.dump();
  } catch (const json::Value::exception& e) {
    return fail(error::Json{e.what()});
  }
}

}  // namespace

std::uint64_t system_time_to_unix_ms(std::optional<SystemTime> time) {
  if (!time || *time < SystemTime{}) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

asio::awaitable<Result<std::string>> Sender::send_text(std::string session_id, std::string text,
                                                       std::optional<json::Value> quote) {
  if (text.size() > MAX_TEXT_BYTES) co_return fail(error::TextTooLong{});
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  if (!session) co_return fail(error::SessionNotReady{});

  const std::string message_id = "msg_" + Uuid::new_v4().to_string();
  json::Value payload = json::Value::object();
  payload["text"] = text;
  if (quote && !quote->is_null()) payload["quote"] = std::move(*quote);
  const std::string created_at = api::now_iso();

  // A text goes to the peer before its row is written: nothing goes while
  // the history file is lost, for the row could never follow.
  const std::shared_ptr<Database> db = parts_.db;
  Result<void> intact = co_await async::run_blocking(parts_.executors.blocking, [&] { return db->verify_file(); });
  if (!intact) co_return tl::unexpected(std::move(intact.error()));

  MessageEnvelope envelope{message_id, session_id, MessageType::Text, created_at, payload};
  Result<void> written = co_await session->send_message(std::move(envelope));
  if (!written) co_return tl::unexpected(std::move(written.error()));

  Result<std::string> payload_text = dump_payload(payload);
  if (!payload_text) co_return tl::unexpected(std::move(payload_text.error()));
  MessageRecord record{message_id, session_id, "text", std::move(*payload_text), wire_text(MessageStatus::Sent),
                       created_at, "outgoing"};
  auto store = [&]() -> Result<void> {
    if (auto inserted = db->insert_message(record); !inserted) return inserted;
    (void)db->upsert_session(preview_record(session_id, created_at, text));
    return {};
  };
  Result<void> stored = co_await async::run_blocking(parts_.executors.blocking, store);
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  co_return message_id;
}

asio::awaitable<void> Sender::drop_unsent_offer(std::shared_ptr<Transfer> context, bool stored) {
  (void)co_await registry_->remove_transfer_if(context);
  if (!stored) co_return;
  const std::shared_ptr<Database> db = parts_.db;
  auto forget = [&] {
    (void)db->delete_transfer_intent(context->task_id);
    (void)db->delete_message(context->message_id);
  };
  co_await async::run_blocking(parts_.executors.blocking, forget);
}

asio::awaitable<Result<std::pair<std::string, std::string>>> Sender::send_file_offer(
    std::string session_id, std::filesystem::path source_path, std::optional<std::string> thumbnail) {
  const std::shared_ptr<Session> session = co_await parts_.sessions->get_session(session_id);
  if (!session) co_return fail(error::SessionNotReady{});

  const std::string task_id = "task_" + Uuid::new_v4().to_string();
  auto read_source = [&] { return stat_source(source_path); };
  Result<SourceFacts> facts = co_await async::run_blocking(parts_.executors.blocking, read_source);
  if (!facts) co_return tl::unexpected(std::move(facts.error()));
  const std::string file_name = offered_file_name(source_path);
  const std::string message_id = "msg_" + Uuid::new_v4().to_string();
  const std::string source_text = utf8::lossy(source_path.native());

  // A peer takes no offer frame past its cap (core/limits.hpp): a thumbnail
  // too long for it is left out, and the offer goes without one.
  if (thumbnail && thumbnail->size() > OFFER_THUMBNAIL_MAX_TEXT_BYTES) {
    send_logger()->warn("send_file_offer: a thumbnail of {} bytes is left out of task_id={} (at most {})",
                        thumbnail->size(), log::escape(task_id), OFFER_THUMBNAIL_MAX_TEXT_BYTES);
    thumbnail.reset();
  }
  json::Value wire = json::Value::object();
  wire["file_name"] = file_name;
  wire["file_size"] = facts->size;
  wire["task_id"] = task_id;
  if (thumbnail) wire["thumbnail"] = *thumbnail;
  json::Value stored = json::Value::object();
  stored["file_name"] = file_name;
  stored["file_size"] = facts->size;
  stored["task_id"] = task_id;
  stored["source_path"] = source_text;

  std::optional<std::string> thumbnail_name;
  if (thumbnail && thumbnail->starts_with(JPEG_DATA_URL_PREFIX)) {
    auto cache = [&] { return library_->save_thumbnail_to_cache(*thumbnail); };
    thumbnail_name = co_await async::run_blocking(parts_.executors.blocking, cache);
    if (thumbnail_name) stored["thumbnail_path"] = *thumbnail_name;
  }

  // Everything the peer's answer looks up is in place before the offer goes
  // out, for the peer may answer at once: the context, the row the answer
  // marks and the intent the send checks its source against. A failed write
  // takes them away again.
  const std::string created_at = api::now_iso();
  Result<std::string> payload_text = dump_payload(stored);
  if (!payload_text) co_return tl::unexpected(std::move(payload_text.error()));
  std::shared_ptr<Transfer> context =
      Transfer::new_send(task_id, message_id, session_id, source_path, file_name, facts->size, std::nullopt);
  (void)co_await registry_->insert_transfer(context);
  const std::shared_ptr<Database> db = parts_.db;
  MessageRecord record{
      message_id, session_id, "file", std::move(*payload_text), wire_text(MessageStatus::PendingAccept),
      created_at, "outgoing"};
  auto insert_row = [&] { return db->insert_message(record); };
  if (Result<void> inserted = co_await async::run_blocking(parts_.executors.blocking, insert_row); !inserted) {
    co_await drop_unsent_offer(context, false);
    co_return tl::unexpected(std::move(inserted.error()));
  }

  SenderIntent intent;
  intent.message_id = message_id;
  intent.session_id = session_id;
  intent.task_id = task_id;
  intent.source_path = source_text;
  intent.file_name = file_name;
  intent.status = wire_text(MessageStatus::PendingAccept);
  intent.meta.thumbnail_path = thumbnail_name;
  intent.file_size = facts->size;
  intent.source_mtime_ms = facts->mtime_ms;
  intent.source_size_bytes = facts->size;
  intent.is_folder = false;
  auto store_intent = [&] {
    if (auto upserted = db->upsert_transfer_intent(intent); !upserted) {
      send_logger()->warn("send_file_offer: sender intent not stored for task_id={}: {}", log::escape(task_id),
                          upserted.error().display());
    }
  };
  co_await async::run_blocking(parts_.executors.blocking, store_intent);

  MessageEnvelope envelope{message_id, session_id, MessageType::File, created_at, std::move(wire)};
  const auto started = std::chrono::steady_clock::now();
  Result<void> written = co_await session->send_message(std::move(envelope));
  if (!written) {
    co_await drop_unsent_offer(context, true);
    co_return tl::unexpected(std::move(written.error()));
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  send_logger()->info("send_file_offer: wire sent for task_id={} file_name={} in {}us", log::escape(task_id),
                      utf8::debug_quoted(file_name), took.count());

  auto store_preview = [&] { (void)db->upsert_session(preview_record(session_id, created_at, "[" + file_name + "]")); };
  co_await async::run_blocking(parts_.executors.blocking, store_preview);
  co_return std::pair<std::string, std::string>(message_id, task_id);
}

}  // namespace varrowick
