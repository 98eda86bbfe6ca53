#pragma once
// Reading and describing `messages` rows, shared by the message writers and
// queries of the database module. Internal to core/db.

#include <optional>
#include <string>
#include <string_view>

#include "core/db/records.hpp"
#include "core/db/sqlite.hpp"

namespace varrowick::db {

// The columns every message query selects, in `MessageRecord` order.
inline constexpr std::string_view kMessageColumns = "id, session_id, type, payload_json, status, created_at, direction";

// The first six columns must be text (a failure fails the row); `direction`
// falls back to "outgoing". The payload comes out as stored, not decrypted.
[[nodiscard]] inline MessageRecord message_from_row(Row& row) {
  MessageRecord m;
  m.id = row.text(0);
  m.session_id = row.text(1);
  m.msg_type = row.text(2);
  m.payload_json = row.text(3);
  m.status = row.text(4);
  m.created_at = row.text(5);
  m.direction = row.lenient_text(6).value_or("outgoing");
  return m;
}

// The payload's "task_id" when it is a JSON object with a string there.
[[nodiscard]] std::optional<std::string> payload_task_id(std::string_view payload);

// The folder task id of a folder offer: "is_folder" true and a string
// "task_id". Anything else, the corrupted marker included, is none.
[[nodiscard]] std::optional<std::string> folder_offer_task_id(std::string_view payload);

}  // namespace varrowick::db
