/*
 * Lends out SQLite connections and takes them back, with one mutex over the idle list and the
 * counters. checkout() reuses an idle connection, opens another while open_ is below the maximum,
 * or sleeps on available_. The PooledConnection it returns calls give_back() when destroyed, which
 * keeps or retires the connection and wakes one waiter. Opening, testing and closing happen
 * outside the lock, so a slow connection does not hold up other threads.
 */
#include "core/db/pool.hpp"

#include <thread>

namespace varrowick::db {

namespace {

constexpr std::string_view kTimeoutText = "timed out waiting for connection";
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(50);

bool is_transient(const VarrowickError& error) {
  const auto* db_error = error.as<error::Database>();
  if (db_error == nullptr) return false;
  // Connections report extended codes, whose low byte is the primary code: SQLITE_BUSY_SNAPSHOT is
  // 517, and 517 & 0xff is 5, SQLITE_BUSY.
  const int primary = db_error->code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool healthy(Connection& conn) { return !conn.in_transaction() && conn.exec_batch("SELECT 1").has_value(); }

}  // namespace

PooledConnection::~PooledConnection() {
  // Both pointers are null after a move, so only the last owner gives the connection back.
  if (pool_ && conn_) pool_->give_back(std::move(conn_), opened_);
}

ConnectionPool::ConnectionPool(Factory factory, PoolSettings settings)
    : factory_(std::move(factory)), settings_(settings) {}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create(Factory factory, PoolSettings settings) {
  auto pool = std::make_shared<ConnectionPool>(std::move(factory), settings);
  const auto deadline = Clock::now() + settings.checkout_timeout;
  // No lock is needed while filling, because no other thread has the pool yet.
  while (pool->idle_.size() < settings.max_connections) {
    auto conn = pool->factory_();
    if (conn) {
      const auto now = Clock::now();
      pool->idle_.push_back(Entry{std::move(*conn), now, now});
      continue;
    }
    if (!is_transient(conn.error())) return tl::unexpected(std::move(conn).error());
    pool->last_open_error_ = conn.error();
    if (Clock::now() + kOpenRetryDelay > deadline) return tl::unexpected(pool->timeout_error_locked());
    std::this_thread::sleep_for(kOpenRetryDelay);
  }
  pool->open_ = pool->idle_.size();
  return pool;
}

bool ConnectionPool::expired(const Entry& entry, Clock::time_point now) const {
  return now - entry.opened >= settings_.max_lifetime || now - entry.idle_since >= settings_.idle_timeout;
}

void ConnectionPool::retire_expired_locked(Clock::time_point now, std::vector<Entry>& retired) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (expired(*it, now)) {
      retired.push_back(std::move(*it));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

VarrowickError ConnectionPool::timeout_error_locked() const {
  std::string text(kTimeoutText);
  if (last_open_error_) {
    const auto* db_error = last_open_error_->as<error::Database>();
    text += ": ";
    text += db_error != nullptr ? db_error->message : last_open_error_->display();
  }
  return sqlite_error(SQLITE_ERROR, std::move(text));
}

Result<PooledConnection> ConnectionPool::checkout() {
  // Declared before the lock so that retired connections close after it is
  // released.
  std::vector<Entry> retired;
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + settings_.checkout_timeout;
  for (;;) {
    retire_expired_locked(Clock::now(), retired);
    if (!idle_.empty()) {
      // Taking the newest entry lets the older ones reach idle_timeout when demand is low.
      Entry entry = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (healthy(*entry.conn)) return PooledConnection(shared_from_this(), std::move(entry.conn), entry.opened);
      retired.push_back(std::move(entry));
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < settings_.max_connections) {
      // Claims the slot before the lock is dropped. With a maximum of 8 and 7 open, a second
      // thread then sees 8 and waits instead of opening a ninth.
      ++open_;
      lock.unlock();
      auto conn = factory_();
      if (conn) return PooledConnection(shared_from_this(), std::move(*conn), Clock::now());
      lock.lock();
      --open_;
      last_open_error_ = conn.error();
      // Passes the freed slot on; without this a waiter could sleep until its deadline.
      available_.notify_one();
      return tl::unexpected(std::move(conn).error());
    }
    ++waiting_;
    const std::cv_status woken = available_.wait_until(lock, deadline);
    --waiting_;
    // A time-out is a failure only if there is still nothing to take or open; otherwise another
    // round runs.
    if (woken == std::cv_status::timeout && idle_.empty() && open_ >= settings_.max_connections) {
      return tl::unexpected(timeout_error_locked());
    }
  }
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn, Clock::time_point opened) {
  const auto now = Clock::now();
  Entry entry{std::move(conn), opened, now};
  std::unique_lock lock(mutex_);
  // idle_since equals `now`, so with an idle_timeout above zero only the age since opening can
  // retire the entry here.
  if (expired(entry, now)) {
    --open_;
    lock.unlock();
    available_.notify_one();
    return;  // `entry` closes its connection here, outside the lock
  }
  idle_.push_back(std::move(entry));
  lock.unlock();
  available_.notify_one();
}

}  // namespace varrowick::db
