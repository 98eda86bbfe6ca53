#pragma once
// The live map's test seam: for tests that arrange the map by hand (a task
// id with no context, an entry put in while they hold the lock) or hold its
// lock to see who waits for it. The service itself never uses it; every
// other way into the map is the registry's (service/transfers/registry.hpp).
//
// Each operation takes the lock without waiting, except where it says so.

#include <memory>
#include <optional>
#include <string>

#include "core/async/async.hpp"

namespace varrowick {

class TransferMap;
class TransferRegistry;
struct Transfer;

class TransferMapTestSeam {
 public:
  // The registry's live map; the registry must outlive the seam.
  explicit TransferMapTestSeam(const TransferRegistry& registry) noexcept;

  // The map's lock itself.
  [[nodiscard]] async::AsyncRwLock& lock() const noexcept;
  // Puts the entry as given (a null context too); false when someone holds
  // the lock.
  [[nodiscard]] bool try_put(const std::string& task_id, std::shared_ptr<Transfer> context) const;
  // The same for a caller that holds the write side itself (no lock taken).
  void put_while_held(const std::string& task_id, std::shared_ptr<Transfer> context) const;
  // Takes the entry out; false when someone holds the lock.
  [[nodiscard]] bool try_erase(const std::string& task_id) const;
  // Whether the map holds an entry of the task / any entry; none while a
  // writer holds the lock.
  [[nodiscard]] std::optional<bool> contains(const std::string& task_id) const;
  [[nodiscard]] std::optional<bool> empty() const;

 private:
  TransferMap& map_;
};

}  // namespace varrowick
