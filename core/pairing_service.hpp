#pragma once
// The pairing holder the service creates at start. It carries the history
// database and a table of pairing requests in flight, keyed by request id;
// the table starts empty and no flow fills it yet (pairing today happens by
// scanning the link of `pairing::build` and connecting, with trust on first
// use). Shared by reference; the table's lock is never held across I/O.

#include <map>
#include <memory>
#include <string>

#include "core/async/rwlock.hpp"
#include "core/db/database.hpp"
#include "core/types.hpp"

namespace varrowick {

struct PendingPairing {
  std::string request_id;
  std::string code;
  DeviceInfo device;
};

class PairingService {
 public:
  explicit PairingService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  [[nodiscard]] const std::shared_ptr<Database>& database() const { return db_; }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<async::AsyncRwLock> pending_lock_ = std::make_shared<async::AsyncRwLock>();
  std::shared_ptr<std::map<std::string, PendingPairing>> pending_ =
      std::make_shared<std::map<std::string, PendingPairing>>();
};

}  // namespace varrowick
