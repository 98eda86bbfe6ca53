#pragma once
// Which file the history database is, from the moment it is first opened.
//
// Only the first connection may create the file, and it fixes which file the
// database is (device and inode of the path). Every later connection of the
// pool (the initial fill, and the ones opened after the pool closed an old or
// idle one) opens the file read-write without SQLITE_OPEN_CREATE, and only
// once the path is seen to name that same file. Every checkout looks again.
//
// So a file removed while the program runs is never made again, empty, by a
// pooled connection (which would forget every pinned fingerprint and the
// whole history at the next start), and a file put in its place is never
// written as though it were the one opened. The first look that finds the
// path naming no file, or another file, marks the database lost: it is
// logged once at error level, and every later open and checkout fails with
// `lost_error()` until the process restarts. What the connections already
// checked out at that moment write still goes to the file they hold.
//
// A failed look proves nothing by itself: only a path that names no file
// (ENOENT, ENOTDIR) or another file marks the database lost; any other
// failure of the look fails that one call with its own error.
//
// Thread-safe: any thread may open, verify and ask.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/db/sqlite.hpp"
#include "core/error.hpp"

namespace varrowick::db {

class DatabaseFile {
 public:
  explicit DatabaseFile(std::filesystem::path path) : path_(std::move(path)) {}
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  // One connection of the pool, with `setup` (fixed SQL of this module) run
  // on it. The first one opened may create the file; each later one opens
  // the file the first one fixed, never creating it.
  [[nodiscard]] Result<std::unique_ptr<Connection>> open(const char* setup);

  // Succeeds while the path names the file the first connection opened;
  // fails for good once it has not.
  [[nodiscard]] Result<void> verify();

  [[nodiscard]] bool lost() const noexcept { return lost_.load(std::memory_order_acquire); }
  // What every call fails with once the database is lost:
  // error::Database{SQLITE_READONLY_DBMOVED, "history database <path> was
  // removed or replaced while running; ..."}.
  [[nodiscard]] VarrowickError lost_error() const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  // The file the path names now: none for no file (ENOENT, ENOTDIR), an
  // error for a look that failed otherwise.
  [[nodiscard]] Result<std::optional<FileId>> look() const;
  // Marks the database lost (logged the first time); returns `lost_error()`.
  [[nodiscard]] VarrowickError mark_lost(const std::optional<FileId>& now);

  const std::filesystem::path path_;
  std::mutex mutex_;          // serialises the first open against later ones
  std::optional<FileId> id_;  // guarded by mutex_; set once by the first open
  std::atomic<bool> lost_{false};
  std::once_flag reported_;
};

}  // namespace varrowick::db
