#pragma once
// The live map: every transfer context in flight on this device by task id.
// The registry owns it and is the only way in (its live-map operations,
// service/transfers/registry.hpp); the tasks that outlive a call (a send's
// watchdog, a folder's offer and fan-out, a network probe) keep a
// `LiveTransfers` handle, which keeps the map alive and offers the few
// operations they need. Lookups, insertions and removals are the map's
// operations, each holding its async read-write lock for that one operation
// and never across a database call or network I/O, except where an
// operation says otherwise.
//
// Every asynchronous member runs on the io executor; `blocking_task_ids` is
// for a thread off the runtime.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async.hpp"
#include "core/error.hpp"

namespace varrowick {

struct Transfer;  // the live context of one task (service/transfers/transfer.hpp)
class TransferRegistry;

class TransferMap {
 public:
  TransferMap() = default;
  TransferMap(const TransferMap&) = delete;
  TransferMap& operator=(const TransferMap&) = delete;

  // The task's context; null when there is none.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> find(std::string task_id) const;
  // The contexts of those task ids that have one, in the order asked.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> find_each(
      std::vector<std::string> task_ids) const;
  // Every context, as the map holds them at one instant.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> contexts() const;

  // Puts the context under its task id. When one is there already, `retire`
  // (if given) runs on it under the write lock before it is replaced, so no
  // one finds two live contexts of one task. Returns the replaced one.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> insert(
      std::shared_ptr<Transfer> context, std::function<void(Transfer& replaced)> retire = {});
  // Puts the context under its task id unless the map holds one that `keep`
  // accepts, which is returned instead. `admit`, when given, is awaited under
  // the write lock before the insertion (so a reader that decides on the
  // map's absence is either before it or sees the context); false: nothing
  // is inserted, what the map held stays, and null is returned.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> insert_unless(
      std::shared_ptr<Transfer> context, std::function<bool(const Transfer& held)> keep,
      std::function<boost::asio::awaitable<bool>()> admit = {});

  // Removes the context's entry when the map still holds this very context
  // under its task id (not one registered anew since); true when it did.
  [[nodiscard]] boost::asio::awaitable<bool> remove_if_same(std::shared_ptr<Transfer> context);
  // The same for each context; the number removed.
  [[nodiscard]] boost::asio::awaitable<std::size_t> remove_each_if_same(
      std::vector<std::shared_ptr<Transfer>> contexts);
  // Removes whatever the map holds under these task ids.
  [[nodiscard]] boost::asio::awaitable<void> remove(std::vector<std::string> task_ids);

  // Runs `then` with the task's context (null when none) while the read
  // side is held, so that no context for the task is inserted or removed
  // until it has finished. For a decision that must not race a set-up.
  [[nodiscard]] boost::asio::awaitable<void> with_found(
      std::string task_id, std::function<boost::asio::awaitable<void>(std::shared_ptr<Transfer>)> then) const;

  // The task ids in the map, read under the read lock, for which the
  // calling thread waits its turn at most `limit` (queued with the
  // coroutines); none when the lock stays held that long.
  [[nodiscard]] std::optional<std::vector<std::string>> blocking_task_ids(
      std::chrono::steady_clock::duration limit) const;

 private:
  friend class TransferMapTestSeam;  // tests arrange the map by hand (live_map_test_seam.hpp)

  mutable async::AsyncRwLock lock_;
  std::unordered_map<std::string, std::shared_ptr<Transfer>> by_task_;  // guarded by lock_
};

// A task's hold on the live map, handed out by the registry
// (`TransferRegistry::live_transfers`) to a task that outlives the call that
// started it: the map stays alive as long as the handle, and only these
// operations are offered (each the map's own of the same name).
class LiveTransfers {
 public:
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> find(std::string task_id) const;
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> contexts() const;
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> insert(std::shared_ptr<Transfer> context) const;
  [[nodiscard]] boost::asio::awaitable<bool> remove_if_same(std::shared_ptr<Transfer> context) const;

 private:
  friend class TransferRegistry;
  explicit LiveTransfers(std::shared_ptr<TransferMap> map) : map_(std::move(map)) {}

  std::shared_ptr<TransferMap> map_;  // never null
};

}  // namespace varrowick
