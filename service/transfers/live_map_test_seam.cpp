/*
 * Reaches as a friend into the live map's lock and entries, working on the registry's own map and
 * not a copy. The try operations and the two queries give up at once when the lock is busy.
 */
#include "service/transfers/live_map_test_seam.hpp"

#include "service/transfers/live_map.hpp"
#include "service/transfers/registry.hpp"

namespace varrowick {

TransferMapTestSeam::TransferMapTestSeam(const TransferRegistry& registry) noexcept : map_(*registry.transfers_) {}

async::AsyncRwLock& TransferMapTestSeam::lock() const noexcept { return map_.lock_; }

bool TransferMapTestSeam::try_put(const std::string& task_id, std::shared_ptr<Transfer> context) const {
  const auto guard = map_.lock_.try_write();
  if (!guard) return false;
  map_.by_task_[task_id] = std::move(context);
  return true;
}

// Without the write side held, this assignment would race operations on other threads.
void TransferMapTestSeam::put_while_held(const std::string& task_id, std::shared_ptr<Transfer> context) const {
  map_.by_task_[task_id] = std::move(context);
}

bool TransferMapTestSeam::try_erase(const std::string& task_id) const {
  const auto guard = map_.lock_.try_write();
  if (!guard) return false;
  // True reports that the lock was taken, not that there was an entry to erase.
  map_.by_task_.erase(task_id);
  return true;
}

std::optional<bool> TransferMapTestSeam::contains(const std::string& task_id) const {
  const auto guard = map_.lock_.try_read();
  if (!guard) return std::nullopt;
  // An entry with a null context counts too.
  return map_.by_task_.contains(task_id);
}

std::optional<bool> TransferMapTestSeam::empty() const {
  const auto guard = map_.lock_.try_read();
  if (!guard) return std::nullopt;
  return map_.by_task_.empty();
}

}  // namespace varrowick
