#pragma once
// SessionManager: the one owner of this device's live peer sessions and of
// the session layer's small maps. The application service makes one at
// start and shares it; the outbound connect, the listener, the transfer
// engine and the service work on it.
//
// A session comes about in two ways, and both end in `register_session`:
//   dialling:  dial, write our `device` handshake, read the peer's,
//              verify_peer(...), register_session({..., SessionSide::Outbound})
//   accepting: TLS accept, read the peer's first frame, verify_peer(...),
//              write our reply, register_session({..., SessionSide::Inbound,
//              peer_address})
// Registration replaces every session still registered for the same device
// (their tokens are cancelled; one log line each, no Disconnected), displaces
// another device's session that holds the same session id (cancelled, and
// reported Disconnected), inserts the new session, reports Connected and
// starts the session's receive loop and heartbeat.
//
// Per session two tasks run in the manager's task group:
//   receive loop  the only reader of the stream: stamps the last-receive time
//                 on every frame, answers PING with PONG itself (never through
//                 the dispatch queue), raises the peer's envelopes and control
//                 frames as events, skips malformed frames; a read failure
//                 ends the session. An event read is raised whatever happens
//                 to the session meanwhile: while the dispatch queue is full
//                 the loop waits (and reads nothing), and only the manager's
//                 close ends that wait;
//   heartbeat     every interval checks the silence (monotonic clock) and
//                 writes a PING; silence beyond the dead time-out ends the
//                 session. Time the receive loop spends waiting for room is
//                 not silence: the peer is talking, this side is not reading.
// However a session ends, its receive loop runs `handle_read_disconnect`
// once: the entry is removed and Disconnected reported only while the map
// still holds this very registration (same incarnation). A session replaced
// by a newer registration ends without it.
//
// Locks: `sessions` is an async read-write lock over id -> shared Session,
// held only for in-memory work, never across I/O. A Session has no lock of
// its own (its id and peer are immutable); its writer's lock is taken after
// `sessions` is released, never while holding it. The per-peer maps
// (instance ids, pool generations, preferred binds) share one plain mutex,
// taken alone for one look-up, insert or removal.
// `local_info` is a plain read-write lock, held for copies and assignments.
//
// Executors: tasks run on strands of `Executors::io`; database calls hop to
// `Executors::blocking`. Every member may be called from any thread.
// Owners `co_await close()` before they let the manager go.
//
// The worker-pool registry (`pools`) is kept here for the transfer engine and
// the service; ending a session leaves its pool in it.
//
// Connection set-up (dialer.cpp, connect.cpp, listener.cpp, pool_dial.cpp):
//   dial       `tls_connect_with_fallback`: cached bind, default route, then
//              each local interface (core/session/dial_plan.hpp), every
//              attempt bounded; an interface that worked is cached per peer.
//   connect    reuse a live session of the device, else dial under the
//              device's in-progress mark, exchange `device` handshakes (the
//              reply read bounded and capped), verify, register.
//   listen     one accept loop (backs off after errors); per connection one
//              task: first TLS bytes, TLS accept and first frame, each
//              bounded, the first frame capped; connections between accept
//              and first frame are capped per source address and in all
//              (core/session/inbound_admission.hpp; a full listener makes
//              room for a newcomer), and one refused is reset at once,
//              before any TLS. A `device` frame becomes a session (at most
//              `max_sessions_per_certificate` and `_per_address` besides the
//              one it replaces); a `worker_v2` frame is accepted only from a
//              device with a live session here that presents that session's
//              (and its pinned) certificate, and within the device's worker
//              bounds (core/session/slot_admission.hpp), and is then handed
//              to a waiting reverse-slot sender or parked under (its session
//              id, device id) for the service to take; parked streams expire.
//   pools      `ensure_pool` dials a new outbound pool's base slots in
//              parallel; `dial_pool_slot[_inner]` dial one slot. A slot's
//              server must present the peer's pinned certificate. Reverse
//              slots (`dial_pool_slot`) count toward the peer's worker bounds.
// A worker handshake's session id is the dialling side's own id for the
// conversation (each side keeps its own ids); only for a reverse slot is it
// this side's id, taken from the "pool_slot_request" message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async/blocking.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/task_group.hpp"
#include "core/db/database.hpp"
#include "core/error.hpp"
#include "core/identity.hpp"
#include "core/json.hpp"
#include "core/limits.hpp"
#include "core/session/dial_plan.hpp"
#include "core/session/frame.hpp"
#include "core/session/handshake.hpp"
#include "core/session/inbound_admission.hpp"
#include "core/session/session.hpp"
#include "core/session/session_event.hpp"
#include "core/types.hpp"
#include "core/uuid.hpp"
#include "core/worker_pool/worker_pool.hpp"

namespace varrowick {

// Heartbeat cadence: a PING every `interval`; a silence longer than
// `dead_timeout` ends the session.
struct HeartbeatTiming {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds dead_timeout;
};

struct SessionConfig {
  HeartbeatTiming idle{IDLE_HEARTBEAT_INTERVAL_MS, IDLE_HEARTBEAT_DEAD_TIMEOUT_MS};
  // While a session's heartbeat flag is set.
  HeartbeatTiming active{ACTIVE_HEARTBEAT_INTERVAL_MS, ACTIVE_HEARTBEAT_DEAD_TIMEOUT_MS};
  // Bound of one frame write once it holds the session's writer (also of the
  // `device` handshake writes).
  std::chrono::milliseconds write_timeout = SESSION_WRITE_TIMEOUT;
  // Warnings of one session's read loop that its peer can repeat (frames
  // that do not decode): at most one line per interval (core/log_throttle.hpp).
  std::chrono::milliseconds repeated_warning_interval = REPEATED_WARNING_INTERVAL;

  // --- connection set-up -----------------------------------------------------
  // Per-attempt bounds of a dial.
  DialBounds dial;
  // The interface attempts of a dial once the default route failed, read
  // afresh for every dial; empty: from the system's interfaces. Tests put
  // loopback addresses here, which the system list never offers.
  std::function<std::vector<DialAttempt>(const boost::asio::ip::address& peer)> interface_attempts;
  std::chrono::milliseconds first_bytes_timeout = FIRST_TLS_BYTES_TIMEOUT;
  std::chrono::milliseconds tls_accept_timeout = TLS_ACCEPT_TIMEOUT;
  // The peer's first frame on an inbound connection; the peer's reply to an
  // outbound `device` handshake.
  std::chrono::milliseconds handshake_timeout = HANDSHAKE_READ_TIMEOUT;
  std::size_t max_unidentified_per_address = MAX_UNIDENTIFIED_PER_ADDRESS;
  std::size_t max_unidentified_per_session_address = MAX_UNIDENTIFIED_PER_SESSION_ADDRESS;
  std::size_t max_unidentified_connections = MAX_UNIDENTIFIED_CONNECTIONS;
  std::chrono::milliseconds unidentified_stall_grace = UNIDENTIFIED_STALL_GRACE;
  // What one peer may make this device hold once it is trusted.
  std::size_t max_worker_slots_per_session = MAX_WORKER_SLOTS_PER_SESSION;
  std::size_t max_worker_slots_per_device = MAX_WORKER_SLOTS_PER_DEVICE;
  std::size_t max_sessions_per_certificate = MAX_SESSIONS_PER_CERTIFICATE;
  std::size_t max_sessions_per_address = MAX_SESSIONS_PER_ADDRESS;
  std::chrono::milliseconds parked_stream_ttl = PARKED_STREAM_TTL;
  std::size_t max_parked_per_session = MAX_PARKED_STREAMS_PER_SESSION;
};

enum class SessionSide : std::uint8_t {
  Outbound,  // this device dialled
  Inbound,   // the peer dialled
};

// What a handshake path hands to registration once the peer is verified.
struct SessionRegistration {
  TlsStream stream;
  // The peer record as the path prepared it (inbound: `ip` is the
  // connection's remote address; outbound: an empty `ip` filled from the
  // dialled record).
  DeviceInfo peer;
  // From the peer's `device` handshake; nil when it sent none.
  Uuid peer_instance_id;
  SessionSide side = SessionSide::Outbound;
  // Inbound: the peer's socket address, for the log.
  std::optional<boost::asio::ip::tcp::endpoint> peer_address;
};

// Where inbound worker-slot connections go while a sender waits for slots
// it asked the peer to dial back: (slot index, stream).
using ReverseSlot = std::pair<std::uint8_t, TlsStream>;
using ReverseSlotSender = async::MpscSender<ReverseSlot>;

// A dial's outcome: the stream, and the local address it was bound to (none
// when the default route worked).
struct DialResult {
  TlsStream stream;
  std::optional<boost::asio::ip::tcp::endpoint> bind;
};

class SessionManager {
 public:
  struct Executors {
    boost::asio::any_io_executor io;
    async::BlockingExecutor blocking;
  };

  // Holds the device's dial mark for as long as it lives (see try_begin_connect).
  class [[nodiscard]] ConnectMark {
   public:
    ConnectMark(ConnectMark&& other) noexcept;
    ConnectMark& operator=(ConnectMark&&) = delete;
    ~ConnectMark();

   private:
    friend class SessionManager;
    struct Marks;
    ConnectMark(std::shared_ptr<Marks> marks, std::string device_id);
    std::shared_ptr<Marks> marks_;
    std::string device_id_;
  };

  // `db` may be null only in tests: peer fingerprints are then not pinned and
  // no session id is reused.
  SessionManager(Executors executors, Identity identity, DeviceInfo local_info, std::shared_ptr<Database> db,
                 SessionConfig config = {});
  [[nodiscard]] static std::shared_ptr<SessionManager> new_with_db(Executors executors, Identity identity,
                                                                   DeviceInfo local_info, std::shared_ptr<Database> db,
                                                                   SessionConfig config = {});
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;
  // Ends the sessions and cancels their tasks; see close().
  ~SessionManager();

  // Ends every session (no Disconnected), refuses new registrations and
  // waits until every session task has ended.
  [[nodiscard]] boost::asio::awaitable<void> close();

  // --- identity and local profile ------------------------------------------
  [[nodiscard]] const Executors& executors() const noexcept;
  [[nodiscard]] const Identity& identity() const noexcept;
  [[nodiscard]] const std::shared_ptr<Database>& database() const noexcept;
  // A copy of this device's record, as sent in every handshake.
  [[nodiscard]] DeviceInfo local_info() const;
  // Replaces name, nickname and avatar of this device's record together (an
  // empty nickname or avatar counts as none), so that clearing the nickname
  // can give the name back its default. Sessions already up are not told.
  void set_local_profile(std::string name, std::optional<std::string> nickname, std::optional<std::string> avatar);

  // --- events (core/session/session_event.hpp: the two roads) -------------------
  // Sees the events sent after the call.
  [[nodiscard]] async::BroadcastReceiver<SessionEvent> subscribe() const;
  // Opens the dispatch road to a new reader and returns its end; an earlier
  // reader gets nothing more. Events raised while no reader holds an end go
  // to the broadcast only.
  [[nodiscard]] async::MpscReceiver<SessionEvent> open_dispatch() const;
  // Raises an event: sent to every current subscriber (dropped when there is
  // none) and queued for the dispatcher at once, even when its queue is full
  // (only the receive loops wait for room; other producers are bounded by
  // what they do: connections, slot redials).
  void emit_event(SessionEvent event) const;

  // --- establishing sessions -----------------------------------------------------
  // verify_peer_identity with this manager's database, on the blocking pool.
  [[nodiscard]] boost::asio::awaitable<Result<void>> verify_peer(std::string device_id, std::string claimed_fingerprint,
                                                                 std::string cert_fingerprint) const;
  // The persisted session id of the peer's most recent conversation
  // (logged as reused), else "sess_" + a new UUID. Synchronous; a database
  // failure counts as no result.
  [[nodiscard]] static std::string session_id_for_peer(const Database* db, std::string_view peer_device_id);
  // Registers a verified session and returns its id. Fails only with
  // SessionNotReady once the manager has been closed.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> register_session(SessionRegistration registration);
  // Removes the session `session_id` and reports Disconnected, but only while
  // the map holds the registration `incarnation`; otherwise (a newer
  // registration holds the id, or none does) changes nothing. Run by each
  // session's receive loop when the session ended.
  [[nodiscard]] boost::asio::awaitable<void> handle_read_disconnect(std::string session_id, std::uint64_t incarnation);

  // --- lookups (map read lock only) ---------------------------------------------
  // Null when no session is registered under the id.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Session>> get_session(std::string session_id) const;
  [[nodiscard]] boost::asio::awaitable<std::vector<std::string>> list_session_ids() const;
  // A connected session whose peer has this device id or this IP text.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> find_session_by_peer(std::string device_id,
                                                                                        std::string ip) const;

  // --- sending ---------------------------------------------------------------------
  // One system message (see build_system_message) on the session;
  // SessionNotReady when none is registered under the id or it has ended.
  [[nodiscard]] boost::asio::awaitable<Result<void>> send_system_message(std::string session_id, std::string action,
                                                                         std::string task_id,
                                                                         json::Value extra = nullptr) const;
  // The MANIFEST_APPLIED control frame for the task.
  [[nodiscard]] boost::asio::awaitable<Result<void>> send_manifest_applied(std::string session_id,
                                                                           std::string task_id) const;

  // --- worker pools ----------------------------------------------------------------
  // The registry of every session's worker pool (the same one each call).
  [[nodiscard]] worker_pool::SharedRegistry pools() const;
  // After the session ended: its pool's Idle and Busy slots become Dead and
  // drop their connections, so the next send dials fresh ones. Returns how
  // many were marked (0 without a pool).
  [[nodiscard]] boost::asio::awaitable<std::size_t> invalidate_pool_for_session(std::string session_id) const;

  // --- per-peer memory (kept when sessions end) ----------------------------------
  // The instance id last recorded for a peer device; a nil id is not stored.
  [[nodiscard]] boost::asio::awaitable<std::optional<Uuid>> remote_instance_id(std::string device_id) const;
  [[nodiscard]] boost::asio::awaitable<void> set_remote_instance_id(std::string device_id, Uuid instance_id);
  // Worker-pool generation per peer device id; none when never set.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> lookup_pool_generation(
      std::string device_id) const;
  [[nodiscard]] boost::asio::awaitable<void> set_pool_generation(std::string device_id, std::uint64_t generation);
  // The local address (port 0) that last reached a peer IP.
  [[nodiscard]] boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> get_preferred_bind(
      std::string peer_ip) const;
  [[nodiscard]] boost::asio::awaitable<void> set_preferred_bind(std::string peer_ip,
                                                                boost::asio::ip::tcp::endpoint local);
  [[nodiscard]] boost::asio::awaitable<void> remove_preferred_bind(std::string peer_ip);

  // --- dials in progress -----------------------------------------------------------
  // Marks a dial to the device; none when one is marked already. The mark
  // goes when the returned object does, also when its holder is cancelled.
  [[nodiscard]] std::optional<ConnectMark> try_begin_connect(std::string device_id);

  // --- worker-slot connections --------------------------------------------------------
  // Parks a worker stream of the device `device_id` (authenticated) under a
  // fresh stream id (first 1) and returns it; `session_id` is the one its
  // handshake named. A stream nobody takes is closed after
  // `parked_stream_ttl`; beyond `max_parked_per_session` for the same session
  // and device the oldest is closed.
  [[nodiscard]] boost::asio::awaitable<std::uint64_t> park_worker_stream(std::string session_id, std::string device_id,
                                                                         TlsStream stream);
  // Removes and returns a parked stream, only when it was parked for this
  // session id and device; none when taken already, expired, never parked or
  // parked for another (which then stays parked).
  [[nodiscard]] boost::asio::awaitable<std::optional<TlsStream>> take_worker_stream(std::uint64_t stream_id,
                                                                                    std::string session_id,
                                                                                    std::string device_id);
  // A sender waiting for reverse slots of a session registers its channel
  // here, naming the device its session talks to: a reverse slot carries this
  // device's outgoing file data, so only that device may fill it. At most one
  // request per session is open at a time: a second registration gets none.
  // The returned request id removes exactly this entry and never a later one.
  // The table's lock is a plain mutex held for one map operation: none of
  // these waits, and the removal needs no await at all.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> add_reverse_slot_waiter(
      std::string session_id, std::string expected_device_id, ReverseSlotSender sender);
  void remove_reverse_slot_waiter(const std::string& session_id, std::uint64_t request_id);
  // The waiting channel of the session, only when `device_id` is the device
  // the waiter expects.
  [[nodiscard]] boost::asio::awaitable<std::optional<ReverseSlotSender>> reverse_slot_waiter(
      std::string session_id, std::string device_id) const;

  // --- dialling (dialer.cpp) ------------------------------------------------------------
  // Every outgoing connection: the cached bind of the peer's IP (removed when
  // it fails), the default route, then each local interface address in dial
  // order (the first that works is cached); each attempt bounded by
  // `SessionConfig::dial`. All failed: DeviceUnreachable "cannot reach {}
  // via any local interface".
  [[nodiscard]] boost::asio::awaitable<Result<DialResult>> tls_connect_with_fallback(
      boost::asio::ip::tcp::endpoint peer);
  // One attempt bounded by `timeout`: DeviceUnreachable "connect to {} timed
  // out after {}" when it runs out.
  [[nodiscard]] boost::asio::awaitable<Result<TlsStream>> try_tls_connect_timeout(
      boost::asio::ip::tcp::endpoint peer, std::optional<boost::asio::ip::tcp::endpoint> bind,
      std::chrono::milliseconds timeout);
  // One attempt: TCP connect (from `bind` when given, pinned to its
  // interface), keepalive and no delay, TLS client handshake presenting the
  // server name "varrowick".
  [[nodiscard]] boost::asio::awaitable<Result<TlsStream>> try_tls_connect(
      boost::asio::ip::tcp::endpoint peer, std::optional<boost::asio::ip::tcp::endpoint> bind);
  [[nodiscard]] boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> tcp_connect(
      boost::asio::ip::tcp::endpoint peer, std::optional<boost::asio::ip::tcp::endpoint> bind);

  // --- connecting (connect.cpp) -------------------------------------------------------------
  // A session with the device `dialled` describes: a live one of that device
  // (by its id; by its IP only when the record names no device we know, see
  // connect.cpp), else a new one, dialled under the record's in-progress mark
  // (a second connect for the same id meanwhile fails with SessionNotReady;
  // the mark goes when the attempt ends, however it ends).
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> connect(DeviceInfo dialled);

  // --- listening (listener.cpp) -----------------------------------------------------------------
  // Binds 0.0.0.0:`port` (0: any free port), starts the accept loop and
  // returns the port bound. The loop runs until close().
  [[nodiscard]] boost::asio::awaitable<Result<std::uint16_t>> start_listener(std::uint16_t port);

  // --- worker-slot dialling (pool_dial.cpp) ------------------------------------------------------
  // The session's outbound pool: the registered one as it is, or a new one
  // whose base slots 0 .. pool_base_workers-1 are dialled at once; a slot
  // whose dial fails is left out (its index stays free). Never fails.
  [[nodiscard]] boost::asio::awaitable<worker_pool::SharedPool> ensure_pool(std::string session_id, DeviceInfo peer,
                                                                            worker_pool::PoolConfig config);
  // One more slot: dial_pool_slot_inner without a slot to replace.
  [[nodiscard]] boost::asio::awaitable<Result<TlsStream>> dial_pool_slot(std::string session_id, DeviceInfo peer,
                                                                         std::uint8_t slot_index);
  // Dials `peer` and announces the connection as slot `slot_index` of
  // `session_id`, replacing `reconnect_for_slot` when given, with the peer's
  // current pool generation. The caller puts the stream into a pool.
  [[nodiscard]] boost::asio::awaitable<Result<TlsStream>> dial_pool_slot_inner(
      std::string session_id, DeviceInfo peer, std::uint8_t slot_index, std::optional<std::uint8_t> reconnect_for_slot);

  struct Core;

 private:
  // Connection set-up internals (see the files named above). The accept
  // loop, the per-connection tasks and the base-slot dials call back into
  // the manager (registration, parking), so they run in `tasks_`, which
  // close() ends before the manager may go.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> connect_inner(DeviceInfo dialled);
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> reusable_session(const DeviceInfo& dialled) const;
  boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<TlsContext> tls);
  boost::asio::awaitable<void> handle_inbound(boost::asio::ip::tcp::socket socket,
                                              boost::asio::ip::tcp::endpoint remote,
                                              std::optional<boost::asio::ip::tcp::endpoint> local,
                                              std::shared_ptr<TlsContext> tls, InboundAdmission::Ticket unidentified);
  // First bytes, TLS accept and first frame, each bounded; none after a
  // failure (logged). `place` learns each step.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::pair<TlsStream, std::vector<std::uint8_t>>>> identify_inbound(
      boost::asio::ip::tcp::socket socket, std::string from, std::shared_ptr<TlsContext> tls,
      InboundAdmission::Ticket& place);
  boost::asio::awaitable<void> accept_device(TlsStream stream, HandshakeFrame::Device hello,
                                             boost::asio::ip::tcp::endpoint remote,
                                             std::optional<boost::asio::ip::tcp::endpoint> local);
  boost::asio::awaitable<void> accept_worker(TlsStream stream, HandshakeFrame::WorkerV2 hello,
                                             boost::asio::ip::tcp::endpoint remote);
  // Whether a worker-slot connection that presents `cert` belongs to the
  // device `device_id`: the certificate of its live session here (required
  // when `need_session`) and, with a database, its pinned one.
  [[nodiscard]] boost::asio::awaitable<Result<void>> check_slot_peer(std::string device_id,
                                                                     std::optional<std::string> cert,
                                                                     bool need_session) const;
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Session>> live_session_of_device(std::string device_id) const;
  [[nodiscard]] boost::asio::awaitable<Result<TlsStream>> dial_worker_slot(std::string session_id, DeviceInfo peer,
                                                                           std::uint8_t slot_index,
                                                                           std::optional<std::uint8_t> reconnect,
                                                                           std::uint64_t generation, bool base);
  static boost::asio::awaitable<void> expire_parked(std::shared_ptr<Core> core, std::uint64_t stream_id);

  // The session's two tasks and the disconnect handling. They hold the
  // manager's shared state, not the manager.
  static boost::asio::awaitable<void> receive_loop(std::shared_ptr<Core> core, std::shared_ptr<Session> session,
                                                   TlsReader reader);
  static boost::asio::awaitable<void> heartbeat(std::shared_ptr<Core> core, std::shared_ptr<Session> session);
  static boost::asio::awaitable<void> disconnect(std::shared_ptr<Core> core, std::string session_id,
                                                 std::uint64_t incarnation);

  class DispatchWait;

  std::shared_ptr<Core> core_;
  async::TaskGroup tasks_;
};

// The envelope of a system message: "msg_" + a new UUID, the session id,
// type "system", the UTC time now, and a flat payload object holding
// "action", "task_id" and every entry of `extra` when it is an object (its
// entries win on a clash; any other `extra` is ignored). Payload keys are
// written in ascending byte order.
[[nodiscard]] MessageEnvelope build_system_message(std::string_view session_id, std::string_view action,
                                                   std::string_view task_id, const json::Value& extra);

}  // namespace varrowick
