#pragma once
// The transfer registry: every transfer in flight on this device and the
// rules for starting and ending one. It owns
// - the live map (task id -> `Transfer` context) behind one async
//   read-write lock, held only for a map operation;
// - the admission queue with its gate and its drain loop (one task of the
//   service's runtime, holding the registry weakly);
// - the status writers every ending goes through, and the cancels: by the
//   peer, by the user, and of a session that has gone away;
// - the clean-up of what an earlier run left unfinished.
//
// Definitions: service/transfers/status.cpp, live_map.cpp, task_queue.cpp,
// cancel.cpp, stale.cpp. Every asynchronous member runs on the io executor; database
// work hops to the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async.hpp"
#include "core/db/database.hpp"
#include "core/error.hpp"
#include "core/storage.hpp"
#include "service/app/app_event.hpp"
#include "service/app/service_parts.hpp"
#include "service/transfers/live_map.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/task_queue.hpp"

namespace varrowick {

struct Transfer;  // the live context of one task (service/transfers/transfer.hpp)
enum class TerminalReason : std::uint8_t;

// How `end_transfer` treats a context it does not end itself.
struct EndOptions {
  bool even_paused = false;  // a paused context is ended too (else it keeps its pause)
  bool fire_anyway = false;  // the token fires even when another path ended it or it stays paused
  // A transfer that ended by finishing its work: the token is left alone,
  // since the tasks still acknowledging its last bytes end on their own.
  bool keep_token = false;
};

// The one way a transfer ends: the context moves to Terminal(reason) by
// compare-and-swap, and only then its token fires, so the tasks that wake on
// it find the reason there. `caller` names the ending in the log. True when
// this call ended it; false when it was over already or is paused (then
// nothing fires unless `fire_anyway`). Callable from any thread; no wait.
// Every ending of a transfer goes through here; its context then leaves the
// live map through `TransferRegistry::remove_transfer_if` (or a task
// handle's `LiveTransfers::remove_if_same`), by whichever path settles the
// task.
bool end_transfer(Transfer& context, TerminalReason reason, std::string_view caller, EndOptions options = {});

// What a cancel asks of the components that own a transfer's other half,
// installed by the composer once they are built (before anything runs).
struct CancelFollowUps {
  // Ends a receive folder's live children and drops their partial data (the receiver).
  std::function<boost::asio::awaitable<void>(std::vector<std::string> child_task_ids, TerminalReason reason)>
      tear_down_folder_children;
  // Hands a cancelled folder send's monitor its outcome (the folder sender).
  std::function<boost::asio::awaitable<void>(std::string task_id)> folder_send_cancelled;
};

class TransferRegistry : public std::enable_shared_from_this<TransferRegistry> {
 public:
  explicit TransferRegistry(ServiceParts parts)
      : parts_(std::move(parts)), drain_tasks_(parts_.executors.io, "admission") {}
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;

  // Status writers: store the status (and the payload keys it implies) of
  // one message and always announce it as AppEvent::MessageUpdated.
  // Database failures are logged, never returned. They block on the
  // database: call them through async::run_blocking from the runtime.
  static void update_status_and_emit(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                     StatusWrite write);
  static void update_status_with_error_and_emit(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                                StatusWrite write, ErrorNote error);
  // The error writer for a row that may have changed since the caller read
  // it: writes (and announces) only when `replaces` holds for the row's
  // status as it stands under the payload lock; true when it wrote. `then`,
  // when given, is sent right after the message-updated, still under the
  // lock, so that a later writer's announcements come after both.
  static bool update_status_with_error_and_emit_if(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                                   StatusWrite write, ErrorNote error,
                                                   const std::function<bool(std::string_view)>& replaces,
                                                   std::optional<AppEvent> then = std::nullopt);
  // The status of a live context's state as it stands under the message's
  // payload lock (`live_state_status`), for a writer that has just moved it
  // between running and paused. Nothing is written for a pending or an
  // ended context: whoever ended it writes that status with its cause,
  // once the file has its name or is gone. So a row never reads
  // "completed" before its file is in place, and a state read just before
  // an ending never lands over the ending's status. A running state is
  // written as `running_as` (a send just admitted reads "sending").
  static void write_live_status(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                const Transfer& context, MessageStatus running_as = MessageStatus::Transferring);
  // What a context that has just entered PausedNetworkUnstable leaves in
  // the history: its pause row ("network_unstable", paused at `now_ms`) and
  // the status of its state (`write_live_status`). A failed row insert is
  // logged; the state's move stands.
  static void write_network_unstable_pause(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                           const Transfer& context, std::int64_t now_ms);
  // What a context that has just come back Active from a pause leaves in
  // the history: its pause row goes, and the status of its state is written
  // (`write_live_status`). Blocking.
  static void write_resumed(const Database& db, const async::BroadcastSender<AppEvent>& events,
                            const Transfer& context);
  // A status that ends a transfer unsuccessfully (`Interrupted`, `Failed`,
  // `Cancelled`, `CancelledByPeer`) with a code (defaults:
  // "SESSION_DROPPED", none, "USER_CANCELLED", "REMOTE_CANCELLED") goes
  // through the error writer, everything else through the plain one.
  static void write_terminal_status(const Database& db, const async::BroadcastSender<AppEvent>& events,
                                    StatusWrite write, std::optional<std::string_view> code);
  // Stored only, no event: the status column of one message and nothing
  // else (the payload keys the writers above keep stay as they are), for a
  // write the page is not to be told of here: the caller announces the
  // change its own way, or the page learns the outcome by other means.
  // The database's failure is returned, not logged. Blocking, like the
  // writers above.
  [[nodiscard]] static Result<void> store_status_without_event(const Database& db, std::string_view message_id,
                                                               MessageStatus status);
  // The same, putting back a status text read from the row before (one
  // this side may not name).
  [[nodiscard]] static Result<void> restore_status_without_event(const Database& db, std::string_view message_id,
                                                                 std::string_view earlier);
  // The same with the whole payload the caller built. One built from the
  // stored payload is read and written under the message's payload lock
  // (`api::lock_message_payload`), which the caller holds.
  [[nodiscard]] static Result<void> store_status_and_payload_without_event(const Database& db,
                                                                           std::string_view message_id,
                                                                           MessageStatus status,
                                                                           std::string_view payload);
  // Stored only, no event: the session's file offers still waiting for an
  // answer become `Expired` (incoming) or `Interrupted` (outgoing), once
  // the session has gone. Blocking.
  [[nodiscard]] static Result<void> expire_session_offers_without_event(const Database& db,
                                                                        std::string_view session_id);
  // The live context of a task, looked up under the live map's read lock;
  // null when there is none.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> find_transfer(std::string task_id) const;
  // Registers a new context under its task id (see TransferMap::insert).
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> insert_transfer(
      std::shared_ptr<Transfer> context, std::function<void(Transfer& replaced)> retire = {}) const;
  // True (and logged under `path`, the caller's label) when the task's live
  // context is paused: failure paths then leave the message status alone.
  [[nodiscard]] boost::asio::awaitable<bool> ctx_is_paused_or_skip(std::string task_id, std::string path) const;

  // The live map's other operations (service/transfers/live_map.cpp), each
  // the map's own (see TransferMap) under its lock for that one operation.
  // Every context, as the map holds them at one instant.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> live_contexts() const;
  // The contexts of those task ids that have one, in the order asked.
  [[nodiscard]] boost::asio::awaitable<std::vector<std::shared_ptr<Transfer>>> find_transfers(
      std::vector<std::string> task_ids) const;
  // Registers the context unless the map holds one that `keep` accepts
  // (see TransferMap::insert_unless).
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<Transfer>> insert_transfer_unless(
      std::shared_ptr<Transfer> context, std::function<bool(const Transfer& held)> keep,
      std::function<boost::asio::awaitable<bool>()> admit = {}) const;
  // Removes whatever the map holds under these task ids.
  [[nodiscard]] boost::asio::awaitable<void> remove_transfers(std::vector<std::string> task_ids) const;
  // Runs `then` with the task's context (null when none) while the map's
  // read side is held (see TransferMap::with_found).
  [[nodiscard]] boost::asio::awaitable<void> with_transfer_found(
      std::string task_id, std::function<boost::asio::awaitable<void>(std::shared_ptr<Transfer>)> then) const;
  // The handle a task that outlives the call keeps (see LiveTransfers).
  [[nodiscard]] LiveTransfers live_transfers() const;

  // Admission. The live count waits for the live map's read lock, so it is
  // exact; `admit_or_enqueue` makes one decision under the admission gate
  // (see service/transfers/task_queue.hpp): below the limit it runs `start`, which
  // must make the task count before returning (and do no network or disk
  // I/O); at the limit it appends `request` and broadcasts TaskQueued.
  // Build `start` in a statement of its own: g++ 12 destroys a capturing
  // closure temporary inside a co_await expression wrongly.
  [[nodiscard]] TaskQueue& task_queue() const noexcept { return *task_queue_; }
  // Appends without waking the drain loop; returns the queue length after it.
  [[nodiscard]] boost::asio::awaitable<std::uint32_t> enqueue_task(QueuedTask task) const;
  // Called by whatever ends or removes a live task: the drain looks again.
  void notify_drain() const;
  // Active contexts, received child files of a folder not counted.
  [[nodiscard]] boost::asio::awaitable<std::uint32_t> live_task_count() const;
  [[nodiscard]] boost::asio::awaitable<Admission> admit_or_enqueue(
      QueuedTask request, std::function<boost::asio::awaitable<bool>()> start) const;
  // Takes a task's requests out of the queue (a cancelled task must not be
  // started later); broadcasts TaskDequeued when there were any.
  [[nodiscard]] boost::asio::awaitable<std::size_t> remove_queued_task(std::string task_id) const;
  // Ends a send whose start failed after the peer accepted it: Terminal
  // Failed, status `Failed` with the error's code, "file_cancel" to the
  // peer, context removed; the sender intent stays for a retry. A context
  // that is paused or already over is left to its owner.
  [[nodiscard]] boost::asio::awaitable<void> fail_accepted_dispatch(std::string task_id, VarrowickError error) const;
  // Installed once at start-up, before `init_drain_task`; the two halves
  // may also be bound one at a time, leaving the other as it is.
  void set_drain_dispatch(DrainDispatch dispatch);
  void set_sender_admit(decltype(DrainDispatch::sender_admit) admit);
  void set_receiver_admit(decltype(DrainDispatch::receiver_admit) admit);
  // Spawns the drain loop in the registry's task group (once; later calls do
  // nothing). It holds the registry weakly and ends once the registry is
  // gone or `close_drain` ran.
  void init_drain_task();
  // Cancels the drain loop and waits until it has ended: nothing is admitted
  // from the queue afterwards.
  [[nodiscard]] boost::asio::awaitable<void> close_drain();
  // The offer's size and message row among the session's newest 200
  // messages; none when no file offer of the task is there. This and the
  // next one read the database (blocking).
  [[nodiscard]] Result<std::optional<OfferSize>> find_offer_size(std::string_view session_id,
                                                                 std::string_view task_id) const;
  // The folder offer of the task with its manifest's children; none for a
  // plain file offer; FolderManifestNotReady while the manifest is missing;
  // the path error (logged) for an unsafe child or empty-directory path
  // under `rules`, the rules of the volume the folder lands on; and
  // FileWriteFailed (logged) when a child declares more bytes than the
  // offer's "file_size" or the children together do.
  [[nodiscard]] Result<std::optional<FolderOfferLookup>> find_folder_offer(
      std::string_view session_id, std::string_view task_id,
      storage::NameRules rules = storage::NameRules::Posix) const;

  // Cancels, service/transfers/cancel.cpp.
  void set_cancel_follow_ups(CancelFollowUps follow_ups) { cancel_follow_ups_ = std::move(follow_ups); }
  // The peer cancelled the task ("file_cancel", or a "file_error" turned
  // into `status`): a live context is ended, a paused one too (its pause
  // row goes with it), and its partial data removed; without one, stored offers still waiting for an answer take
  // `status`. A send that the peer reports `Failed` or `Interrupted` ends so, not as cancelled. `Interrupted` (the
  // peer's stall watchdog gave up) ends a receive as this side's own stall does, to be resumed: a file keeps its
  // partial file and manifest, a folder its tree and its children's partial
  // data (its live children end too), with or without a live context.
  [[nodiscard]] boost::asio::awaitable<void> handle_peer_cancel_with_status(std::string task_id, MessageStatus status);
  // Ends every live transfer of a session that has gone away (`Interrupted`,
  // "SESSION_DROPPED"); paused ones are left for a resume, except a receive
  // paused for an unstable network, which ends too unless
  // `network_unstable_waits` (a probe is looking for the peer, and resumes
  // it or lets the sweeper end it). With `made_before`, only the contexts
  // made before that instant.
  [[nodiscard]] boost::asio::awaitable<void> cancel_session_transfers(
      std::string session_id, std::optional<std::chrono::steady_clock::time_point> made_before = std::nullopt,
      bool network_unstable_waits = false);
  // Ends the session's paused transfers made before `made_before`
  // (`Interrupted` with `code`, their pause rows with them): the instance of
  // the peer that would have resumed them is gone, and only a retry, which
  // goes on from the acknowledged chunks, can take them further.
  [[nodiscard]] boost::asio::awaitable<void> end_paused_session_transfers(
      std::string session_id, std::chrono::steady_clock::time_point made_before, std::string code);
  // The peer offered the task again (its retry): the receive this device
  // holds of it on that session belongs to the sender's earlier attempt,
  // which the sender has ended. A running receive, or one paused for an
  // unstable network, ends here to be resumed by the new offer: Terminal
  // `SessionDropped`, its token fired, its pause row dropped, a folder's
  // live children stopped where they are, and out of the live map. Its
  // partial files and manifests stay, and no status is written: the
  // re-offer takes the row. A pause the user or the peer asked for stands.
  // True when a receive was ended.
  [[nodiscard]] boost::asio::awaitable<bool> end_receive_for_re_offer(std::string task_id,
                                                                      std::string session_id) const;
  // The user's cancel of one task; never fails, does nothing for an unknown
  // or finished task.
  [[nodiscard]] boost::asio::awaitable<void> cancel_transfer(std::string task_id, std::string session_id);
  // Removes the task's entry when it is still `ctx` (not one registered
  // anew under the task id); true when it was.
  [[nodiscard]] boost::asio::awaitable<bool> remove_transfer_if(std::shared_ptr<Transfer> ctx) const;
  // A receive folder's children that began stop where they are, to be
  // resumed: each live one ends `SessionDropped` (its token fired even when
  // paused) and leaves the live map; its partial file and manifest stay.
  [[nodiscard]] boost::asio::awaitable<void> interrupt_folder_children(const std::vector<std::string>& child_task_ids,
                                                                       std::string_view caller) const;

  // Settles what an earlier run left unfinished: file messages still in
  // flight become `Interrupted` or `Expired`, and orphan partial files,
  // manifests and folder trees in the receive directory are removed (see
  // service/transfers/stale.hpp). Tasks live in this process are left alone. Returns
  // rows changed plus items removed. Blocking database and file-system work
  // on the calling thread, which also waits its turn at the live map's lock
  // (queued with the coroutines): call it off the runtime's io threads (the
  // command runs it on the blocking pool). Fails only on a database error,
  // or when the live map stays locked for a second (a holder that cannot go
  // on).
  [[nodiscard]] Result<std::uint64_t> fix_stale_transfers() const;

 private:
  friend class TransferMapTestSeam;  // tests arrange the map by hand (live_map_test_seam.hpp)

  // Task ids of the transfers in the live map, read under its read lock,
  // which the calling thread waits for.
  [[nodiscard]] Result<std::vector<std::string>> live_task_ids() const;
  static boost::asio::awaitable<void> run_drain_loop(std::weak_ptr<TransferRegistry> registry,
                                                     std::shared_ptr<TaskQueue> queue);
  [[nodiscard]] boost::asio::awaitable<void> drain_pass();
  [[nodiscard]] boost::asio::awaitable<void> admit_queued(QueuedTask task);
  [[nodiscard]] DrainDispatch drain_dispatch() const;
  [[nodiscard]] boost::asio::awaitable<void> tear_down_folder_children(std::vector<std::string> child_task_ids,
                                                                       TerminalReason reason) const;

  const std::shared_ptr<TaskQueue> task_queue_ = std::make_shared<TaskQueue>();
  mutable std::mutex drain_dispatch_mutex_;
  DrainDispatch drain_dispatch_;  // guarded by drain_dispatch_mutex_
  std::once_flag drain_started_;
  CancelFollowUps cancel_follow_ups_;  // set once before the service runs
  const std::shared_ptr<TransferMap> transfers_ = std::make_shared<TransferMap>();
  const ServiceParts parts_;
  // The drain loop's group; last, so that the loop has ended before the
  // members it reaches go.
  async::TaskGroup drain_tasks_;
};

}  // namespace varrowick
