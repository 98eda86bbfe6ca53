#pragma once
// Reverse worker slots: when a session has no usable worker slot and none can
// be dialled, the sender asks the peer to dial slots back to this device.
//
//   sender                                  peer
//   add_reverse_slot_waiter(session, peer)
//   system message "pool_slot_request"
//     {"action","slots","task_id"=session} ->
//                                           dials worker connections here
//   listener: a worker handshake of that session from that device
//     -> the waiter's channel (slot index, stream)
//   up to `count` streams, or until the wait ends
//   remove_reverse_slot_waiter(session, request id)
//
// At most one request per session is open at a time: a second one while the
// first waits is refused at once (it sends nothing and gets no slot) rather
// than taking the first one's place, and each request removes only its own
// registration. The listener routes a connection only when it comes from the
// device the waiter names, since a reverse slot carries this device's file
// data.
//
// Runs on the caller's task; the manager's waiter lock is held only for the
// insert and the removal, never while waiting.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/timeout.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"
#include "core/session/session_manager.hpp"

namespace varrowick::parallel_transfer {

// True for the refusal of a request made while another one for the same
// session is open.
[[nodiscard]] bool is_reverse_request_already_open(const VarrowickError& e);

// Asks the peer of `session_id` (device `peer_device_id`) for `count` worker
// connections and collects those that arrive within `wait`, in arrival
// order. Ends early when `cancel` fires (with what arrived so far).
// Failures: `DeviceUnreachable` "a reverse pool slot request is already open
// for session {}" (nothing sent), the error of the system message, or
// `DeviceUnreachable` "peer did not open reverse pool slots" when none came.
// The manager must outlive the call; a call abandoned by its caller still
// has its registration removed.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ReverseSlot>>> request_reverse_pool_slots(
    SessionManager& manager, std::string session_id, std::string peer_device_id, std::uint32_t count,
    async::Duration wait = REVERSE_SLOT_WAIT, async::CancellationToken cancel = async::CancellationToken());

}  // namespace varrowick::parallel_transfer
