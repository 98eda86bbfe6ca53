/*
 * Keeps transfer contexts by task id and hands them out as shared pointers, so a context found
 * here stays usable after its entry has gone. A map operation takes the lock, works on by_task_
 * and returns what it copied out. The handle and the registry forward to the map through a shared
 * pointer. An answer may be stale once the lock is released; a step that depends on it belongs in
 * a callback of insert_unless or with_found, which run it under the lock.
 */
#include "service/transfers/live_map.hpp"

#include "service/transfers/registry.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

boost::asio::awaitable<std::shared_ptr<Transfer>> TransferMap::find(std::string task_id) const {
  auto read = co_await lock_.read();
  const auto found = by_task_.find(task_id);
  co_return found != by_task_.end() ? found->second : nullptr;
}

boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> TransferMap::find_each(
    std::vector<std::string> task_ids) const {
  std::vector<std::shared_ptr<Transfer>> out;
  auto read = co_await lock_.read();
  // An id asked for twice yields its context twice and an id without one is skipped, so results
  // cannot be matched to the ids by position.
  for (const std::string& id : task_ids) {
    if (const auto found = by_task_.find(id); found != by_task_.end() && found->second) out.push_back(found->second);
  }
  co_return out;
}

boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> TransferMap::contexts() const {
  std::vector<std::shared_ptr<Transfer>> out;
  auto read = co_await lock_.read();
  out.reserve(by_task_.size());
  for (const auto& [task_id, context] : by_task_) {
    if (context) out.push_back(context);
  }
  co_return out;
}

boost::asio::awaitable<std::shared_ptr<Transfer>> TransferMap::insert(std::shared_ptr<Transfer> context,
                                                                      std::function<void(Transfer&)> retire) {
  auto write = co_await lock_.write();
  std::shared_ptr<Transfer>& slot = by_task_[context->task_id];
  // Moving out leaves the slot null while retire runs; the write lock keeps readers from seeing
  // that gap.
  std::shared_ptr<Transfer> replaced = std::move(slot);
  if (replaced && retire) retire(*replaced);
  slot = std::move(context);
  co_return replaced;
}

boost::asio::awaitable<std::shared_ptr<Transfer>> TransferMap::insert_unless(
    std::shared_ptr<Transfer> context, std::function<bool(const Transfer&)> keep,
    std::function<boost::asio::awaitable<bool>()> admit) {
  auto write = co_await lock_.write();
  const std::string task_id = context->task_id;
  if (const auto held = by_task_.find(task_id); held != by_task_.end() && held->second && keep(*held->second)) {
    co_return held->second;
  }
  // The write side stays held through this wait, so admit must not await an operation of this same
  // map: it would queue behind its own caller.
  if (admit && !co_await admit()) co_return nullptr;
  // Also overwrites a context that keep turned down, without retiring or returning it. The caller
  // tells the outcomes apart by pointer: its own context, the one held, or null.
  by_task_[task_id] = context;
  co_return context;
}

boost::asio::awaitable<bool> TransferMap::remove_if_same(std::shared_ptr<Transfer> context) {
  std::vector<std::shared_ptr<Transfer>> one;
  one.push_back(std::move(context));
  co_return co_await remove_each_if_same(std::move(one)) == 1;
}

boost::asio::awaitable<std::size_t> TransferMap::remove_each_if_same(std::vector<std::shared_ptr<Transfer>> contexts) {
  std::size_t removed = 0;
  auto write = co_await lock_.write();
  for (const std::shared_ptr<Transfer>& context : contexts) {
    if (!context) continue;
    const auto found = by_task_.find(context->task_id);
    // Compares pointers, not just ids: if A was replaced by B under the same id, removing A leaves
    // B in place. Given A, null, A with A held, the first pass erases it, the other two are
    // skipped, and the count is 1.
    if (found == by_task_.end() || found->second != context) continue;
    by_task_.erase(found);
    ++removed;
  }
  co_return removed;
}

boost::asio::awaitable<void> TransferMap::remove(std::vector<std::string> task_ids) {
  auto write = co_await lock_.write();
  for (const std::string& id : task_ids) by_task_.erase(id);
}

boost::asio::awaitable<void> TransferMap::with_found(
    std::string task_id, std::function<boost::asio::awaitable<void>(std::shared_ptr<Transfer>)> then) const {
  auto read = co_await lock_.read();
  const auto found = by_task_.find(task_id);
  // Named, not a temporary of the co_await expression (g++ 12 mishandles those).
  std::shared_ptr<Transfer> context = found != by_task_.end() ? found->second : nullptr;
  // The parameter then lives in this coroutine's frame, so a closure's captures last until the
  // step has finished. The read side is held that long too; an insert or removal on this map
  // awaited inside the step would wait for itself.
  auto step = then(std::move(context));
  co_await std::move(step);
}

std::optional<std::vector<std::string>> TransferMap::blocking_task_ids(
    std::chrono::steady_clock::duration limit) const {
  const auto guard = lock_.blocking_read(limit);
  // No value means the wait timed out; an empty list means the map was read and had no entries.
  if (!guard) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(by_task_.size());
  for (const auto& entry : by_task_) ids.push_back(entry.first);
  return ids;
}

// --- a task's handle -------------------------------------------------------------------
// Each operation keeps the map alive while it waits, whatever becomes of
// the handle meanwhile.

boost::asio::awaitable<std::shared_ptr<Transfer>> LiveTransfers::find(std::string task_id) const {
  const std::shared_ptr<TransferMap> map = map_;
  co_return co_await map->find(std::move(task_id));
}

boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> LiveTransfers::contexts() const {
  const std::shared_ptr<TransferMap> map = map_;
  co_return co_await map->contexts();
}

boost::asio::awaitable<std::shared_ptr<Transfer>> LiveTransfers::insert(std::shared_ptr<Transfer> context) const {
  const std::shared_ptr<TransferMap> map = map_;
  co_return co_await map->insert(std::move(context));
}

boost::asio::awaitable<bool> LiveTransfers::remove_if_same(std::shared_ptr<Transfer> context) const {
  const std::shared_ptr<TransferMap> map = map_;
  co_return co_await map->remove_if_same(std::move(context));
}

// --- the registry's live-map operations ----------------------------------------------------

LiveTransfers TransferRegistry::live_transfers() const { return LiveTransfers(transfers_); }

boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> TransferRegistry::live_contexts() const {
  // The body runs only once the awaitable is awaited, so the registry must still exist then;
  // afterwards this copy keeps the map alive without it.
  const std::shared_ptr<TransferMap> map = transfers_;
  co_return co_await map->contexts();
}

boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> TransferRegistry::find_transfers(
    std::vector<std::string> task_ids) const {
  const std::shared_ptr<TransferMap> map = transfers_;
  co_return co_await map->find_each(std::move(task_ids));
}

boost::asio::awaitable<std::shared_ptr<Transfer>> TransferRegistry::insert_transfer_unless(
    std::shared_ptr<Transfer> context, std::function<bool(const Transfer&)> keep,
    std::function<boost::asio::awaitable<bool>()> admit) const {
  const std::shared_ptr<TransferMap> map = transfers_;
  co_return co_await map->insert_unless(std::move(context), std::move(keep), std::move(admit));
}

boost::asio::awaitable<void> TransferRegistry::remove_transfers(std::vector<std::string> task_ids) const {
  const std::shared_ptr<TransferMap> map = transfers_;
  co_await map->remove(std::move(task_ids));
}

boost::asio::awaitable<void> TransferRegistry::with_transfer_found(
    std::string task_id, std::function<boost::asio::awaitable<void>(std::shared_ptr<Transfer>)> then) const {
  const std::shared_ptr<TransferMap> map = transfers_;
  co_await map->with_found(std::move(task_id), std::move(then));
}

}  // namespace varrowick
