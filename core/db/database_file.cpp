#include "core/db/database_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/db/db_log.hpp"
#include "core/log_text.hpp"
#include "core/utf8.hpp"

namespace varrowick::db {

namespace {

// Read-write, URI file names, no per-connection mutex (the pool gives each
// connection to one caller at a time); only the first open may create.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kFirstOpenFlags = kOpenFlags | SQLITE_OPEN_CREATE;

}  // namespace

Result<std::optional<DatabaseFile::FileId>> DatabaseFile::look() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;
    return tl::unexpected(VarrowickError::io(std::error_code(code, std::generic_category()), "stat history database"));
  }
  return FileId{info.st_dev, info.st_ino};
}

VarrowickError DatabaseFile::lost_error() const {
  return sqlite_error(SQLITE_READONLY_DBMOVED,
                      fmt::format("history database {} was removed or replaced while running; nothing more is "
                                  "read or stored until the program restarts",
                                  utf8::lossy(path_.native())));
}

VarrowickError DatabaseFile::mark_lost(const std::optional<FileId>& now) {
  lost_.store(true, std::memory_order_release);
  std::call_once(reported_, [&] {
    FileId opened;
    {
      std::lock_guard lock(mutex_);
      opened = id_.value_or(FileId{});
    }
    const std::string found =
        now ? fmt::format("another file (device {} inode {})", now->device, now->inode) : std::string("no file");
    db_logger()->error(
        "history database {} was removed or replaced while running: opened device {} inode {}, the path now names "
        "{}; every further database call fails and no new work is taken until restart",
        log::escape(utf8::lossy(path_.native())), opened.device, opened.inode, found);
  });
  return lost_error();
}

Result<void> DatabaseFile::verify() {
  if (lost()) return tl::unexpected(lost_error());
  std::optional<FileId> opened;
  {
    std::lock_guard lock(mutex_);
    opened = id_;
  }
  if (!opened) return {};  // nothing opened yet: there is no file to lose
  auto now = look();
  if (!now) return tl::unexpected(std::move(now).error());
  if (*now == opened) return {};
  return tl::unexpected(mark_lost(*now));
}

Result<std::unique_ptr<Connection>> DatabaseFile::open(const char* setup) {
  if (lost()) return tl::unexpected(lost_error());
  std::unique_lock lock(mutex_);
  if (!id_) {
    // The first connection: the only one that may create the file, and the
    // one that fixes which file the database is.
    auto conn = Connection::open(path_, kFirstOpenFlags);
    if (!conn) return conn;
    VARROWICK_DB_TRY((*conn)->exec_batch(setup));
    auto now = look();
    if (!now) return tl::unexpected(std::move(now).error());
    if (!*now) {
      return tl::unexpected(sqlite_error(
          SQLITE_CANTOPEN, fmt::format("history database {} vanished as it was opened", utf8::lossy(path_.native()))));
    }
    id_ = **now;
    return conn;
  }
  lock.unlock();
  auto conn = Connection::open(path_, kOpenFlags);
  // Whatever SQLite made of it, a path that names no file or another file
  // is the cause worth telling; and a replacement is never set up.
  if (auto intact = verify(); !intact) return tl::unexpected(std::move(intact).error());
  if (!conn) return conn;
  VARROWICK_DB_TRY((*conn)->exec_batch(setup));
  return conn;
}

}  // namespace varrowick::db
