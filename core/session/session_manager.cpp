/*
 * Keeps the map of live sessions and the state around it: connect marks, event delivery, per-peer
 * memory, parked worker streams and reverse-slot waiters. All of it sits in a shared Core, so
 * background tasks carry their own share. register_session inserts a session under the sessions
 * write lock, raises Connected and then starts the receive loop and the heartbeat; disconnect
 * removes the session if its incarnation still matches. raise and raise_read deliver events to the
 * subscribers and the one dispatcher. After each change of the map sessions_changed must run under
 * the same lock, where close also sets the flag that stops later registrations.
 */
#include "core/session/session_manager.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/async/timeout.hpp"
#include "core/limits.hpp"
#include "core/log_text.hpp"
#include "core/session/session_log.hpp"
#include "core/session/session_manager_core.hpp"
#include "core/session/verify.hpp"
#include "core/time.hpp"

namespace varrowick {

namespace asio = boost::asio;
using session_detail::logger;

namespace {

std::string endpoint_text(const std::optional<asio::ip::tcp::endpoint>& endpoint) {
  if (!endpoint) return "unknown";
  // The qualified name picks the overload for a plain endpoint. Unqualified, the call would find
  // this function again, wrap the endpoint in an optional and recurse without end.
  return varrowick::endpoint_text(*endpoint);
}

}  // namespace

// --- connect marks -------------------------------------------------------------

SessionManager::ConnectMark::ConnectMark(std::shared_ptr<Marks> marks, std::string device_id)
    : marks_(std::move(marks)), device_id_(std::move(device_id)) {}

// The moved-from mark is left with a null marks_, which tells its destructor that the device id is
// no longer its to release.
SessionManager::ConnectMark::ConnectMark(ConnectMark&& other) noexcept
    : marks_(std::move(other.marks_)), device_id_(std::move(other.device_id_)) {}

SessionManager::ConnectMark::~ConnectMark() {
  // This return also avoids a deadlock: try_begin_connect destroys a moved-from temporary while it
  // still holds the mutex that would be taken below.
  if (!marks_) return;
  std::lock_guard lock(marks_->mutex);
  marks_->device_ids.erase(device_id_);
}

std::optional<SessionManager::ConnectMark> SessionManager::try_begin_connect(std::string device_id) {
  const auto& marks = core_->connect_marks;
  std::lock_guard lock(marks->mutex);
  // insert reports false when the id is already there, so a second attempt for the same device
  // gets nothing until the first mark is destroyed. The id is copied into the set because the mark
  // needs its own copy to erase it later.
  if (!marks->device_ids.insert(device_id).second) return std::nullopt;
  return ConnectMark(marks, std::move(device_id));
}

// --- construction and shutdown ---------------------------------------------------------

SessionManager::SessionManager(Executors executors, Identity identity, DeviceInfo local_info,
                               std::shared_ptr<Database> db, SessionConfig config)
    : core_(std::make_shared<Core>(executors, std::move(identity), std::move(local_info), std::move(db), config)),
      tasks_(executors.io, "varrowick_core::session") {
  if (!core_->db) {
    logger()->warn("Session manager without a database: peer fingerprints are not pinned (tests only)");
  }
}

std::shared_ptr<SessionManager> SessionManager::new_with_db(Executors executors, Identity identity,
                                                            DeviceInfo local_info, std::shared_ptr<Database> db,
                                                            SessionConfig config) {
  return std::make_shared<SessionManager>(std::move(executors), std::move(identity), std::move(local_info),
                                          std::move(db), config);
}

SessionManager::~SessionManager() {
  // The owner should have closed the manager; if not, end what can be
  // reached without waiting. The task group then cancels the tasks.
  if (auto lock = core_->sessions_lock.try_write()) {
    core_->closed = true;
    for (auto& [id, session] : core_->sessions) session->end(SessionEnd::Shutdown);
    core_->sessions.clear();
    core_->sessions_changed();
  }
}

asio::awaitable<void> SessionManager::close() {
  std::vector<std::shared_ptr<Session>> ended;
  {
    // Flag and map change under one write lock: a registration either got in before and is ended
    // below, or it finds closed set and fails. The lock must be released before tasks_.close(),
    // since a task in disconnect waits for this same lock.
    auto lock = co_await core_->sessions_lock.write();
    core_->closed = true;
    for (auto& [id, session] : core_->sessions) ended.push_back(session);
    core_->sessions.clear();
    core_->sessions_changed();
  }
  // The map is already empty, so a disconnect that follows in a session's receive loop finds no
  // entry and raises no Disconnected.
  for (const auto& session : ended) session->end(SessionEnd::Shutdown);
  co_await tasks_.close();
  // Parked slot streams close with the manager; nobody can take them now.
  auto parked = co_await core_->parked_lock.lock();
  core_->parked_streams.clear();
}

// --- identity, profile, events ---------------------------------------------------------------

const SessionManager::Executors& SessionManager::executors() const noexcept { return core_->executors; }

const Identity& SessionManager::identity() const noexcept { return core_->identity; }

const std::shared_ptr<Database>& SessionManager::database() const noexcept { return core_->db; }

DeviceInfo SessionManager::local_info() const {
  std::shared_lock lock(core_->local_mutex);
  return core_->local_info;
}

void SessionManager::set_local_profile(std::string name, std::optional<std::string> nickname,
                                       std::optional<std::string> avatar) {
  // An empty nickname or avatar means none, so readers have a single form of absent to handle.
  if (nickname && nickname->empty()) nickname.reset();
  if (avatar && avatar->empty()) avatar.reset();
  std::unique_lock lock(core_->local_mutex);
  core_->local_info.name = std::move(name);
  core_->local_info.nickname = std::move(nickname);
  core_->local_info.avatar = std::move(avatar);
}

async::BroadcastReceiver<SessionEvent> SessionManager::subscribe() const { return core_->events.subscribe(); }

async::MpscReceiver<SessionEvent> SessionManager::open_dispatch() const {
  auto [sender, receiver] = async::mpsc_channel<SessionEvent>(SESSION_DISPATCH_CAPACITY);
  std::optional<async::MpscSender<SessionEvent>> earlier;  // let go after the lock
  {
    std::lock_guard lock(core_->dispatch_mutex);
    earlier = std::exchange(core_->dispatch, std::move(sender));
  }
  return std::move(receiver);
}

void SessionManager::emit_event(SessionEvent event) const { core_->raise(std::move(event)); }

std::optional<async::MpscSender<SessionEvent>> SessionManager::Core::dispatcher() const {
  std::optional<async::MpscSender<SessionEvent>> road;
  {
    std::lock_guard lock(dispatch_mutex);
    // Copied out under the lock so that a caller can wait on the queue without holding
    // dispatch_mutex.
    road = dispatch;
  }
  if (road && road->is_closed()) road.reset();
  return road;
}

void SessionManager::Core::raise(SessionEvent event) const {
  // The broadcast gets a copy, because the dispatch queue takes the original afterwards. This
  // function is no coroutine and cannot suspend for room, so it uses push where raise_read awaits
  // send.
  events.send(event);
  if (auto road = dispatcher()) (void)road->push(std::move(event));
}

asio::awaitable<void> SessionManager::Core::raise_read(SessionEvent event, bool long_frame) const {
  // Broadcast before any waiting, so a slow dispatcher does not hold this event back from the
  // subscribers.
  events.send(event);
  auto road = dispatcher();
  if (!road) co_return;
  // The road's bound counts events: held to a few, long ones cannot make it
  // hold hundreds of megabytes, nor keep short ones waiting behind them.
  if (long_frame) {
    const bool open = co_await road->wait_below(SESSION_DISPATCH_LONG_DEPTH);
    if (!open) co_return;
  }
  // False when the reader went meanwhile: then only the broadcast had it.
  (void)co_await road->send(std::move(event));
}

// --- establishing sessions --------------------------------------------------------------------

asio::awaitable<Result<void>> SessionManager::verify_peer(std::string device_id, std::string claimed_fingerprint,
                                                          std::string cert_fingerprint) const {
  auto core = core_;
  // The database work runs on the blocking executor to keep the io threads free. The lambda
  // borrows the arguments and core from this coroutine's frame, which stays alive while the result
  // is awaited.
  co_return co_await async::run_blocking(core->executors.blocking, [&] {
    return verify_peer_identity(core->db.get(), device_id, claimed_fingerprint, cert_fingerprint);
  });
}

std::string SessionManager::session_id_for_peer(const Database* db, std::string_view peer_device_id) {
  if (db != nullptr) {
    auto found = db->find_most_recent_session_by_peer(peer_device_id);
    // The first test is for a failed lookup, the second for a peer with no stored session; both
    // fall through to a new random id, so a failed lookup does not stop a registration.
    if (found && *found) {
      logger()->info("Reusing persisted session {} for peer {}", log::escape(**found), log::escape(peer_device_id));
      return std::move(**found);
    }
  }
  return "sess_" + Uuid::new_v4().to_string();
}

asio::awaitable<Result<std::string>> SessionManager::register_session(SessionRegistration registration) {
  auto core = core_;
  auto [reader, writer] = std::move(registration.stream).into_split();
  const DeviceInfo& peer = registration.peer;
  // The lookup may block and comes before the sessions lock, so no other user of the map waits on
  // the database.
  std::string id = co_await async::run_blocking(core->executors.blocking,
                                                [&] { return session_id_for_peer(core->db.get(), peer.id); });
  const std::uint64_t incarnation = core->next_incarnation.fetch_add(1);
  auto session = std::make_shared<Session>(id, peer, incarnation, std::move(writer), core->config.write_timeout);

  // Everything under the lock is in memory; the events go out after it.
  std::vector<std::string> displaced;
  {
    auto lock = co_await core->sessions_lock.write();
    // This and the bound check return before anything in the map changes, so a refused
    // registration leaves the peer's existing session running.
    if (core->closed) co_return fail(error::SessionNotReady{});
    if (auto reached = core->session_bound_reached(peer.id, session->cert_fingerprint(), peer.ip)) {
      core->log_session_refusal(peer.id, peer.ip, *reached);
      co_return fail(error::Protocol{std::move(*reached)});
    }
    // The map is keyed by session id, so the peer's old entries must be found by scanning; one may
    // sit under an id other than the new one. No Disconnected goes out for them; the same device
    // is announced by the Connected below.
    for (auto it = core->sessions.begin(); it != core->sessions.end();) {
      if (it->second->peer().id != peer.id) {
        ++it;
        continue;
      }
      it->second->end(SessionEnd::Replaced);
      if (registration.side == SessionSide::Outbound) {
        logger()->info("Replacing stale session {} for peer {} with new outbound", log::escape(it->first),
                       log::escape(peer.id));
      } else {
        logger()->info("Replacing stale session {} for peer {} with new inbound from {}", log::escape(it->first),
                       log::escape(peer.id), endpoint_text(registration.peer_address));
      }
      it = core->sessions.erase(it);
    }
    // Left only when the id is another device's: that device loses its
    // session and must hear of it.
    if (auto it = core->sessions.find(id); it != core->sessions.end()) {
      it->second->end(SessionEnd::Replaced);
      logger()->info("Session {} of peer {} displaced by a new session for peer {}", log::escape(id),
                     log::escape(it->second->peer().id), log::escape(peer.id));
      displaced.push_back(id);
      core->sessions.erase(it);
    }
    // emplace does nothing when the key exists, so the steps above must have cleared the id first.
    core->sessions.emplace(id, session);
    core->sessions_changed();
  }
  // Disconnected must come first: both events carry the same id, and in the other order a listener
  // would take the new session for the one that ended.
  for (auto& gone : displaced) core->raise(SessionEvent{SessionEvent::Disconnected{std::move(gone)}});
  core->raise(SessionEvent{SessionEvent::Connected{id, peer, registration.peer_instance_id}});

  // Connected is already raised at this point, so no event from a received frame can come before
  // it. When the first spawn is refused, the second is not tried.
  const bool started =
      tasks_.spawn(receive_loop(core, session, std::move(reader))) && tasks_.spawn(heartbeat(core, session));
  if (!started) {
    // The manager closed after the insert; close() has taken the entry away
    // and ended the session already.
    session->end(SessionEnd::Shutdown);
    co_return fail(error::SessionNotReady{});
  }
  co_return id;
}

asio::awaitable<void> SessionManager::handle_read_disconnect(std::string session_id, std::uint64_t incarnation) {
  // Not a coroutine itself: it hands core_ by value to disconnect, which works on that share and
  // not on the manager.
  return disconnect(core_, std::move(session_id), incarnation);
}

asio::awaitable<void> SessionManager::disconnect(std::shared_ptr<Core> core, std::string session_id,
                                                 std::uint64_t incarnation) {
  bool removed = false;
  SessionEvent::Disconnected gone{.session_id = session_id};
  {
    auto lock = co_await core->sessions_lock.write();
    // The incarnation guards a reused id: if number 5 was replaced by number 6 under the same id,
    // the late loop of 5 finds 6 here and must leave it alone.
    if (auto it = core->sessions.find(session_id);
        it != core->sessions.end() && it->second->incarnation() == incarnation) {
      const std::optional<SessionEnd> reason = it->second->end_reason();
      // A peer that leaves on purpose says "peer_shutdown" first; a stream
      // that fails or closes without it is the link or the peer's heartbeat
      // giving up on this side (a frozen or sleeping process closes late),
      // and the peer may well come back.
      gone.link_lost =
          reason == SessionEnd::HeartbeatDead || reason == SessionEnd::WriteFailed || reason == SessionEnd::ReadFailed;
      gone.peer = it->second->peer();
      core->sessions.erase(it);
      core->sessions_changed();
      removed = true;
    }
  }
  if (!removed) {
    logger()->debug("Session {} was replaced by a newer incarnation; stale read loop exiting without touching the map",
                    log::escape(session_id));
    co_return;
  }
  core->raise(SessionEvent{std::move(gone)});
}

void SessionManager::Core::sessions_changed() const {
  // The caller holds the write lock and has finished its change. The whole list is rebuilt each
  // time, so nothing has to be kept in step for a single insert or removal.
  std::vector<asio::ip::address> addresses;
  addresses.reserve(sessions.size());
  for (const auto& [id, session] : sessions) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(session->peer().ip, ec);
    if (!ec) addresses.push_back(address);
  }
  unidentified->set_session_addresses(std::move(addresses));
}

std::optional<std::string> SessionManager::Core::session_bound_reached(const std::string& device_id,
                                                                       const std::optional<std::string>& cert,
                                                                       const std::string& ip) const {
  // Must run under the sessions lock, for reading or writing. The peer's own sessions are skipped
  // because register_session replaces them, so a reconnecting device is not counted against
  // itself.
  std::size_t same_cert = 0;
  std::size_t same_ip = 0;
  for (const auto& [id, session] : sessions) {
    if (session->peer().id == device_id) continue;
    // Without a certificate same_cert stays 0, and only a bound of 0 would refuse on that ground.
    if (cert && session->cert_fingerprint() == cert) ++same_cert;
    if (session->peer().ip == ip) ++same_ip;
  }
  // The new session would come on top of the count: with a bound of 3, two others let it in and
  // three refuse it.
  if (same_cert >= config.max_sessions_per_certificate) {
    return fmt::format("{} sessions of other devices use its certificate", same_cert);
  }
  if (same_ip >= config.max_sessions_per_address) {
    return fmt::format("{} sessions of other devices are with its address", same_ip);
  }
  return std::nullopt;
}

void SessionManager::Core::log_session_refusal(std::string_view device_id, std::string_view ip,
                                               std::string_view why) const {
  // Only the log line is throttled; the caller refuses in any case. When a line is due, allow
  // yields the number of refusals left out since the last one.
  if (auto left_out = session_refusals.allow(LogThrottle::Clock::now())) {
    logger()->warn("Refusing a session of {} at {}: {} ({} refused since the last report)", log::escape(device_id),
                   log::escape(ip), why, *left_out);
  }
}

void SessionManager::Core::log_slot_refusal(std::string_view device_id, std::string_view session_id,
                                            SlotAdmission::Refusal why) const {
  if (auto left_out = slot_refusals.allow(LogThrottle::Clock::now())) {
    const bool device = why == SlotAdmission::Refusal::DeviceFull;
    logger()->warn(
        "Refusing a worker connection of {} for session {}: it holds {} {} ({} refused since the last report)",
        log::escape(device_id), log::escape(session_id), device ? slots->caps().per_device : slots->caps().per_session,
        device ? "worker connections in all" : "worker connections for that session", *left_out);
  }
}

asio::awaitable<Result<void>> SessionManager::Core::check_session_bounds(std::string device_id,
                                                                         std::optional<std::string> cert,
                                                                         std::string ip) const {
  std::optional<std::string> reached;
  {
    // A pass reserves nothing: the read lock ends with this block, so register_session counts
    // again under the write lock before it inserts.
    auto lock = co_await sessions_lock.read();
    reached = session_bound_reached(device_id, cert, ip);
  }
  if (!reached) co_return Result<void>{};
  log_session_refusal(device_id, ip, *reached);
  co_return fail(error::Protocol{std::move(*reached)});
}

// --- lookups --------------------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<Session>> SessionManager::get_session(std::string session_id) const {
  // The result is null for an unknown id. A found session stays usable as an object after it
  // leaves the map, but it may already have ended, in which case its sends fail with
  // SessionNotReady.
  auto lock = co_await core_->sessions_lock.read();
  auto it = core_->sessions.find(session_id);
  co_return it == core_->sessions.end() ? nullptr : it->second;
}

asio::awaitable<std::vector<std::string>> SessionManager::list_session_ids() const {
  std::vector<std::string> ids;
  auto lock = co_await core_->sessions_lock.read();
  ids.reserve(core_->sessions.size());
  for (const auto& [id, session] : core_->sessions) ids.push_back(id);
  co_return ids;
}

asio::awaitable<std::optional<std::string>> SessionManager::find_session_by_peer(std::string device_id,
                                                                                 std::string ip) const {
  auto lock = co_await core_->sessions_lock.read();
  for (const auto& [id, session] : core_->sessions) {
    const DeviceInfo& peer = session->peer();
    // Either the device id or the address is enough, and the first hit in map order wins. The
    // state test skips sessions that have ended but not yet been taken out.
    if ((peer.id == device_id || peer.ip == ip) && session->state() == SessionState::Connected) co_return id;
  }
  co_return std::nullopt;
}

// --- sending ----------------------------------------------------------------------------------------

MessageEnvelope build_system_message(std::string_view session_id, std::string_view action, std::string_view task_id,
                                     const json::Value& extra) {
  json::Value payload = json::Value::object();
  payload["action"] = std::string(action);
  payload["task_id"] = std::string(task_id);
  // Copied last, so a key in extra overrides the two above: task_id "a" with an extra task_id "b"
  // sends "b". Anything but an object is ignored.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) payload[key] = value;
  }
  MessageEnvelope envelope;
  envelope.message_id = "msg_" + Uuid::new_v4().to_string();
  envelope.session_id = std::string(session_id);
  envelope.type = MessageType::System;
  envelope.created_at = rfc3339_utc_now();
  envelope.payload = std::move(payload);
  return envelope;
}

asio::awaitable<Result<void>> SessionManager::send_system_message(std::string session_id, std::string action,
                                                                  std::string task_id, json::Value extra) const {
  auto session = co_await get_session(session_id);
  if (!session) co_return fail(error::SessionNotReady{});
  co_return co_await session->send_message(build_system_message(session_id, action, task_id, extra));
}

asio::awaitable<Result<void>> SessionManager::send_manifest_applied(std::string session_id, std::string task_id) const {
  auto session = co_await get_session(session_id);
  if (!session) co_return fail(error::SessionNotReady{});
  // The encoded bytes live in this coroutine until send_frame has finished, as they must, since it
  // takes only a span.
  auto frame = ManifestApplied{std::move(task_id)}.encode();
  if (!frame) co_return tl::unexpected(std::move(frame).error());
  co_return co_await session->send_frame(*frame);
}

// --- worker pools ----------------------------------------------------------------------------------

worker_pool::SharedRegistry SessionManager::pools() const { return core_->pools; }

asio::awaitable<std::size_t> SessionManager::invalidate_pool_for_session(std::string session_id) const {
  auto pool = co_await worker_pool::find_pool(core_->pools, session_id);
  if (!pool) co_return 0;
  const std::size_t invalidated = co_await pool->mark_alive_slots_dead();
  if (invalidated > 0) {
    logger()->info(
        "invalidate_pool_for_session: marked alive slots Dead — next send will dial fresh "
        "session_id={} invalidated={}",
        log::escape(session_id), invalidated);
  }
  co_return invalidated;
}

// --- per-peer memory ----------------------------------------------------------------------------------

asio::awaitable<std::optional<Uuid>> SessionManager::remote_instance_id(std::string device_id) const {
  std::optional<Uuid> found;
  {
    // The lock covers no co_await here or in the peer-memory methods below: a resumed coroutine
    // may be on another thread, and a mutex must be unlocked by the thread that locked it.
    const std::lock_guard lock(core_->peers_mutex);
    if (auto it = core_->remote_instance_ids.find(device_id); it != core_->remote_instance_ids.end())
      found = it->second;
  }
  co_return found;
}

asio::awaitable<void> SessionManager::set_remote_instance_id(std::string device_id, Uuid instance_id) {
  // A nil id means the peer sent none; the last known id is kept rather than overwritten.
  if (instance_id.is_nil()) co_return;
  const std::lock_guard lock(core_->peers_mutex);
  core_->remote_instance_ids.insert_or_assign(std::move(device_id), instance_id);
}

asio::awaitable<std::optional<std::uint64_t>> SessionManager::lookup_pool_generation(std::string device_id) const {
  std::optional<std::uint64_t> found;
  {
    const std::lock_guard lock(core_->peers_mutex);
    if (auto it = core_->pool_generations.find(device_id); it != core_->pool_generations.end()) found = it->second;
  }
  co_return found;
}

asio::awaitable<void> SessionManager::set_pool_generation(std::string device_id, std::uint64_t generation) {
  const std::lock_guard lock(core_->peers_mutex);
  core_->pool_generations.insert_or_assign(std::move(device_id), generation);
  co_return;
}

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> SessionManager::get_preferred_bind(std::string peer_ip) const {
  std::optional<asio::ip::tcp::endpoint> found;
  {
    const std::lock_guard lock(core_->peers_mutex);
    if (auto it = core_->preferred_binds.find(peer_ip); it != core_->preferred_binds.end()) found = it->second;
  }
  co_return found;
}

asio::awaitable<void> SessionManager::set_preferred_bind(std::string peer_ip, asio::ip::tcp::endpoint local) {
  // Only the address is remembered: a local endpoint with port 50123 is stored with port 0, which
  // lets the system choose a free port when it is bound.
  local.port(0);
  const std::lock_guard lock(core_->peers_mutex);
  core_->preferred_binds.insert_or_assign(std::move(peer_ip), local);
  co_return;
}

asio::awaitable<void> SessionManager::remove_preferred_bind(std::string peer_ip) {
  const std::lock_guard lock(core_->peers_mutex);
  core_->preferred_binds.erase(peer_ip);
  co_return;
}

// --- worker-slot connections ------------------------------------------------------------------------------

asio::awaitable<std::uint64_t> SessionManager::park_worker_stream(std::string session_id, std::string device_id,
                                                                  TlsStream stream) {
  auto core = core_;
  const std::uint64_t stream_id = core->next_stream_id.fetch_add(1);
  {
    auto lock = co_await core->parked_lock.lock();
    std::vector<std::uint64_t> same;  // oldest first
    for (const auto& [id, parked] : core->parked_streams) {
      if (parked.session_id == session_id && parked.device_id == device_id) same.push_back(id);
    }
    // At least 1, because with a cap of 0 the loop below would read same[0] from an empty list.
    const std::size_t cap = std::max<std::size_t>(core->config.max_parked_per_session, 1);
    // Makes room for the newcomer: with a cap of 3 and 3 parked, i = 0 closes the oldest, then 1 +
    // 3 exceeds 3 and the loop stops, leaving 2 plus the new one.
    for (std::size_t i = 0; i + cap <= same.size(); ++i) {
      logger()->warn("Closing parked worker stream {} of session {} (device {}): more than {} parked for it", same[i],
                     log::escape(session_id), log::escape(device_id), cap);
      core->parked_streams.erase(same[i]);
    }
    core->parked_streams.emplace(stream_id,
                                 Core::ParkedStream{std::move(session_id), std::move(device_id), std::move(stream)});
  }
  // Without its expiry the stream would stay open for as long as the
  // manager; a closing manager drops every parked stream itself.
  (void)tasks_.spawn(expire_parked(core, stream_id));
  co_return stream_id;
}

asio::awaitable<void> SessionManager::expire_parked(std::shared_ptr<Core> core, std::uint64_t stream_id) {
  co_await async::sleep_for(core->config.parked_stream_ttl);
  auto lock = co_await core->parked_lock.lock();
  // erase returns 0 when the stream was taken or pushed out earlier; ids come from a running
  // counter, so a late timer does not hit another stream.
  if (core->parked_streams.erase(stream_id) != 0) {
    logger()->info("Parked worker stream {} expired unclaimed after {}", stream_id,
                   duration_text(core->config.parked_stream_ttl));
  }
}

asio::awaitable<std::optional<TlsStream>> SessionManager::take_worker_stream(std::uint64_t stream_id,
                                                                             std::string session_id,
                                                                             std::string device_id) {
  auto lock = co_await core_->parked_lock.lock();
  auto it = core_->parked_streams.find(stream_id);
  // All three must match. On a mismatch the stream stays parked, so a wrong claim does not take it
  // from the right one.
  if (it == core_->parked_streams.end() || it->second.session_id != session_id || it->second.device_id != device_id) {
    co_return std::nullopt;
  }
  TlsStream stream = std::move(it->second.stream);
  core_->parked_streams.erase(it);
  co_return std::move(stream);
}

asio::awaitable<std::optional<std::uint64_t>> SessionManager::add_reverse_slot_waiter(std::string session_id,
                                                                                      std::string expected_device_id,
                                                                                      ReverseSlotSender sender) {
  std::optional<std::uint64_t> request_id;
  {
    std::lock_guard lock(core_->reverse_lock);
    // One waiter per session: a second gets no id, its sender is dropped and the first stays in
    // place. The id counter moves only when a waiter is accepted, under the same lock.
    if (!core_->reverse_slot_waiters.contains(session_id)) {
      request_id = core_->next_reverse_request_id++;
      core_->reverse_slot_waiters.emplace(
          std::move(session_id), Core::ReverseWaiter{*request_id, std::move(expected_device_id), std::move(sender)});
    }
  }
  co_return request_id;
}

void SessionManager::remove_reverse_slot_waiter(const std::string& session_id, std::uint64_t request_id) {
  // The sender goes after the lock: dropping it may close the channel.
  std::optional<ReverseSlotSender> removed;
  // Declared after removed and therefore released first, since locals are destroyed in reverse
  // order.
  std::lock_guard lock(core_->reverse_lock);
  auto it = core_->reverse_slot_waiters.find(session_id);
  // A late removal must not hit a successor: if waiter 7 has gone and 8 waits for the same
  // session, a call with 7 changes nothing.
  if (it != core_->reverse_slot_waiters.end() && it->second.request_id == request_id) {
    removed = std::move(it->second.sender);
    core_->reverse_slot_waiters.erase(it);
  }
}

asio::awaitable<std::optional<ReverseSlotSender>> SessionManager::reverse_slot_waiter(std::string session_id,
                                                                                      std::string device_id) const {
  // The caller gets a copy of the sender; the waiter stays registered until
  // remove_reverse_slot_waiter. None covers both no waiter and one that expects another device.
  co_return (co_await core_->find_reverse_waiter(session_id, device_id)).sender;
}

asio::awaitable<SessionManager::Core::ReverseLookup> SessionManager::Core::find_reverse_waiter(
    const std::string& session_id, const std::string& device_id) {
  ReverseLookup found;
  {
    std::lock_guard lock(reverse_lock);
    auto it = reverse_slot_waiters.find(session_id);
    if (it != reverse_slot_waiters.end()) {
      found.waiting = true;
      if (it->second.expected_device_id == device_id) found.sender = it->second.sender;
    }
  }
  co_return found;
}

Result<std::shared_ptr<TlsContext>> SessionManager::Core::connector() {
  // Held while the context is built, so concurrent callers share one instance. A failure is
  // returned and not stored, so the next call tries again.
  std::lock_guard lock(connector_mutex);
  if (!tls_connector) {
    auto made = identity.tls_connector();
    if (!made) return tl::unexpected(std::move(made).error());
    tls_connector = std::move(*made);
  }
  return tls_connector;
}

}  // namespace varrowick
