// Favorites: kept messages, texts and files, stored in plain text.

#include <fmt/format.h>

#include "core/db/database.hpp"
#include "core/time.hpp"

namespace varrowick {

namespace {

// Column order of `FavoriteRecord`, for the insert and the list alike.
constexpr std::string_view kFavoriteColumns =
    "id, message_id, session_id, peer_device_id, msg_type, content_preview, favorited_at, file_path, "
    "peer_device_name, name, use_count, last_used_at, is_pinned, tags, target_device_id, target_device_name, "
    "file_exists";

// Columns from `peer_device_name` on came with later schema steps: a value
// there that cannot be read gives its default instead of failing the list.
FavoriteRecord favorite_from_row(db::Row& row) {
  // Positions follow `kFavoriteColumns`, from 0 for `id` to 16 for `file_exists`. A column put in
  // the middle of that list shifts each later index here and each later argument in
  // `add_favorite`, so the three change together.
  FavoriteRecord f;
  f.id = row.text(0);
  f.message_id = row.text(1);
  f.session_id = row.text(2);
  f.peer_device_id = row.text(3);
  f.msg_type = row.text(4);
  f.content_preview = row.optional_text(5);
  f.favorited_at = row.text(6);
  f.file_path = row.optional_text(7);
  f.peer_device_name = row.lenient_text(8);
  f.name = row.lenient_text(9);
  f.use_count = row.lenient_int32(10, 0);
  f.last_used_at = row.lenient_text(11);
  f.is_pinned = row.lenient_flag(12, false);
  f.tags = row.lenient_text(13);
  f.target_device_id = row.lenient_text(14);
  f.target_device_name = row.lenient_text(15);
  // The one flag whose fallback is true: an unreadable value leaves the file counted as present
  // until `update_favorite_file_exists_batch` writes a fresh one, while an unreadable pin above
  // counts as not pinned.
  f.file_exists = row.lenient_flag(16, true);
  return f;
}

}  // namespace

// OR IGNORE turns a clash with a unique key into a skipped row, not an error: the stored favorite
// keeps its name, pin and use count, and the caller gets success without learning that nothing was
// added.
Result<void> Database::add_favorite(const FavoriteRecord& f) const {
  const std::string sql = fmt::format(
      "INSERT OR IGNORE INTO favorites ({}) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
      kFavoriteColumns);
  return with_conn([&](db::Connection& c) {
    // The arguments are bound by position, so their order has to match `kFavoriteColumns`; two
    // text fields swapped here would be stored under each other's name without any error.
    return c.run(sql, f.id, f.message_id, f.session_id, f.peer_device_id, f.msg_type, f.content_preview, f.favorited_at,
                 f.file_path, f.peer_device_name, f.name, f.use_count, f.last_used_at, f.is_pinned, f.tags,
                 f.target_device_id, f.target_device_name, f.file_exists);
  });
}

// Goes by the message, not by the favorite's own id, and deletes every row that carries it. A
// message without a favorite deletes nothing.
Result<void> Database::remove_favorite_by_message(std::string_view message_id) const {
  return with_conn([&](db::Connection& c) { return c.run("DELETE FROM favorites WHERE message_id = ?1", message_id); });
}

// Pinned rows come first, whatever their age. Within each group the last use decides, and a
// favorite never used is placed by the time it was added. Example: a pinned row last used in
// January precedes an unpinned one used in June. Limit 20 with offset 20 gives rows 21 to 40 of
// that order.
Result<std::vector<FavoriteRecord>> Database::list_favorites(std::uint32_t limit, std::uint32_t offset) const {
  const std::string sql = fmt::format(
      "SELECT {} FROM favorites ORDER BY is_pinned DESC, COALESCE(last_used_at, favorited_at) DESC "
      "LIMIT ?1 OFFSET ?2",
      kFavoriteColumns);
  return with_conn([&](db::Connection& c) { return c.query_all(sql, favorite_from_row, limit, offset); });
}

Result<void> Database::rename_favorite(std::string_view favorite_id, std::string_view name) const {
  return with_conn(
      [&](db::Connection& c) { return c.run("UPDATE favorites SET name = ?1 WHERE id = ?2", name, favorite_id); });
}

// An id that matches no row changes nothing, and the result, which carries no count, does not tell
// the caller so. The same holds for `rename_favorite` and `record_favorite_use`.
Result<void> Database::pin_favorite(std::string_view favorite_id, bool pinned) const {
  return with_conn([&](db::Connection& c) {
    return c.run("UPDATE favorites SET is_pinned = ?1 WHERE id = ?2", pinned, favorite_id);
  });
}

// A target that is not given keeps the one stored before, because COALESCE falls back to the
// column's own value. Id and name fall back separately, so a use without a target still counts and
// still moves `last_used_at`, which in turn moves the row up in `list_favorites`.
Result<void> Database::record_favorite_use(std::string_view favorite_id,
                                           const std::optional<std::string>& target_device_id,
                                           const std::optional<std::string>& target_device_name) const {
  const std::string now = rfc3339_local_now();
  // Counted in the statement itself, so concurrent uses never lose one.
  return with_conn([&](db::Connection& c) {
    return c.run(
        "UPDATE favorites SET use_count = use_count + 1, last_used_at = ?1, "
        "target_device_id = COALESCE(?2, target_device_id), "
        "target_device_name = COALESCE(?3, target_device_name) WHERE id = ?4",
        now, target_device_id, target_device_name, favorite_id);
  });
}

// One prepared statement serves all pairs inside one transaction, so a failure in the middle
// leaves none of the flags changed.
Result<void> Database::update_favorite_file_exists_batch(const std::vector<std::pair<std::string, bool>>& flags) const {
  // An empty batch returns here, before a connection is taken or a transaction opened.
  if (flags.empty()) return {};
  return with_conn([&](db::Connection& c) {
    return db::in_transaction(c, [&]() -> Result<void> {
      auto update = c.prepare("UPDATE favorites SET file_exists = ?1 WHERE id = ?2");
      if (!update) return tl::unexpected(std::move(update).error());
      for (const auto& [favorite_id, exists] : flags) {
        // The pair holds the id first, but the statement takes the flag as ?1 and the id as ?2.
        VARROWICK_DB_TRY(update->bind_all(exists, favorite_id));
        VARROWICK_DB_TRY(update->run());
      }
      return {};
    });
  });
}

Result<bool> Database::is_favorited(std::string_view message_id) const {
  return with_conn([&](db::Connection& c) -> Result<bool> {
    auto count = c.query_optional(
        "SELECT COUNT(*) FROM favorites WHERE message_id = ?1", [](db::Row& row) { return row.int32(0); }, message_id);
    if (!count) return tl::unexpected(std::move(count).error());
    // COUNT(*) gives one row even when nothing matches, so 0 arrives as a value; the fallback only
    // covers an empty optional. A failed query has already left as an error above and is not
    // reported as "not a favorite".
    return count->value_or(0) > 0;
  });
}

// LIMIT 1 has no ORDER BY beside it: should several rows carry the message, which one comes back
// is not fixed.
Result<std::optional<FavoriteRecord>> Database::find_favorite_by_message(std::string_view message_id) const {
  const std::string sql = fmt::format("SELECT {} FROM favorites WHERE message_id = ?1 LIMIT 1", kFavoriteColumns);
  return with_conn([&](db::Connection& c) { return c.query_optional(sql, favorite_from_row, message_id); });
}

}  // namespace varrowick
