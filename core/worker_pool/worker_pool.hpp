#pragma once
// Worker pools: the extra TLS connections ("worker slots") that carry file
// bytes to one peer session, apart from the session's main connection.
//
// A `WorkerPool` belongs to one session (direction 0: outgoing, the sending
// side dials its slots; 1: incoming, the peer dialled them). The pool only
// keeps and hands out slots; it never reads or writes the network. Slots are
// dialled by the session manager, used by the slot workers of a pooled send,
// given back or redialled afterwards.
//
// Ownership and locks, outermost first: the registry's read-write lock, the
// pool's slot-list read-write lock, one slot's mutex. No operation here holds
// the registry lock while it works on a pool, none holds two slot mutexes at
// once, and a task that holds a slot's mutex never waits for the list lock.
// Tasks holding a slot handle (slot supervisor, redial, receive loop) lock
// the slot's mutex directly. Every lock is an async one; none is held across
// network I/O.
//
// Slot indexes travel as one byte in the worker handshake, so an index is
// taken as the lowest one in 0..255 that no live slot of the pool holds and
// no dial in progress has reserved (`reserve_slot_index`), never from a
// counter that could wrap onto an index still in use.

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/mutex.hpp"
#include "core/async/rwlock.hpp"
#include "core/async/watch.hpp"
#include "core/log_throttle.hpp"
#include "core/session/frame.hpp"

namespace varrowick::worker_pool {

namespace asio = boost::asio;

// Number of distinct slot indexes: they travel as one byte.
inline constexpr std::size_t MAX_SLOT_INDEXES = 256;

inline constexpr std::uint8_t DIRECTION_OUTGOING = 0;
inline constexpr std::uint8_t DIRECTION_INCOMING = 1;

enum class SlotState : std::uint8_t {
  Idle = 0,          // holds a connection, carries no file; only Idle slots are claimed
  Busy = 1,          // claimed for a file (sending) or its receive loop works (receiving)
  Reconnecting = 2,  // connection failed, redial under way; holds no connection
  Dead = 3,          // given up, holds no connection; removed by the next prune
};

// "Idle", "Busy", "Reconnecting", "Dead".
[[nodiscard]] std::string_view slot_state_name(SlotState state);

// What a slot is carrying, set when a file is dispatched to it.
struct InflightFile {
  std::string task_id;
  async::CancellationToken cancel;  // the transfer's token
  std::uint32_t file_seq = 0;
  std::uint8_t worker_id = 0;    // the slot's position among the file's slots
  std::uint8_t num_workers = 0;  // how many slots the file is split over
};

// One worker slot. Lives behind its `SlotCell`'s mutex: read or write it
// only while holding that lock.
struct PoolSlot {
  std::optional<std::uint64_t> connected_at_ms;  // when `stream` was installed, Unix ms
  std::optional<TlsStream> stream;
  std::optional<InflightFile> inflight;
  std::uint64_t generation = 0;  // the pool's generation at creation
  SlotState state = SlotState::Idle;
  std::uint8_t slot_index = 0;  // the peer learns it from the worker handshake
};

// A slot and the async mutex that guards it. Shared by the pool's list and
// every task working on the slot.
struct SlotCell {
  explicit SlotCell(PoolSlot initial) : slot(std::move(initial)) {}

  async::AsyncMutex mutex;
  PoolSlot slot;  // guarded by `mutex`
};

using SlotHandle = std::shared_ptr<SlotCell>;

// The sizing of pools and files; a plain value, copied into each pool.
struct PoolConfig {
  std::uint64_t big_file_threshold = 52'428'800;  // bytes; larger files are "big"
  std::uint32_t pool_base_workers = 4;            // slots dialled when an outgoing pool is made
  std::uint32_t big_file_workers = 8;             // slots a big file wants
  std::uint32_t max_concurrent_files = 5;         // files the pool is sized to carry at once

  struct Classification {
    std::uint32_t workers = 1;
    bool is_small = true;
  };

  // max(big_file_workers, 1) workers for a file larger than the threshold,
  // else one (a file exactly at the threshold is small).
  [[nodiscard]] Classification classify(std::uint64_t file_size) const;
  // Slots an outgoing pool may grow to: big_file_workers +
  // (max_concurrent_files − 1, or 0 when it is 0), capped at 256 indexes.
  [[nodiscard]] std::uint32_t pool_max() const;
};

struct ClaimedSlot {
  std::uint8_t slot_index = 0;
  SlotHandle slot;
};

class WorkerPool {
 public:
  // Synchronous; wrap the pool in a shared_ptr before anyone else sees it.
  WorkerPool(std::string session_id, std::uint8_t direction, PoolConfig config, std::uint64_t generation);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  [[nodiscard]] std::uint8_t direction() const noexcept { return direction_; }
  [[nodiscard]] const PoolConfig& config() const noexcept { return config_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  // Observed by slot reconnection, which stops once it is cancelled.
  [[nodiscard]] const async::CancellationToken& cancel_token() const noexcept { return cancel_; }

  // The lines the peer can make this session's slot loops repeat at will
  // (frames they refuse and read on past), at one rate for all of them, on
  // either side.
  [[nodiscard]] RepeatedWarnings& slot_warnings() const noexcept { return slot_warnings_; }

  // 1, 2, 3, … one per file; lock-free. Wraps at 2^32.
  [[nodiscard]] std::uint32_t next_file_seq() noexcept;

  // The lowest slot index that no live (non-Dead) slot holds and no other
  // reservation has taken, reserved until `register_extra_slot` takes it or
  // `release_slot_index` gives it back (a failed dial must do so). None when
  // all 256 are in use.
  [[nodiscard]] asio::awaitable<std::optional<std::uint8_t>> reserve_slot_index();
  void release_slot_index(std::uint8_t index);

  // Appends a slot; returns its handle.
  asio::awaitable<SlotHandle> add_slot(PoolSlot slot);
  // Appends a Busy slot for a connection gathered for the current file
  // (connected now, the pool's generation); ends a reservation of the index.
  asio::awaitable<SlotHandle> register_extra_slot(TlsStream stream, std::uint8_t slot_index);

  // Up to `maximum` Idle slots, turned Busy, in list order. Never waits for a
  // slot to become idle; stops locking slots once it has enough.
  [[nodiscard]] asio::awaitable<std::vector<ClaimedSlot>> try_claim_idle_slots(std::size_t maximum);

  // The slot holding `slot_index`, the most recently added one when several
  // do (a Dead one is found too); null when none does.
  [[nodiscard]] asio::awaitable<SlotHandle> find_slot(std::uint8_t slot_index);
  // Slots that are not Dead.
  [[nodiscard]] asio::awaitable<std::size_t> live_slot_count();
  // Slots whose redial is under way.
  [[nodiscard]] asio::awaitable<std::size_t> reconnecting_slot_count();
  // Wakes whenever a slot of this pool was added, went back Idle, went
  // Reconnecting or came out of it (a redial began or ended), or was marked
  // Dead by the sending side, after the slot's new state was stored. A
  // waiter (for its redials, for an idle slot) takes the reader before it
  // looks at the slots, so a change after its look wakes it: it looks again
  // rather than trusting the version. The receiving side's slot changes are
  // not announced.
  [[nodiscard]] async::WatchReceiver<std::uint64_t> slot_changes() const { return slot_changes_.subscribe(); }
  // Said by whoever changes a slot that way, once the slot's lock is
  // released.
  void note_slot_change() const {
    slot_changes_.send_modify([](std::uint64_t& version) { ++version; });
  }
  // Waiters parked on the slot changes right now (for diagnostics and tests).
  [[nodiscard]] std::size_t slot_change_waiters() const { return slot_changes_.waiting(); }
  // Whether an Idle slot holds its stream (one a write can go to now). Locks
  // the slots one at a time in list order.
  [[nodiscard]] asio::awaitable<bool> has_writable_slot();
  // Slots in the list, Dead ones included.
  [[nodiscard]] asio::awaitable<std::size_t> slot_count();
  // Removes the Dead slots, keeping the others' order; returns how many.
  asio::awaitable<std::size_t> prune_dead_slots();
  // "slot[2]=Idle(have_writer) slot[3]=Dead(no_writer)"; empty for no slots.
  [[nodiscard]] asio::awaitable<std::string> diag_slot_snapshot();
  // Idle and Busy slots become Dead, their connections dropped; returns how
  // many. Reconnecting slots are left to their redial.
  asio::awaitable<std::size_t> mark_alive_slots_dead();

 private:
  // Slots whose state `wanted` accepts, each locked in list order.
  asio::awaitable<std::size_t> count_slots(bool (*wanted)(SlotState));

  std::string session_id_;
  std::uint8_t direction_;
  PoolConfig config_;
  std::uint64_t generation_;
  async::CancellationToken cancel_;
  mutable RepeatedWarnings slot_warnings_;  // locked inside
  std::atomic<std::uint32_t> next_file_seq_{1};

  async::AsyncRwLock slots_lock_;
  std::vector<SlotHandle> slots_;  // guarded by `slots_lock_`

  std::mutex reserved_mutex_;  // never held across co_await
  std::bitset<MAX_SLOT_INDEXES> reserved_;

  async::WatchSender<std::uint64_t> slot_changes_ = async::watch_channel<std::uint64_t>(0).first;
};

using SharedPool = std::shared_ptr<WorkerPool>;

// The pools of all sessions, at most one per session id whatever its
// direction. Entries stay until the service drops them (a peer restart).
struct Registry {
  async::AsyncRwLock lock;
  std::unordered_map<std::string, SharedPool> pools;  // guarded by `lock`
};

using SharedRegistry = std::shared_ptr<Registry>;

[[nodiscard]] SharedRegistry new_registry();

// The registered pool of a session, or none.
[[nodiscard]] asio::awaitable<SharedPool> find_pool(const SharedRegistry& registry, std::string session_id);

// The session's pool: the one already registered, or `candidate`, entered
// now. Double-checked under the write lock, so concurrent creators agree.
asio::awaitable<SharedPool> register_pool(const SharedRegistry& registry, SharedPool candidate);

}  // namespace varrowick::worker_pool
