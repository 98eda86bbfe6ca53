#pragma once
// The slot worker: one task per claimed slot and file. It proves the slot's
// stream with a POOL_PING (a stream kept across a session reconnect can be
// dead underneath), runs the slot file protocol on it and then settles the
// slot: back to Idle with its stream, to Reconnecting with a redial wanted,
// or Dead.
//
// `supervise_slot_send` is the slot's task; the pooled send spawns one per
// slot in its TaskGroup, which gives each its own strand, so the slots of a
// file run on different threads. The stream is owned by the task while it
// runs (taken out of the slot at dispatch), so no lock is held across I/O;
// the slot's mutex is taken only for the final state write. An exception
// escaping the work, or the task being aborted, leaves the slot Dead; only
// the first is reported as a fault (the abort is the task group closing).
//
// The redial itself belongs to the session layer: the supervisor calls the
// `on_redial` hook after it released the slot's lock, and the hook starts a
// redial in the engine's task group that outlives the file.

#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/parallel_transfer/slot_sender.hpp"
#include "core/session/frame.hpp"
#include "core/worker_pool/worker_pool.hpp"

namespace varrowick::parallel_transfer {

// A fresh random nonce, sends POOL_PING, reads exactly one frame within
// `timeout`: it must be POOL_PONG with the same nonce. `PoolPingTimeout`, or
// `PoolPingProtocol` naming what was wrong; a write failure unchanged.
[[nodiscard]] asio::awaitable<Result<void>> pre_send_ping(TlsStream& stream, Duration timeout);

// Ping, then the file protocol; the stream always comes back.
[[nodiscard]] asio::awaitable<std::pair<TlsStream, Result<void>>> slot_send_task(TlsStream stream, SlotFile file,
                                                                                 SlotSendEnv env);

// Called once the slot is Reconnecting and unlocked; starts the redial.
using RedialHook = std::function<void(worker_pool::SlotHandle slot, std::uint8_t slot_index)>;

// Everything one slot's task owns. At dispatch the slot is Busy, its stream
// taken out (here) and its in-flight record set.
struct SlotDispatch {
  std::uint8_t slot_index = 0;
  worker_pool::SlotHandle slot;
  TlsStream stream;
  SlotFile file;
  SlotSendEnv env;
  RedialHook on_redial;  // may be empty: then no redial is started
};

struct SlotOutcome {
  std::uint8_t slot_index = 0;
  Result<void> result;
};

// Runs the slot's work and settles the slot:
//   success                                -> Idle, stream back
//   Cancelled                              -> Reconnecting, stream closed, redial
//   other error, transfer token cancelled  -> Idle, stream back (the closing EndFile kept it in step)
//     or the env's hold reading true (unless the stream died)
//   other error                            -> Reconnecting, stream closed, redial
//   exception                              -> Dead, no redial; `FileWriteFailed` "send slot panic on slot {}: {}"
//   the task group closing                 -> Dead, no redial; `Cancelled`
[[nodiscard]] asio::awaitable<SlotOutcome> supervise_slot_send(SlotDispatch dispatch);

}  // namespace varrowick::parallel_transfer
