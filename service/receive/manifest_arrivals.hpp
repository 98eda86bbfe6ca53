#pragma once
// The receiver's waiters for folder manifests. A folder offer arrives before
// its manifest ("folder_manifest" follows it on the session), and an
// acceptance given in between (an automatic one, a quick click) waits here
// until the event bridge has stored the manifest, rather than start a folder
// that knows none of its files.
//
//   auto waiter = arrivals.expect(task_id);  // before looking in the database
//   if (manifest missing) co_await with_timeout(waiter.receive(), bound);
//   ...
//   arrivals.stored(task_id);                // the bridge, once it is stored
//
// Every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/oneshot.hpp"

namespace varrowick {

class ManifestArrivals : public std::enable_shared_from_this<ManifestArrivals> {
 public:
  struct Stored {};

  // One registered wait; dropping it unregisters it.
  class Waiter {
   public:
    Waiter(std::shared_ptr<ManifestArrivals> owner, std::string task_id, std::uint64_t id,
           async::OneshotReceiver<Stored> receiver)
        : owner_(std::move(owner)), task_id_(std::move(task_id)), id_(id), receiver_(std::move(receiver)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) = delete;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (owner_) owner_->drop(task_id_, id_);
    }
    // Stored once the manifest is in; none when the registry let it go.
    [[nodiscard]] boost::asio::awaitable<std::optional<Stored>> receive() { return receiver_.receive(); }

   private:
    std::shared_ptr<ManifestArrivals> owner_;
    std::string task_id_;
    std::uint64_t id_ = 0;
    async::OneshotReceiver<Stored> receiver_;
  };

  // Registers a wait for the task's manifest. Register before looking
  // whether it is stored: a manifest stored in between still wakes it.
  [[nodiscard]] Waiter expect(std::string_view task_id);
  // The task's manifest is stored: wakes every wait registered for it.
  void stored(std::string_view task_id);
  // Waits registered right now (for tests).
  [[nodiscard]] std::size_t waiting(std::string_view task_id) const;

 private:
  void drop(const std::string& task_id, std::uint64_t id);

  struct Entry {
    std::uint64_t id = 0;
    async::OneshotSender<Stored> sender;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;                                    // guarded by mutex_
  std::unordered_map<std::string, std::vector<Entry>> waiters_;  // guarded by mutex_
};

}  // namespace varrowick
