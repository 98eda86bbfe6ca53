#pragma once
// The shared state behind a SessionManager, held by the manager and by every
// session task. Internal to core/session.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/async/mutex.hpp"
#include "core/async/rwlock.hpp"
#include "core/session/accept_backoff.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/slot_admission.hpp"

namespace varrowick {

struct SessionManager::ConnectMark::Marks {
  // A plain mutex: the mark is dropped in a destructor, which cannot wait.
  std::mutex mutex;
  std::unordered_set<std::string> device_ids;
};

struct SessionManager::Core {
  Core(Executors executors_, Identity identity_, DeviceInfo local, std::shared_ptr<Database> db_, SessionConfig config_)
      : executors(std::move(executors_)),
        identity(std::move(identity_)),
        db(std::move(db_)),
        config(config_),
        local_info(std::move(local)),
        events(async::broadcast_channel<SessionEvent>(SESSION_EVENT_CAPACITY).first) {}

  const Executors executors;
  const Identity identity;
  const std::shared_ptr<Database> db;
  const SessionConfig config;

  mutable std::shared_mutex local_mutex;
  DeviceInfo local_info;  // guarded by local_mutex

  mutable async::AsyncRwLock sessions_lock;
  // Guarded by sessions_lock.
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  bool closed = false;

  // Its first receiver is dropped at once: subscribers attach later.
  const async::BroadcastSender<SessionEvent> events;
  // The dispatch road (session_event.hpp), once a reader opened it. The
  // mutex is held to copy or replace the sender, never across a wait.
  mutable std::mutex dispatch_mutex;
  std::optional<async::MpscSender<SessionEvent>> dispatch;  // guarded by dispatch_mutex
  // The dispatch road's sender, when a reader holds its end.
  [[nodiscard]] std::optional<async::MpscSender<SessionEvent>> dispatcher() const;
  // Broadcasts the event and queues it on the dispatch road at once.
  void raise(SessionEvent event) const;
  // As raise, but waits while the road is full (the receive loops); the
  // event of a long frame (`long_frame`) also waits while
  // SESSION_DISPATCH_LONG_DEPTH events are queued.
  [[nodiscard]] boost::asio::awaitable<void> raise_read(SessionEvent event, bool long_frame = false) const;
  std::atomic<std::uint64_t> next_incarnation{1};
  std::atomic<std::uint64_t> next_stream_id{1};

  const worker_pool::SharedRegistry pools = worker_pool::new_registry();
  // Per-peer memory. The mutex is held for one look-up, insert or erase in
  // one of the three maps, never across a wait.
  mutable std::mutex peers_mutex;
  std::unordered_map<std::string, Uuid> remote_instance_ids;                        // guarded by peers_mutex
  std::unordered_map<std::string, std::uint64_t> pool_generations;                  // guarded by peers_mutex
  std::unordered_map<std::string, boost::asio::ip::tcp::endpoint> preferred_binds;  // guarded by peers_mutex
  const std::shared_ptr<ConnectMark::Marks> connect_marks = std::make_shared<ConnectMark::Marks>();
  // Inbound worker-slot streams waiting to be taken, by stream id. Ordered:
  // ids only grow, so the first entry of a session is its oldest.
  struct ParkedStream {
    std::string session_id;  // as the slot's handshake named it
    std::string device_id;   // authenticated by the slot's certificate
    TlsStream stream;
  };
  async::AsyncMutex parked_lock;
  std::map<std::uint64_t, ParkedStream> parked_streams;  // guarded by parked_lock
  // Held for one look-up, insert or erase, never across a wait, so that the
  // removal of a registration needs no await (an abandoned request's
  // destructor does it).
  mutable std::mutex reverse_lock;
  struct ReverseWaiter {
    std::uint64_t request_id = 0;
    std::string expected_device_id;
    ReverseSlotSender sender;
  };
  std::unordered_map<std::string, ReverseWaiter> reverse_slot_waiters;  // guarded by reverse_lock
  std::uint64_t next_reverse_request_id = 1;                            // guarded by reverse_lock
  struct ReverseLookup {
    bool waiting = false;                     // some sender waits on the session
    std::optional<ReverseSlotSender> sender;  // its channel, when it expects this device
  };
  [[nodiscard]] boost::asio::awaitable<ReverseLookup> find_reverse_waiter(const std::string& session_id,
                                                                          const std::string& device_id);

  // --- connection set-up ---------------------------------------------------------
  // The TLS client configuration, made at the first dial and shared by all.
  [[nodiscard]] Result<std::shared_ptr<TlsContext>> connector();
  std::mutex connector_mutex;
  std::shared_ptr<TlsContext> tls_connector;  // guarded by connector_mutex

  // Inbound connections between accept and their first frame.
  const std::shared_ptr<InboundAdmission> unidentified = std::make_shared<InboundAdmission>(
      InboundAdmission::Caps{config.max_unidentified_per_address, config.max_unidentified_per_session_address,
                             config.max_unidentified_connections, config.unidentified_stall_grace});
  // Tells `unidentified` which addresses have sessions. Called with
  // `sessions_lock` held for writing, after every change of `sessions`.
  void sessions_changed() const;

  // --- what a trusted peer may make this device hold -------------------------------
  // Worker-slot connections per device (both directions of reverse slots).
  const std::shared_ptr<SlotAdmission> slots = std::make_shared<SlotAdmission>(
      SlotAdmission::Caps{config.max_worker_slots_per_session, config.max_worker_slots_per_device});
  // Why a session of `device_id` over `cert` with a peer at `ip` would pass
  // a session bound (none when it would not), counting the sessions of
  // other devices only: the device's own are replaced. Called with
  // `sessions_lock` held.
  [[nodiscard]] std::optional<std::string> session_bound_reached(const std::string& device_id,
                                                                 const std::optional<std::string>& cert,
                                                                 const std::string& ip) const;
  // The same under the read lock, for a handshake path before it verifies
  // (and pins) the peer: Protocol with the reason when a bound is reached.
  [[nodiscard]] boost::asio::awaitable<Result<void>> check_session_bounds(std::string device_id,
                                                                          std::optional<std::string> cert,
                                                                          std::string ip) const;
  void log_session_refusal(std::string_view device_id, std::string_view ip, std::string_view why) const;
  void log_slot_refusal(std::string_view device_id, std::string_view session_id, SlotAdmission::Refusal why) const;
  // Refusals past a bound, logged at most once per interval with a count.
  mutable SharedLogThrottle session_refusals{ACCEPT_LOG_INTERVAL};
  mutable SharedLogThrottle slot_refusals{ACCEPT_LOG_INTERVAL};
};

}  // namespace varrowick
