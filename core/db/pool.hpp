#pragma once
// A small pool of SQLite connections to one file.
//
// The pool opens its connections through a factory (which also runs the
// per-connection set-up), fills itself to the maximum when created, and hands
// each connection to one caller at a time as a `PooledConnection`, which gives
// it back when destroyed. A caller that finds every connection in use waits up
// to the checkout time-out. There is no background thread: connections that
// outlived their lifetime or sat idle too long are closed when the pool next
// looks at them, and a new one is opened on demand. Every checkout tests the
// connection first (no transaction left open, a trivial query answers).
//
// Thread-safe: any thread may check out and give back. Connections are used
// by one thread at a time, which is why they are opened without SQLite's own
// per-connection mutex. A `PooledConnection` keeps the pool alive.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/db/sqlite.hpp"
#include "core/error.hpp"

namespace varrowick::db {

struct PoolSettings {
  std::size_t max_connections = 8;
  // Wait for a free connection, and for the initial fill at creation.
  std::chrono::milliseconds checkout_timeout{30'000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
};

class ConnectionPool;

class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  [[nodiscard]] Connection& operator*() const { return *conn_; }
  [[nodiscard]] Connection* operator->() const { return conn_.get(); }

 private:
  friend class ConnectionPool;
  using Clock = std::chrono::steady_clock;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn, Clock::time_point opened)
      : pool_(std::move(pool)), conn_(std::move(conn)), opened_(opened) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
  Clock::time_point opened_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Connection>>()>;

  // Opens `settings.max_connections` connections. Transient failures (the
  // file busy or locked) are retried until the checkout time-out; any other
  // failure fails at once with its own error.
  [[nodiscard]] static Result<std::shared_ptr<ConnectionPool>> create(Factory factory, PoolSettings settings);

  // Waits at most the checkout time-out for a connection; then fails with
  // error::Database{SQLITE_ERROR, "timed out waiting for connection"}.
  [[nodiscard]] Result<PooledConnection> checkout();

  // Checkouts waiting for a connection right now (for tests).
  [[nodiscard]] std::size_t waiting() const;

  ConnectionPool(Factory factory, PoolSettings settings);

 private:
  friend class PooledConnection;
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::unique_ptr<Connection> conn;
    Clock::time_point opened;
    Clock::time_point idle_since;
  };

  void give_back(std::unique_ptr<Connection> conn, Clock::time_point opened);
  // Moves over-age and over-idle entries out of `idle_` into `retired`.
  void retire_expired_locked(Clock::time_point now, std::vector<Entry>& retired);
  [[nodiscard]] bool expired(const Entry& entry, Clock::time_point now) const;
  [[nodiscard]] VarrowickError timeout_error_locked() const;

  const Factory factory_;
  const PoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Entry> idle_;
  // Connections that exist: idle, checked out or being opened.
  std::size_t open_ = 0;
  std::size_t waiting_ = 0;
  std::optional<VarrowickError> last_open_error_;
};

}  // namespace varrowick::db
