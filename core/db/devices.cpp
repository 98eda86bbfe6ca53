// Known devices and the certificate fingerprints pinned for them.

#include <string>

#include "core/db/database.hpp"
#include "core/db/text.hpp"

namespace varrowick {

namespace {

// The order is a contract with device_from_row, which reads by position: id is 0 and
// preferred_bind_ip is 14. A column inserted in the middle shifts every later index there, so new
// ones belong at the end.
constexpr std::string_view kDeviceColumns =
    "id, name, platform, last_ip, port, fingerprint, is_favorite, last_seen_at, nickname, avatar, remark, "
    "is_pinned, is_muted, is_hidden, preferred_bind_ip";

// Columns 0 to 7 are required; 8 to 14, which later schema steps added, are
// read leniently.
DeviceRecord device_from_row(db::Row& row) {
  DeviceRecord d;
  d.id = row.text(0);
  d.name = row.text(1);
  d.platform = row.text(2);
  d.last_ip = row.optional_text(3);
  d.port = row.optional_int32(4);
  d.fingerprint = row.optional_text(5);
  d.is_favorite = row.flag(6);
  d.last_seen_at = row.optional_text(7);
  d.nickname = row.lenient_text(8);
  d.avatar = row.lenient_text(9);
  d.remark = row.lenient_text(10);
  d.is_pinned = row.lenient_flag(11, false);
  d.is_muted = row.lenient_flag(12, false);
  d.is_hidden = row.lenient_flag(13, false);
  d.preferred_bind_ip = row.lenient_text(14);
  return d;
}

// The tail goes into the SQL verbatim, so it carries only fixed text with placeholders such as ?1;
// values are bound by the caller's query.
std::string device_select(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += kDeviceColumns;
  sql += " FROM devices ";
  sql += rest;
  return sql;
}

}  // namespace

// For a known id, last_ip, port and fingerprint are overwritten even by absent values, while an
// empty or absent nickname or avatar keeps the stored one. The name changes only together with a
// non-empty nickname: with "Ann's PC"/"Ann" stored, an upsert of "host7" with nickname "" leaves
// both as they were but still refreshes the address and last_seen_at. Platform, remark, the flags
// and the preferred bind address are not in the update list and keep their values.
Result<void> Database::upsert_device(const DeviceUpsert& device) const {
  return with_conn([&](db::Connection& c) {
    return c.run(
        "INSERT INTO devices (id, name, platform, last_ip, port, fingerprint, nickname, avatar, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET "
        "name = CASE WHEN NULLIF(excluded.nickname, '') IS NOT NULL THEN excluded.name ELSE name END, "
        "last_ip = excluded.last_ip, "
        "port = excluded.port, "
        "fingerprint = excluded.fingerprint, "
        "nickname = COALESCE(NULLIF(excluded.nickname, ''), nickname), "
        "avatar = COALESCE(NULLIF(excluded.avatar, ''), avatar), "
        "last_seen_at = datetime('now')",
        device.id, device.name, device.platform, device.ip, device.port, device.fingerprint, device.nickname,
        device.avatar);
  });
}

// Sets a display flag in devices, unrelated to the fingerprint pins in trusted_devices. An unknown
// id matches no row, which SQLite does not count as an error.
Result<void> Database::set_device_pinned(std::string_view device_id, bool pinned) const {
  return with_conn(
      [&](db::Connection& c) { return c.run("UPDATE devices SET is_pinned = ?1 WHERE id = ?2", pinned, device_id); });
}

Result<void> Database::set_device_muted(std::string_view device_id, bool muted) const {
  return with_conn(
      [&](db::Connection& c) { return c.run("UPDATE devices SET is_muted = ?1 WHERE id = ?2", muted, device_id); });
}

Result<void> Database::set_device_hidden(std::string_view device_id, bool hidden) const {
  return with_conn(
      [&](db::Connection& c) { return c.run("UPDATE devices SET is_hidden = ?1 WHERE id = ?2", hidden, device_id); });
}

Result<void> Database::clear_device_hidden_if_set(std::string_view device_id) const {
  return with_conn([&](db::Connection& c) {
    // The is_hidden = 1 condition means a device that is already visible matches no row, so
    // nothing is rewritten for it.
    return c.run("UPDATE devices SET is_hidden = 0 WHERE id = ?1 AND is_hidden = 1", device_id);
  });
}

Result<void> Database::update_preferred_bind_ip(std::string_view device_id,
                                                const std::optional<std::string>& address) const {
  return with_conn([&](db::Connection& c) {
    // The address is stored as given, without the trimming that remarks get.
    return c.run("UPDATE devices SET preferred_bind_ip = ?1 WHERE id = ?2", address, device_id);
  });
}

Result<bool> Database::update_device_remark(std::string_view device_id,
                                            const std::optional<std::string>& remark) const {
  // This view owns no text, so it must be used while the string behind it is alive. "  desk " is
  // stored as "desk"; "   " trims to nothing and is treated like an absent remark.
  std::optional<std::string_view> trimmed;
  if (remark) {
    trimmed = db::trim_unicode_whitespace(*remark);
    if (trimmed->empty()) trimmed.reset();
  }
  return with_conn([&](db::Connection& c) -> Result<bool> {
    auto changed = c.execute("UPDATE devices SET remark = ?1 WHERE id = ?2", trimmed, device_id);
    if (!changed) return tl::unexpected(std::move(changed).error());
    // SQLite counts a matched row even when the new value equals the old one, so false means that
    // no device has this id.
    return *changed > 0;
  });
}

Result<std::optional<DeviceRecord>> Database::get_device(std::string_view device_id) const {
  return with_conn(
      [&](db::Connection& c) { return c.query_optional(device_select("WHERE id = ?1"), device_from_row, device_id); });
}

Result<std::vector<DeviceRecord>> Database::list_recent_devices(std::uint32_t limit) const {
  // Every column, the preferred bind address included: start-up restores the
  // bind addresses from this list.
  return with_conn([&](db::Connection& c) {
    // datetime('now') writes year-first UTC text, so sorting it as text is sorting by time. Rows
    // without a last_seen_at come last, and devices seen in the same second have no fixed order.
    // Hidden devices are included.
    return c.query_all(device_select("ORDER BY last_seen_at DESC LIMIT ?1"), device_from_row, limit);
  });
}

// Deletes the device and its conversations in one transaction. No statement here touches
// trusted_devices, so a fingerprint pinned for this id still counts if the device returns.
Result<void> Database::delete_device(std::string_view device_id) const {
  const auto read_id = [](db::Row& row) { return row.text(0); };
  return with_conn([&](db::Connection& c) {
    return db::in_transaction(c, [&]() -> Result<void> {
      VARROWICK_DB_TRY(c.run("DELETE FROM devices WHERE id = ?1", device_id));
      // An id that cannot be read fails the whole call (and rolls it back)
      // rather than leaving a conversation half deleted.
      auto sessions = c.query_all("SELECT id FROM sessions WHERE peer_device_id = ?1", read_id, device_id);
      if (!sessions) return tl::unexpected(std::move(sessions).error());
      for (const std::string& session_id : *sessions) {
        // Child rows are found only through their parent task id, so these ids must be read before
        // the manifests are deleted; afterwards nothing here would lead to the children.
        auto tasks = c.query_all("SELECT task_id FROM folder_manifests WHERE session_id = ?1", read_id, session_id);
        if (!tasks) return tl::unexpected(std::move(tasks).error());
        // Prepared once per session and rebound for each task: three tasks cost one prepare and
        // three runs.
        auto delete_children = c.prepare("DELETE FROM folder_child_index WHERE parent_task_id = ?1");
        if (!delete_children) return tl::unexpected(std::move(delete_children).error());
        for (const std::string& task_id : *tasks) {
          VARROWICK_DB_TRY(delete_children->bind_all(task_id));
          VARROWICK_DB_TRY(delete_children->run());
        }
        VARROWICK_DB_TRY(c.run("DELETE FROM folder_manifests WHERE session_id = ?1", session_id));
        VARROWICK_DB_TRY(c.run("DELETE FROM folder_roots WHERE session_id = ?1", session_id));
        // Pause rows of these messages go with them (cascading foreign key).
        VARROWICK_DB_TRY(c.run("DELETE FROM messages WHERE session_id = ?1", session_id));
      }
      // Sessions go last, after the rows that refer to them by session_id.
      return c.run("DELETE FROM sessions WHERE peer_device_id = ?1", device_id);
    });
  });
}

// Reads the pin, not devices.fingerprint, which each upsert overwrites. An empty optional means
// nothing is pinned for this id.
Result<std::optional<std::string>> Database::get_trusted_fingerprint(std::string_view device_id) const {
  return with_conn([&](db::Connection& c) {
    return c.query_optional(
        "SELECT fingerprint FROM trusted_devices WHERE device_id = ?1", [](db::Row& row) { return row.text(0); },
        device_id);
  });
}

// An existing pin is never replaced, and the result carries the stored fingerprint, not
// necessarily the one passed in. With AA pinned, a call with BB returns AA and false; the very
// first call with AA returns AA and true. Nothing is compared here, so the caller has to check the
// returned value against the one presented.
Result<TrustedPin> Database::trust_on_first_use(std::string_view device_id, std::string_view fingerprint) const {
  return with_conn([&](db::Connection& c) {
    return db::in_transaction(c, [&]() -> Result<TrustedPin> {
      // The insert takes the write lock, so the read-back sees the pin that
      // won even when another connection pinned the same device first.
      auto inserted = c.execute(
          "INSERT INTO trusted_devices (device_id, fingerprint, trusted_at) "
          "VALUES (?1, ?2, datetime('now')) ON CONFLICT(device_id) DO NOTHING",
          device_id, fingerprint);
      if (!inserted) return tl::unexpected(std::move(inserted).error());
      auto pin = c.query_optional(
          "SELECT fingerprint FROM trusted_devices WHERE device_id = ?1", [](db::Row& row) { return row.text(0); },
          device_id);
      if (!pin) return tl::unexpected(std::move(pin).error());
      // The insert either added the row or met an existing one, so a missing row breaks an
      // assumption and is reported rather than dereferenced.
      if (!*pin) return tl::unexpected(db::sqlite_error(SQLITE_INTERNAL, "pinned fingerprint vanished"));
      return TrustedPin{std::move(**pin), *inserted > 0};
    });
  });
}

}  // namespace varrowick
