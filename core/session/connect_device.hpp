#pragma once
// Connecting to a device on behalf of the application: the one entry that
// the front end's connect commands and the automatic connect to discovered
// devices go through. Around SessionManager::connect it
//   1. tells discovery the peer's address (announces go to it directly from
//      now on), whatever the connect's outcome;
//   2. makes sure the conversation row of the session exists (a row already
//      there keeps what it has);
//   3. stores the local address that reached the peer, when the manager has
//      one cached for its IP, as the device's preferred bind address, from
//      which the cache is filled again at the next start (a failure here is
//      ignored: it only costs a slower first dial later).
// The row and the preferred address are stored under the dialled record's
// id, which for an address the user typed in is a placeholder.
//
// Runs on the caller's task (a strand of the runtime); database calls hop to
// the manager's blocking pool. The three objects must outlive the call.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "core/error.hpp"
#include "core/session/session_manager.hpp"
#include "core/types.hpp"

namespace varrowick {

// The session id, of a reused or a new session; the connect's error, or the
// database's when the row cannot be written (the session is then registered
// all the same, and a later call retries the row).
[[nodiscard]] boost::asio::awaitable<Result<std::string>> connect_to_device(DiscoveryService& discovery,
                                                                            SessionManager& sessions, Database& db,
                                                                            DeviceInfo dialled);

}  // namespace varrowick
