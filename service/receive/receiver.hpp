#pragma once
// The receiving side: answers to offers, the set-up of a receive task on
// its first BeginFile, the service of inbound worker slots, the finishing
// of a received file, the roll-up of a received folder and the progress and
// stall watch of every receive. It owns
// - the receive task group (slot loops, folder roll-ups after a pause) and
//   the receive-watch task group (progress watchers, stall watchdogs);
// - the slot-death counters by task, the folder hooks, the watch start, the
//   chunk observer (test seams) and the watch options;
// - the "save as" targets of accepted offers, the waits for folder
//   manifests, the folder-acceptance gate, and the folder receive tables
//   with the per-task set-up gates (service/receive/folder_tables.hpp).
//
// Definitions: service/receive/offer.cpp, refusal.cpp, offer_lookup.cpp,
// task.cpp, slots.cpp, attach.cpp, finish.cpp, folder.cpp, watch.cpp (see
// service/receive/task.hpp and service/receive/folder.hpp); the set-up's
// plan and its application are free functions (setup_plan.hpp, setup.hpp),
// the folder receive tables a class of their own (folder_tables.hpp).
// Every asynchronous member runs on the io executor; disk and database work
// hops to the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include "core/async/task_group.hpp"
#include "core/error.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "core/session/session_manager.hpp"
#include "core/worker_pool/worker_pool.hpp"
#include "service/app/service_parts.hpp"
#include "service/receive/folder_tables.hpp"
#include "service/receive/manifest_arrivals.hpp"
#include "service/receive/refusal.hpp"
#include "service/receive/task.hpp"
#include "service/receive/watch.hpp"

namespace varrowick {

class TransferRegistry;
struct Transfer;
struct FoundOffer;
enum class TerminalReason : std::uint8_t;

class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  // `watch`: clock and limits of the progress watchers and stall watchdogs.
  // `folder_manifest_wait`: how long an acceptance of a folder waits for
  // its manifest before it fails.
  Receiver(ServiceParts parts, std::shared_ptr<TransferRegistry> registry, RecvWatchOptions watch,
           std::chrono::milliseconds folder_manifest_wait = FOLDER_MANIFEST_WAIT)
      : parts_(std::move(parts)),
        registry_(std::move(registry)),
        folder_manifest_wait_(folder_manifest_wait),
        recv_watch_options_(std::move(watch)),
        recv_tasks_(parts_.executors.io, "receive"),
        recv_watch_tasks_(parts_.executors.io, "receive-watch") {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Accepts or refuses an incoming offer and tells the peer. An accept at the
  // task limit is queued instead (the drain loop answers it later); an accept
  // records the acceptance in the offer's payload before "file_accept" goes out.
  [[nodiscard]] boost::asio::awaitable<Result<void>> respond_to_file(std::string session_id, std::string task_id,
                                                                     bool accept,
                                                                     std::optional<std::filesystem::path> target_dir);
  // Refuses an incoming offer that can never be received (service/receive/
  // refusal.hpp): its row ends `Failed` with the refusal's code and reason,
  // announced to the page, and, with `tell_peer`, the peer gets "file_error"
  // with both. A task without an offer row here only tells the peer.
  [[nodiscard]] boost::asio::awaitable<void> refuse_offer(std::string session_id, std::string task_id,
                                                          api::OfferRefusal refusal, bool tell_peer = true);
  // The refusal that stands against the offer of the task: its name breaks
  // the name rules, it states no size, or it was refused as it arrived;
  // none otherwise.
  [[nodiscard]] boost::asio::awaitable<std::optional<api::OfferRefusal>> offer_refusal_of(std::string session_id,
                                                                                          std::string task_id) const;
  // The refusal of the task's offer as it would land: its name, or an
  // entry of its folder's manifest, under the name rules of the volume it
  // lands on (which may be stricter than those it arrived under), and the
  // rest of `api::manifest_refusal` for a manifest that was stored without
  // passing it. Reads the database.
  [[nodiscard]] std::optional<api::OfferRefusal> volume_name_refusal(std::string_view session_id,
                                                                     std::string_view task_id,
                                                                     storage::NameRules rules) const;
  // True when the task is under way in a conversation with another device
  // than the one of `session_id`: its live context is that conversation's,
  // or that conversation holds an accepted offer of it that may still
  // receive. An acceptance here would make one of the two wait for ever
  // (service/receive/task.hpp: a task's slots are served for one peer).
  [[nodiscard]] boost::asio::awaitable<bool> task_under_way_with_another_peer(std::string session_id,
                                                                              std::string task_id) const;
  // Installs the drain loop's receiver half (a queued accept is answered
  // without queueing again); the sender half is left as it is.
  void bind_receiver_admit();
  // An acceptance of a folder whose manifest has not arrived yet waits for
  // it here; the event bridge wakes it once the manifest is stored.
  [[nodiscard]] ManifestArrivals& manifest_arrivals() const noexcept { return *manifest_arrivals_; }
  static constexpr std::chrono::milliseconds FOLDER_MANIFEST_WAIT{10'000};

  // The receive view of a task, set up on its first BeginFile (offer found,
  // names chosen, manifest resumed or created, context registered).
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<RecvTaskState>>> get_or_init_recv_task_with_workers(
      RecvTaskRequest request);

  // Makes the stream a slot of the session's pool (creating a receiver pool
  // when there is none) and starts its receive loop. `peer_device_id` is the
  // device the slot's connection was authenticated as.
  [[nodiscard]] boost::asio::awaitable<void> install_recv_pool_slot(std::string session_id, std::string peer_device_id,
                                                                    std::uint8_t slot_index, TlsStream stream);
  // Serves one slot stream until the pool is cancelled, the stream fails or
  // the peer breaks the protocol.
  [[nodiscard]] boost::asio::awaitable<Result<void>> pool_recv_slot_loop(worker_pool::SharedPool pool,
                                                                         worker_pool::SlotHandle slot,
                                                                         std::string session_id,
                                                                         std::string peer_device_id,
                                                                         std::uint8_t slot_index, TlsStream stream);
  // After a file failed on a slot: finished when its manifest is complete
  // after all, else failed for a local disk error a retry cannot cure, else
  // counted as one slot death of the task unless not `counts` (the slot's
  // pool was given up with its session: the old streams of a link that was
  // lost fail when it comes back, which says nothing of the new slots).
  [[nodiscard]] boost::asio::awaitable<void> settle_failed_slot_file(std::shared_ptr<RecvTaskState> state,
                                                                     VarrowickError error, bool counts = true);
  static constexpr std::chrono::seconds SLOT_DEATH_WINDOW{5};
  static constexpr std::size_t SLOT_DEATH_THRESHOLD = 5;
  // Records one slot failure of the task (`silent`: `api::died_silent`);
  // five within the window interrupt it, unless every one of them died
  // silent: the link is going, and a single file pauses for the network
  // instead (`pause_recv_task_for_lost_link`).
  [[nodiscard]] boost::asio::awaitable<void> record_slot_death_check_quorum(std::shared_ptr<RecvTaskState> task,
                                                                            bool silent = false);
  // A single file whose slots died with the link: Active ->
  // PausedNetworkUnstable with its status and pause row, as its sender
  // pauses for the same link; the sender's RESUME (or the probe of a
  // session lost meanwhile) resumes it. The partial data stays.
  [[nodiscard]] boost::asio::awaitable<void> pause_recv_task_for_lost_link(std::shared_ptr<RecvTaskState> task);
  // A BeginFile of a task that waits in that pause: the sender writes to
  // this device again, so the link carries and the sender runs (its redials
  // came through before it had to pause), and the receive runs again too.
  [[nodiscard]] boost::asio::awaitable<void> resume_recv_task_paused_for_lost_link(std::shared_ptr<RecvTaskState> task);
  // Fails the task (and its folder) after a fault of this device's disk or
  // descriptors (`api::local_fault_code`); the partial data stays.
  [[nodiscard]] boost::asio::awaitable<void> abort_recv_task_fatal_local(std::shared_ptr<RecvTaskState> task,
                                                                         std::string code);
  // A receive that failed on this device, with the code it ends on.
  struct LocalFault {
    std::string task_id;
    std::string message_id;
    std::string session_id;
    std::optional<std::string> parent_task_id;
    std::string code;
  };
  // Records the end of a receive that failed on this device: a folder
  // child takes its folder down (its live children stop where they are,
  // their files stay), the row reads `Failed` with the code, and the peer
  // gets "file_error" with it for the file's task or its folder's.
  // `claimed`: the caller ended the file's own context; otherwise ending
  // the folder, or the row's move to `Failed`, is the claim, so that every
  // slot meeting one fault tells the peer once.
  [[nodiscard]] boost::asio::awaitable<void> fail_receive_on_local_fault(LocalFault fault, bool claimed);
  // Interruption of a receive task (its slots keep dying, or it stalled):
  // Terminal, token fired, status `Interrupted` with `code` (a folder child
  // reports a failure to its folder instead), context removed; the partial
  // file and manifest stay for a resume. A paused task is left alone.
  [[nodiscard]] boost::asio::awaitable<void> mark_recv_task_interrupted_with_code(std::shared_ptr<RecvTaskState> task,
                                                                                  std::string code);
  // Finishes a file once every chunk is acknowledged; only the first of
  // concurrent callers acts. A file complete while its transfer is paused is
  // finished when the transfer resumes.
  [[nodiscard]] boost::asio::awaitable<void> finalize_recv_file_if_complete(std::shared_ptr<RecvTaskState> task);
  // The final payload of a received file or folder; false when nothing was
  // stored. Blocking.
  [[nodiscard]] bool update_recv_message_payload(std::string_view message_id, std::string_view session_id,
                                                 std::string_view saved_name, const std::filesystem::path& saved_path,
                                                 MessageStatus status, std::optional<std::string_view> code) const;

  // Seams of the folder roll-up: a child's outcome and the teardown of a
  // failed folder's children. Default: `default_recv_folder_hooks`; unset
  // hooks only log the child's outcome.
  struct RecvFolderHooks {
    std::function<boost::asio::awaitable<void>(Receiver&, std::string parent_task_id, std::string child_task_id,
                                               std::uint64_t bytes, bool succeeded)>
        child_settled;
    std::function<boost::asio::awaitable<void>(Receiver&, std::vector<std::string> child_task_ids,
                                               TerminalReason reason)>
        tear_down_children;
  };
  void set_recv_folder_hooks(RecvFolderHooks hooks);
  // Seam of the progress publisher and stall watchdog of a receive task,
  // started once per registered context: `start_recv_watch` unless replaced;
  // an empty one starts none.
  using RecvWatchStart = std::function<void(std::shared_ptr<Receiver>, std::shared_ptr<RecvTaskState>,
                                            async::WatchReceiver<TransferProgress>)>;
  void set_recv_watch_start(RecvWatchStart start);
  // Test seam: told of every durable step of every chunk received from now on.
  void set_recv_file_op_observer(parallel_transfer::RecvFileOpObserver observer);
  // Ends every receive slot loop and receive watch task and waits for them
  // (before shutdown).
  [[nodiscard]] boost::asio::awaitable<void> close_receiving();

  // Received folders: roll-up, statistics, teardown (service/receive/folder.cpp).
  // Records one child's outcome (a later outcome replaces an earlier one)
  // and, once every child of the folder has settled, ends the folder
  // exactly once: "folder_stats", `Completed` or `Interrupted` with
  // "FOLDER_CHILD_FAILED", a last progress value, "folder_complete" to the
  // sender, the context dropped when no child failed. The default
  // `child_settled` folder hook.
  [[nodiscard]] boost::asio::awaitable<void> settle_recv_folder_child(std::string parent_task_id,
                                                                      std::string child_task_id, std::uint64_t bytes,
                                                                      bool succeeded);
  // Ends the live contexts of the listed children at once (Terminal with
  // `reason` where the state allows, token fired, a received file's partial
  // data removed) and takes every listed id out of the live map; the parent
  // is left to the caller. The default `tear_down_children` folder hook.
  [[nodiscard]] boost::asio::awaitable<void> tear_down_folder_children(std::vector<std::string> child_task_ids,
                                                                       TerminalReason reason);
  // Stores the counts as "folder_stats" in the message's payload (other
  // keys kept, status untouched, no event). Failures are logged. Blocking.
  void persist_folder_stats(std::string_view message_id, std::uint32_t succeeded_files, std::uint32_t failed_files,
                            std::uint32_t succeeded_folders, std::uint32_t failed_folders,
                            std::uint64_t bytes_succeeded, std::uint64_t started_at_ms,
                            std::uint64_t finished_at_ms) const;
  // The hooks above, as every service starts with them.
  [[nodiscard]] static RecvFolderHooks default_recv_folder_hooks();

  // Slot hand-over, service/receive/attach.cpp.
  // Takes the inbound slot stream the session layer parked under
  // (stream id, session id, device id) and installs it as a receive slot.
  [[nodiscard]] boost::asio::awaitable<void> attach_pool_slot_stream(std::string session_id, std::string device_id,
                                                                     std::uint8_t slot_index, std::uint64_t stream_id);
  // The same for a redialled slot that replaces slot `slot_index`.
  [[nodiscard]] boost::asio::awaitable<void> reattach_pool_slot_stream(std::string session_id, std::string device_id,
                                                                       std::uint8_t slot_index, std::uint64_t stream_id,
                                                                       std::uint64_t sender_generation);
  // The peer asked this side to dial `slots` worker slots back to it;
  // `remote_session_id` is the peer's id of the session.
  [[nodiscard]] boost::asio::awaitable<void> handle_peer_pool_slot_request(std::string local_session_id,
                                                                           std::string remote_session_id,
                                                                           std::uint32_t slots);

  // Progress and stall watch, service/receive/watch.cpp.
  // The default `set_recv_watch_start` binding: spawns the progress watcher
  // and the stall watchdog of a newly registered receive context. Called by
  // the receive set-up on the I/O executor; it only spawns.
  static void start_recv_watch(std::shared_ptr<Receiver> receiver, std::shared_ptr<RecvTaskState> task,
                               async::WatchReceiver<TransferProgress> progress);
  // Spawns the stall watchdog of a receive folder that an acceptance has
  // just registered; it only spawns.
  static void start_recv_folder_watch(std::shared_ptr<Receiver> receiver, std::shared_ptr<Transfer> folder);
  // Ends a receive folder whose stall watchdog fired: Terminal, its live
  // children ended and taken out of the live map with their partial files
  // and manifests kept for a retry, "folder_stats" and `Interrupted` with
  // "STALL_TIMEOUT" on its row, "file_error" with that code to the sender,
  // the context removed. False when it was left alone: paused, or ended by
  // another path meanwhile.
  [[nodiscard]] boost::asio::awaitable<bool> interrupt_stalled_recv_folder(std::shared_ptr<Transfer> folder);
  [[nodiscard]] const RecvWatchOptions& recv_watch_options() const noexcept { return recv_watch_options_; }
  // Hands a receive folder's children to the folder roll-up's teardown hook
  // (logged and skipped while none is installed).
  [[nodiscard]] boost::asio::awaitable<void> run_folder_teardown_hook(std::vector<std::string> child_task_ids,
                                                                      TerminalReason reason);

  // Directories chosen by "save as" for accepted offers, by task id; the
  // receive task takes its entry when it starts.
  struct SaveAsTargets {
    async::AsyncMutex lock;
    std::unordered_map<std::string, std::filesystem::path> by_task;  // guarded by lock
  };
  [[nodiscard]] SaveAsTargets& save_as_targets() const noexcept { return *save_as_targets_; }

  // True when this side's conversation `session_id` is with `device_id`.
  [[nodiscard]] boost::asio::awaitable<bool> conversation_is_with(std::string session_id, std::string device_id) const;

  // Entries of the receiver's per-task and per-folder tables right now (for
  // tests): they follow the receives running now, not every one there was.
  struct TableSizes {
    std::size_t slot_deaths = 0;
    std::size_t folder_indexes = 0;
    std::size_t setup_gates = 0;
    std::size_t resumed_roots = 0;
  };
  [[nodiscard]] TableSizes table_sizes();
  // The slot-death table is swept of ended receives once it reaches this
  // size, and then whenever it holds twice what the last sweep left.
  static constexpr std::size_t SLOT_DEATHS_SWEEP_MIN = 64;

 private:
  // The accepted offer of `task_id` that a slot of `peer_device_id` may
  // fill, or TaskNotFound (service/receive/offer_lookup.hpp). Called by the
  // set-up under the task's gate; `ended_context`: the live map holds an
  // ended receive of the task.
  [[nodiscard]] boost::asio::awaitable<Result<FoundOffer>> find_accepted_offer(std::string task_id,
                                                                               std::string peer_device_id,
                                                                               bool ended_context);
  [[nodiscard]] boost::asio::awaitable<Result<void>> accept_offer_now(std::string session_id, std::string task_id,
                                                                      std::optional<std::filesystem::path> target_dir);
  // Waits in the receive task group while `ctx` is paused, then finishes the
  // task's file if it came back running.
  void finish_once_resumed(std::shared_ptr<RecvTaskState> task, std::shared_ptr<Transfer> ctx);
  [[nodiscard]] std::shared_ptr<SlotDeaths> slot_deaths_for(const std::shared_ptr<Transfer>& ctx);
  [[nodiscard]] parallel_transfer::RecvFileOpObserver recv_file_op_observer();
  [[nodiscard]] boost::asio::awaitable<void> notify_recv_folder_child_settled(std::string parent_task_id,
                                                                              std::string child_task_id,
                                                                              std::uint64_t bytes, bool succeeded);
  struct SlotDeathEntry {
    std::weak_ptr<Transfer> ctx;
    std::shared_ptr<SlotDeaths> deaths;
  };
  // Ends a folder whose children have all settled: once, and not while it
  // is paused (then `roll_up_after_pause` ends it when it runs again).
  [[nodiscard]] boost::asio::awaitable<void> roll_up_recv_folder(std::string parent_task_id,
                                                                 std::shared_ptr<Transfer> parent);
  // A receive task that waits out the folder's pause and then rolls it up,
  // unless it was ended or replaced meanwhile.
  void roll_up_after_pause(std::string parent_task_id, std::shared_ptr<Transfer> parent);
  // True while the task is a folder of `session_id` being received here
  // (a live RecvFolder context that is not over): a second acceptance only
  // answers "file_accept" again (service/receive/offer.cpp).
  [[nodiscard]] boost::asio::awaitable<bool> folder_already_receiving(std::string session_id,
                                                                      std::string task_id) const;
  // While the task is a folder offer whose manifest is not stored yet, waits
  // for it, at most the folder-manifest wait (service/receive/offer.cpp).
  [[nodiscard]] boost::asio::awaitable<void> wait_for_folder_manifest(std::string session_id, std::string task_id);
  // Moves the manifest held for an unanswered folder offer into the history
  // with its child index (Database::promote_held_folder_manifest); nothing
  // for a task that holds none (service/receive/offer.cpp).
  [[nodiscard]] boost::asio::awaitable<void> take_held_manifest(const std::string& session_id,
                                                                const std::string& task_id);
  // Starts the receive loop of a slot stream in the receive task group; an
  // error that ends it is logged ("reattach " first for a redialled slot).
  // Callers: install_recv_pool_slot, reattach_pool_slot_stream.
  void spawn_recv_slot_loop(worker_pool::SharedPool pool, worker_pool::SlotHandle slot, std::string session_id,
                            std::string peer_device_id, std::uint8_t slot_index, TlsStream stream, bool reattached);
  // Syncs every directory the folder's finished children left to its
  // roll-up (FolderReceiveTables::defer_dir_sync), once each (blocking).
  void sync_deferred_folder_dirs(const std::string& parent_task_id);

  const ServiceParts parts_;
  const std::shared_ptr<TransferRegistry> registry_;
  const std::shared_ptr<SaveAsTargets> save_as_targets_ = std::make_shared<SaveAsTargets>();
  async::AsyncMutex folder_accept_gate_;
  const std::shared_ptr<ManifestArrivals> manifest_arrivals_ = std::make_shared<ManifestArrivals>();
  const std::chrono::milliseconds folder_manifest_wait_;
  std::mutex recv_mutex_;  // guards the five below; held for one map or copy operation
  std::unordered_map<std::string, SlotDeathEntry> slot_deaths_;
  std::size_t slot_deaths_sweep_at_ = SLOT_DEATHS_SWEEP_MIN;
  RecvFolderHooks recv_folder_hooks_ = default_recv_folder_hooks();
  RecvWatchStart recv_watch_start_ = &Receiver::start_recv_watch;  // the default: service/receive/watch.cpp
  parallel_transfer::RecvFileOpObserver recv_file_op_observer_;
  FolderReceiveTables folder_tables_;
  const RecvWatchOptions recv_watch_options_;
  // Declared after everything their tasks look at, so they are destroyed
  // first: the tasks are cancelled before anything they read goes.
  async::TaskGroup recv_tasks_;
  async::TaskGroup recv_watch_tasks_;
};

}  // namespace varrowick
