#pragma once
// What the service's components share, handed to each when it is built:
// the database, the storage manager, the session manager, the executors,
// the sender of the service's event channel and the transfer tuning. A
// component keeps its own copy of these handles (they are shared pointers
// and copyable senders), so a task that outlives a call keeps what it works
// with by holding its component, never the object that composes them.
//
// `Tuning` reads the "transfer." settings at every call, so a changed
// setting takes effect at the next admission or task start; it reads SQLite,
// so callers on the io threads read it through the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/async.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/storage.hpp"
#include "core/worker_pool/worker_pool.hpp"
#include "service/app/app_event.hpp"

namespace varrowick {

struct ServiceExecutors {
  boost::asio::any_io_executor io;
  async::BlockingExecutor blocking;
};

class Tuning {
 public:
  explicit Tuning(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  [[nodiscard]] worker_pool::PoolConfig pool_config() const;
  [[nodiscard]] std::uint32_t max_concurrent_tasks() const;
  [[nodiscard]] std::uint64_t parallel_workers() const;
  [[nodiscard]] std::uint32_t parallel_chunk_size() const;

 private:
  std::shared_ptr<Database> db_;
};

struct ServiceParts {
  std::shared_ptr<Database> db;
  std::shared_ptr<StorageManager> storage;
  std::shared_ptr<SessionManager> sessions;
  ServiceExecutors executors;
  async::BroadcastSender<AppEvent> events;
  std::filesystem::path data_dir;
  Tuning tuning;

  // Sends one event; with no reader attached it is dropped.
  void broadcast(AppEvent event) const { (void)events.send(std::move(event)); }
};

}  // namespace varrowick
