#include "core/db/database.hpp"

#include <openssl/crypto.h>

#include <system_error>

#include "core/db/db_log.hpp"

namespace varrowick {

namespace {

// Run on every new connection before first use. Foreign keys and the busy
// time-out are per connection: the cascade of pause rows and the waiting of
// concurrent writers hold only because every pooled connection runs this.
constexpr const char* kConnectionSetup =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";

}  // namespace

Database::Database(std::shared_ptr<db::DatabaseFile> file, std::shared_ptr<db::ConnectionPool> pool,
                   std::optional<Key> key, std::filesystem::path held_dir)
    : file_(std::move(file)),
      pool_(std::move(pool)),
      key_(key),
      held_(std::make_unique<db::HeldManifests>(std::move(held_dir))) {}

Database::~Database() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

Result<std::shared_ptr<Database>> Database::open_encrypted(const std::filesystem::path& path, const Key& key) {
  return open_with_key(path, key);
}

Result<std::shared_ptr<Database>> Database::open_with_key(const std::filesystem::path& path, std::optional<Key> key,
                                                          const DatabaseOptions& options) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected(VarrowickError::io(ec, "create database directory"));
  }
  auto file = std::make_shared<db::DatabaseFile>(path);
  auto pool = db::ConnectionPool::create([file] { return file->open(kConnectionSetup); }, options.pool);
  if (!pool) return tl::unexpected(std::move(pool).error());
  // Beside the file, named after it: "varrowick_held_manifests".
  std::filesystem::path held_dir = path.parent_path() / (path.stem().string() + "_held_manifests");
  std::shared_ptr<Database> database(new Database(file, std::move(*pool), key, std::move(held_dir)));
  if (key) OPENSSL_cleanse(key->data(), key->size());
  VARROWICK_DB_TRY(database->migrate());
  return database;
}

Result<db::PooledConnection> Database::conn() const {
  if (file_->lost()) return tl::unexpected(file_->lost_error());
  auto conn = pool_->checkout();
  if (!conn) return conn;
  // Looked at after the checkout, which may have waited: the connection goes
  // back unused when the file is not the one opened any more.
  if (auto intact = file_->verify(); !intact) return tl::unexpected(std::move(intact).error());
  return conn;
}

Result<void> Database::verify_file() const { return file_->verify(); }

Result<void> Database::migrate() const {
  // The migration's connection goes back to the pool before the backfill
  // takes its own.
  VARROWICK_DB_TRY(with_conn(db::migrate_schema));
  VARROWICK_DB_TRY(backfill_folder_manifest_split());
  return backfill_message_task_ids();
}

Result<std::optional<std::string>> Database::get_setting(std::string_view key) const {
  return with_conn([&](db::Connection& c) {
    return c.query_optional(
        "SELECT value FROM settings WHERE key = ?1", [](db::Row& row) { return row.text(0); }, key);
  });
}

Result<void> Database::set_setting(std::string_view key, std::string_view value) const {
  return with_conn([&](db::Connection& c) {
    return c.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
  });
}

Result<std::string> Database::encrypt_payload(std::string_view plain) const { return db::encrypt_payload(key_, plain); }

std::string Database::decrypt_payload(std::string_view stored) const { return db::decrypt_payload(key_, stored); }

}  // namespace varrowick
