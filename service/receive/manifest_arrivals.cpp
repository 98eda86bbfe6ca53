/*
 * Gives each wait for a manifest a one-shot receiver and keeps the sending halves by task id. A
 * call to stored takes out and wakes a task's whole list, while a dropped Waiter removes just its
 * own entry by id, so several waits for one task stay independent.
 */
#include "service/receive/manifest_arrivals.hpp"

#include <algorithm>

namespace varrowick {

ManifestArrivals::Waiter ManifestArrivals::expect(std::string_view task_id) {
  auto [sender, receiver] = async::oneshot<Stored>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
    waiters_[std::string(task_id)].push_back(Entry{id, std::move(sender)});
  }
  return Waiter(shared_from_this(), std::string(task_id), id, std::move(receiver));
}

void ManifestArrivals::stored(std::string_view task_id) {
  std::vector<Entry> woken;
  {
    std::lock_guard lock(mutex_);
    const auto found = waiters_.find(std::string(task_id));
    if (found == waiters_.end()) return;
    woken = std::move(found->second);
    waiters_.erase(found);
  }
  // Sent after the lock is released: a receiver that ran at once and dropped its Waiter would need
  // mutex_ again in drop.
  for (Entry& entry : woken) (void)entry.sender.send(Stored{});
}

std::size_t ManifestArrivals::waiting(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  const auto found = waiters_.find(std::string(task_id));
  return found == waiters_.end() ? 0 : found->second.size();
}

void ManifestArrivals::drop(const std::string& task_id, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = waiters_.find(task_id);
  // Nothing is left to remove once stored has taken the list.
  if (found == waiters_.end()) return;
  std::erase_if(found->second, [id](const Entry& entry) { return entry.id == id; });
  if (found->second.empty()) waiters_.erase(found);
}

}  // namespace varrowick
